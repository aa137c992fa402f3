#pragma once
// The TLS server configurations of a worker: one per TLS listener, keyed by the listener's
// address text, built once at start-up (also for a configuration test) and never changed.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "router/router.hpp"
#include "tls/server_config.hpp"

namespace kirvo::tls {

using ListenerTlsConfigs = std::map<std::string, std::shared_ptr<const ServerConfig>>;

// What the build needs of one planned listener.
struct TlsListenerPlan {
    std::string address;
    bool tls = false;
    std::vector<std::string> sites;  // names in the listener's order
    std::optional<std::vector<std::string>> ssl_protocols;
};

// Plans without TLS are skipped. For each TLS plan: the first site of the routing table with
// each name (unknown names skipped), those with certificate material kept; none left fails with
// TlsError "no SSL-enabled sites found for listener {address}". The first error of any listener
// ends the build; no partial map is returned. `ticket_secret`, the secret the workers of one
// master share, makes every worker's session tickets open at every other.
core::Result<ListenerTlsConfigs> build_listener_tls_configs(const router::Router& router,
                                                            const std::vector<TlsListenerPlan>& plans,
                                                            const std::optional<TicketSecret>& ticket_secret = std::nullopt);

}  // namespace kirvo::tls
