/*
 * Combines the definitions from site files with the main file's, each kind with its own
 * precedence. Zones are merged into copies that are returned, so the main configuration's zone
 * tables stay as they were, while its upstream table is extended in place.
 */
#include "lifecycle/site_merge.hpp"

#include "logging/log.hpp"

namespace kirvo::lifecycle {

namespace {

template <class Zone>
void merge_zones(std::map<std::string, Zone>& into, const std::map<std::string, Zone>& site_zones,
                 const char* warning) {
    for (const auto& [name, zone] : site_zones) {
        auto [it, inserted] = into.insert_or_assign(name, zone);
        (void)it;
        // insert_or_assign reports false for a name already there, whose definition has by now
        // been replaced.
        if (!inserted) logging::warn("kirvo", warning, {{"zone", name}});
    }
}

}  // namespace

MergedZones merge_site_definitions(config::MainConfig& main_config, const config::LoadedSites& loaded) {
    MergedZones zones{main_config.limit_req_zone, main_config.limit_conn_zone};
    merge_zones(zones.limit_req, loaded.limit_req_zone, "limit_req_zone overridden by site config");
    merge_zones(zones.limit_conn, loaded.limit_conn_zone, "limit_conn_zone overridden by site config");
    for (const auto& [name, upstream] : loaded.upstream) {
        if (main_config.upstream.contains(name)) {
            logging::warn("kirvo", "site config upstream ignored because it already exists in main config",
                          {{"upstream", name}});
            continue;
        }
        main_config.upstream.emplace(name, upstream);
    }
    return zones;
}

}  // namespace kirvo::lifecycle
