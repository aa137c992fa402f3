#pragma once
// The checks that refuse a configuration whose listening addresses cannot work, before
// anything is bound for service.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/main_config.hpp"
#include "config/stream_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "serving/listener_plan.hpp"

namespace kirvo::lifecycle {

// No two layer-4 services on the same listen text.
core::Status validate_stream_ports(const std::vector<config::StreamProxyConfig>& services);

// Whether an address belongs to this host.
using LocalAddressTest = std::function<bool(const boost::asio::ip::address&)>;

// No UDP service forwards to a UDP listen address of the configuration (itself or another
// service): one datagram would then go round for ever. `proxy_pass` is compared when it is an
// IP address or "localhost"; a wildcard listen address stands for every address `is_local`
// accepts, and so does a wildcard `proxy_pass`. ConfigError naming the service, the place of
// its `proxy_pass` and the listen address it reaches.
core::Status validate_udp_forwarding(const std::vector<config::StreamProxyConfig>& services,
                                     const LocalAddressTest& is_local);

// On one port, the sites may not mix a wildcard address with specific ones.
core::Status validate_port_sharing(const std::vector<router::Site>& sites);

// Where the test-mode excuse looks for sockets and processes (tests pass their own).
struct ProcSources {
    std::string proc_dir = "/proc";
};

// Binds every planned address once (TCP for every plan, UDP for HTTP/3 plans) and closes it
// again, without listening: listening on a live reuse-port group would steal connections.
core::Status check_listener_ports_with_kirvo(const std::vector<serving::ListenerPlan>& plans, bool test,
                                             const config::SocketTuningConfig& settings,
                                             const ProcSources& proc = {});

// In test mode, excuses an address-in-use failure on a port that a running process of this
// program holds; anything else is returned unchanged.
core::Status maybe_skip_in_use(core::KirvoError error, std::string_view address, bool udp, bool test,
                               const ProcSources& proc = {});

// The inodes of the sockets of the two tables whose local port is `port` (and whose state is
// `state` when given).
std::set<std::uint64_t> socket_inodes_for_port(std::uint16_t port, const std::string& table_a,
                                               const std::string& table_b,
                                               std::optional<std::string_view> state);

}  // namespace kirvo::lifecycle
