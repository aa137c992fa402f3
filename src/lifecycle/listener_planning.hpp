#pragma once
// Turns the listen entries of every site into one plan per listening endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/main_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "serving/listener_plan.hpp"

namespace kirvo::lifecycle {

// The port of a listen text ("443", "*:443", "[::1]:443", "1.2.3.4:443"); none when it has none.
std::optional<std::uint16_t> parse_listen_port(std::string_view text);

// One plan per (normalized address, TLS flag). Never fails: disagreements keep the first value
// and are logged at WARN. The order of the list is not defined.
std::vector<serving::ListenerPlan> collect_listeners(const std::vector<router::Site>& sites,
                                                     const config::MainConfig& main_config);

}  // namespace kirvo::lifecycle

namespace kirvo::lifecycle {

// The socket an address names, so that two spellings of one address (":0443", "::0") meet.
std::string listener_socket_identity(const std::string& address);

// One address planned with and without TLS would put two sockets in one reuse-port group, and
// the kernel would split connections between them at random: ConfigError
// "listener {addr} cannot be both plain and TLS".
core::Status check_plain_tls_conflicts(const std::vector<serving::ListenerPlan>& plans);

}  // namespace kirvo::lifecycle
