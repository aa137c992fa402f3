/*
 * Writes the event log lines that tell an operator which sites, streams and listeners are
 * configured. Site names are first indexed to their server names, since a listener plan names its
 * sites while the log shows the hosts they answer for.
 */
#include "lifecycle/summary.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "core/branding.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "serving/socket_options.hpp"

namespace kirvo::lifecycle {

namespace {


// Keeps an empty list visible in the log: the line ends in "none" rather than in nothing.
std::string or_none(const std::vector<std::string>& parts) {
    return parts.empty() ? std::string("none") : core::join(parts, " ");
}

}  // namespace

void log_configuration_summary(const router::Router& router, const std::vector<config::StreamProxyConfig>& streams,
                               const std::vector<serving::ListenerPlan>& plans) {
    // Points into the router's site list instead of copying; that list must stay unchanged until
    // the listener loop below is done.
    std::map<std::string, const std::vector<std::string>*> names_of_site;
    std::vector<std::string> all_names;
    for (const auto& site : *router.sites) {
        names_of_site[site.name] = &site.server_name;
        all_names.insert(all_names.end(), site.server_name.begin(), site.server_name.end());
    }
    std::vector<std::string> listens;
    for (const auto& s : streams) listens.push_back(s.listen);

    // The version is shown even when the banners hide it: this is the operator's own log.
    logging::info(logging::kTargetKirvo, fmt::format("{} {}", core::BRAND, core::VERSION));
    logging::info(logging::kTargetKirvo, "Loaded sites " + or_none(all_names));
    logging::info(logging::kTargetKirvo, "Loaded streams " + or_none(listens));

    for (const auto& plan : plans) {
        std::string plan_sites;
        if (plan.sites.empty()) {
            plan_sites = "-";
        } else {
            std::vector<std::string> names;
            for (const auto& site : plan.sites) {
                auto it = names_of_site.find(site);
                if (it != names_of_site.end()) names.insert(names.end(), it->second->begin(), it->second->end());
            }
            plan_sites = core::join(names, " ");
        }
        // Only an address that parses has a port to show: port 443 with TLS and hosts a and b
        // gives "Port 443 listening on ... with SSL for sites a b". Otherwise the address is
        // logged as it stands.
        auto parsed = serving::parse_socket_address(plan.address);
        if (parsed.ok()) {
            logging::info(logging::kTargetKirvo, fmt::format("Port {} listening on {}{} for sites {}", parsed->port, plan.address,
                                               plan.tls ? " with SSL" : "", plan_sites));
        } else {
            logging::info(logging::kTargetKirvo, "listener configured",
                          {{"addr", plan.address}, {"tls", plan.tls}, {"sites", plan_sites}});
        }
    }
}

}  // namespace kirvo::lifecycle
