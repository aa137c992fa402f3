#pragma once
// Sockets handed over by a launcher that starts a worker directly, described in the
// environment variable KIRVO_INHERITED_BINDINGS.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/stream_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "serving/listener_plan.hpp"
#include "stream/prebound_stream.hpp"

namespace kirvo::lifecycle {

struct InheritedHttpBinding {
    std::string addr;
    bool tls = false;
    std::optional<std::int32_t> tcp_fd;
    std::optional<std::int32_t> udp_fd;
};

struct InheritedStreamBinding {
    std::string listen;
    std::string protocol;
    std::optional<std::int32_t> tcp_fd;
    std::optional<std::int32_t> udp_fd;
};

struct InheritedBindings {
    std::vector<InheritedHttpBinding> listeners;
    std::vector<InheritedStreamBinding> streams;
};

struct InheritedHttpSocketPlan {
    std::string addr;
    bool tls = false;
    bool tcp = false;
    bool udp = false;
    auto operator<=>(const InheritedHttpSocketPlan&) const = default;
};

struct InheritedSocketLayout {
    std::vector<InheritedHttpSocketPlan> http;                  // sorted
    std::vector<std::pair<std::string, std::string>> streams;   // (listen, protocol), sorted
    bool operator==(const InheritedSocketLayout&) const = default;
};

// Reads the document from a text (the variable's value). Also refuses a descriptor number
// listed twice anywhere in the document (ConfigError "inherited descriptor {} is listed more
// than once"), before any descriptor is touched.
core::Result<InheritedBindings> parse_inherited_bindings(std::string_view text);

// None when the variable is not set.
core::Result<std::optional<InheritedBindings>> load_inherited_bindings_from_env();

InheritedSocketLayout build_inherited_socket_layout(const std::vector<serving::ListenerPlan>& plans,
                                                    const std::vector<config::StreamProxyConfig>& streams);
InheritedSocketLayout inherited_layout_from_bindings(const InheritedBindings& bindings);

// ConfigError "inherited listener set does not match the current config; perform a full
// restart" when the two layouts differ.
core::Status check_inherited_layout(const InheritedSocketLayout& configured, const InheritedSocketLayout& provided);

core::Result<std::vector<serving::PreboundListener>> prebind_inherited_listeners(
    const std::vector<serving::ListenerPlan>& plans, const std::vector<router::Site>& sites,
    const std::vector<InheritedHttpBinding>& bindings);

core::Result<std::vector<stream::PreboundStream>> prebind_inherited_streams(
    const std::vector<config::StreamProxyConfig>& services, const std::vector<InheritedStreamBinding>& bindings);

// The descriptor checked (number 3 or above, a listening TCP socket / a UDP socket bound to
// `address`), made close-on-exec and non-blocking. A refused open descriptor of 3 or above is
// closed; numbers below 3 are never touched.
core::Result<int> inherited_tcp_listener_from_fd(int fd, std::string_view address);
core::Result<int> inherited_udp_socket_from_fd(int fd, std::string_view address);

}  // namespace kirvo::lifecycle
