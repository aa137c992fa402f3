/*
 * Looks up each TLS plan's site names in the routing table and builds one server configuration
 * from the sites found with ssl settings.
 */
#include "tls/listener_configs.hpp"

#include <fmt/format.h>

namespace kirvo::tls {

core::Result<ListenerTlsConfigs> build_listener_tls_configs(const router::Router& router,
                                                            const std::vector<TlsListenerPlan>& plans,
                                                            const std::optional<TicketSecret>& ticket_secret) {
    ListenerTlsConfigs out;
    for (const TlsListenerPlan& plan : plans) {
        if (!plan.tls) continue;
        std::vector<router::Site> sites;
        for (const std::string& name : plan.sites) {
            for (const router::Site& site : *router.sites) {
                if (site.name != name) continue;
                if (site.ssl) sites.push_back(site);
                // The break is outside the ssl test: the first site of that name decides, and a
                // later namesake is not tried even when the first has no ssl.
                break;
            }
        }
        if (sites.empty())
            return core::KirvoError::tls(fmt::format("no SSL-enabled sites found for listener {}", plan.address));
        KIRVO_TRY(auto config, build_tls_config_for_sites(sites, plan.ssl_protocols, ticket_secret));
        out.insert_or_assign(plan.address, std::move(config));
    }
    return out;
}

}  // namespace kirvo::tls
