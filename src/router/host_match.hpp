#pragma once
// The support functions of site selection: the canonical form of a host text, server-name
// patterns, and whether a site listens on the endpoint that accepted a connection.

#include <string>
#include <string_view>
#include <vector>

#include "config/listen_config.hpp"
#include "router/listener.hpp"

namespace kirvo::router {

// White space trimmed; "[v6]:port" keeps "[v6]"; otherwise a ":" followed only by digits (or
// by nothing) is cut off; then trailing dots are removed. Letter case is kept. The result is
// a view into `host`; nothing is allocated.
std::string_view normalize_host(std::string_view host) noexcept;

// Whether a server-name pattern covers a host, ignoring ASCII case: "*" covers everything,
// "**.x" one or more labels before ".x", "*.x" exactly one, ".x" x itself and every name
// below it; any other pattern only the equal host.
bool host_matches(std::string_view pattern, std::string_view host) noexcept;

// A wildcard server name: "*" or "." alone, or beginning with "*.", "**." or ".".
bool is_wildcard_server_name(std::string_view name) noexcept;

// Whether some listen entry with the connection's TLS kind has the listener's address, both
// compared in their `core::normalize_listen_addr` form.
bool site_supports_listener(const std::vector<config::ListenConfig>& listen, bool tls, std::string_view listener);

// The same over keys normalised in advance; `listener` must already be normalised.
bool keys_support_listener(const std::vector<ListenerKey>& keys, bool tls, std::string_view listener) noexcept;

// `listener` in its `core::normalize_listen_addr` form; `storage` holds the text when it had
// to be rewritten, otherwise the view is `listener` itself.
std::string_view normalized_listener(std::string_view listener, std::string& storage);

}  // namespace kirvo::router
