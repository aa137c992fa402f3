/*
 * Reads the .conf files of a directory into one LoadedSites record. Each file is parsed into a
 * directive tree, from which upstreams and zones are collected first and server blocks are then
 * turned into sites. All files write into the same record, so a later definition replaces an
 * earlier one of the same name, while sites are appended. The first file or server block that
 * fails ends the whole load with its error.
 */
#include "config/site_loader.hpp"

#include "config/config_dir.hpp"
#include "config/context.hpp"
#include "config/server_parser.hpp"
#include "config/syntax.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace kirvo::config {

namespace {

constexpr std::string_view TARGET = "kirvo::config";

// Server names as a list for the load event: ["a", "b"].

// Upstreams and zones, from the top level and from `http` blocks.
void collect_definitions(const std::vector<ConfigDirective>& top, const ParseContext& ctx, const std::string& file,
                         LoadedSites& loaded) {
    for (const ConfigDirective* d : with_http_children(top)) {
        if (core::iequals(d->name, "upstream")) {
            auto up = parse_upstream_block(*d, ctx);
            if (!up) continue;
            // Only the value is moved out. insert_or_assign reports whether the name was new, and
            // a replaced upstream is logged.
            auto [it, inserted] = loaded.upstream.insert_or_assign(up->first, std::move(up->second));
            if (!inserted)
                logging::warn(TARGET, "upstream overridden by site config", {{"file", file}, {"upstream", it->first}});
        } else if (core::iequals(d->name, "limit_req_zone")) {
            // A zone defined again replaces the earlier one without a log line, unlike an
            // upstream.
            if (auto zone = parse_limit_req_zone(d->args)) loaded.limit_req_zone.insert_or_assign(zone->zone, *zone);
        } else if (core::iequals(d->name, "limit_conn_zone")) {
            if (auto zone = parse_limit_conn_zone(d->args)) loaded.limit_conn_zone.insert_or_assign(zone->zone, *zone);
        }
    }
}

// The `server` blocks of the file's own top level and of its top-level `http` blocks.
std::vector<const ConfigDirective*> server_blocks(const std::vector<ConfigDirective>& top) {
    // The pointers refer into `top`, which must outlive the list and stay unmodified. File order
    // is kept across both levels.
    std::vector<const ConfigDirective*> blocks;
    for (const ConfigDirective& d : top) {
        if (core::iequals(d.name, "server")) {
            blocks.push_back(&d);
        } else if (core::iequals(d.name, "http")) {
            for (const ConfigDirective& child : children_of(d))
                if (core::iequals(child.name, "server")) blocks.push_back(&child);
        }
    }
    return blocks;
}

core::Status load_site_file(const ConfigDirEntry& entry, bool warn, LoadedSites& loaded) {
    KIRVO_TRY(std::vector<ConfigDirective> top, parse_nginx_file(entry.path));
    const std::string file = display_path(entry.path);
    const ParseContext ctx{file, warn};

    collect_definitions(top, ctx, file, loaded);

    const std::string stem = file_stem_or(entry.file_name, "site");
    std::size_t n = 0;
    for (const ConfigDirective* block : server_blocks(top)) {
        // The counter runs over all server blocks of the file, starting at 1, so a block's number
        // depends on its position.
        KIRVO_TRY(SiteConfig site, parse_server_config(*block, block_name(stem, ++n), ctx));
        logging::info(TARGET, "site config loaded",
                      {{"file", file}, {"site", site.name}, {"names", core::quoted_list(site.server_name)}});
        // Moved only after the log call above, which still reads the site's names.
        loaded.sites.push_back(std::move(site));
    }
    return {};
}

}  // namespace

core::Result<LoadedSites> load_site_configs_from(const std::string& dir, bool warn) {
    LoadedSites loaded;
    KIRVO_TRY(auto entries, list_config_dir(dir, "sites"));
    // Having no directory list is not an error here; the result is simply empty.
    if (!entries) return loaded;
    for (const ConfigDirEntry& entry : *entries) {
        if (!has_conf_extension(entry.file_name)) {
            logging::debug(TARGET, "skipping non-conf site config", {{"file", display_path(entry.path)}});
            continue;
        }
        KIRVO_TRY_VOID(load_site_file(entry, warn, loaded));
    }
    return loaded;
}

core::Result<LoadedSites> load_site_configs(bool warn) {
    return load_site_configs_from(std::string(core::SITES_ENABLED_DIR), warn);
}

}  // namespace kirvo::config
