#include "serving/listener_tls.hpp"

namespace kirvo::serving {

core::Result<tls::ListenerTlsConfigs> build_listener_tls_configs(const router::Router& router,
                                                                 const std::vector<ListenerPlan>& plans) {
    std::vector<tls::TlsListenerPlan> tls_plans;
    tls_plans.reserve(plans.size());
    for (const ListenerPlan& p : plans)
        tls_plans.push_back(tls::TlsListenerPlan{p.address, p.tls, p.sites, p.ssl_protocols});
    return tls::build_listener_tls_configs(router, tls_plans);
}

}  // namespace kirvo::serving
