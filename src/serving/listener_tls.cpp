#include "serving/listener_tls.hpp"

#include "serving/quic/worker_keys.hpp"

namespace kirvo::serving {

core::Result<tls::ListenerTlsConfigs> build_listener_tls_configs(const router::Router& router,
                                                                 const std::vector<ListenerPlan>& plans) {
    std::vector<tls::TlsListenerPlan> tls_plans;
    tls_plans.reserve(plans.size());
    for (const ListenerPlan& p : plans)
        tls_plans.push_back(tls::TlsListenerPlan{p.address, p.tls, p.sites, p.ssl_protocols});
    // The master's key gives every worker the same ticket keys; a worker on its own has none.
    std::optional<tls::TicketSecret> secret;
    if (const auto& key = quic::worker_keys().server_key) secret = quic::derive_tls_ticket_secret(*key);
    return tls::build_listener_tls_configs(router, tls_plans, secret);
}

}  // namespace kirvo::serving
