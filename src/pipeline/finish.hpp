#pragma once
// The response road of dispatched answers (`finish_response`, stages.hpp) and its HTTP/3
// advertisement.

#include <optional>
#include <span>
#include <string>

#include "config/listen_config.hpp"

namespace kirvo::pipeline {

// `h3=":PORT"; ma=86400` for the site's first TLS listen entry that enables HTTP/3, when its
// address is a socket address (an IPv4 address or a bracketed IPv6 address, and a port);
// nothing otherwise (a host name), so the site headers' value stays.
std::optional<std::string> http3_port_advertisement(std::span<const config::ListenConfig> listen);

}  // namespace kirvo::pipeline
