#pragma once
// The TLS server configurations of a worker's planned TLS listeners, keyed by planned address.

#include <vector>

#include "core/error.hpp"
#include "router/router.hpp"
#include "serving/listener_plan.hpp"
#include "tls/listener_configs.hpp"

namespace kirvo::serving {

// `tls::build_listener_tls_configs` over the plans: plans without TLS are skipped; the first
// error ends the build. Ticket keys come from the master's key when the worker has one.
core::Result<tls::ListenerTlsConfigs> build_listener_tls_configs(const router::Router& router,
                                                                 const std::vector<ListenerPlan>& plans);

}  // namespace kirvo::serving
