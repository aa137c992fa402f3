#pragma once
// The response road of dispatched answers (`finish_response`, stages.hpp) and its HTTP/3
// advertisement.

#include <optional>
#include <span>
#include <string>

#include "config/listen_config.hpp"
#include "router/compress.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// What the site's compression makes of the answers to this request (for the back ends that
// shape their answers by it: the static road).
router::GzipOffer response_gzip_offer(const RequestContext& ctx);

// `h3=":PORT"; ma=86400` for the site's first TLS listen entry that enables HTTP/3, when its
// address is a socket address (an IPv4 address or a bracketed IPv6 address, and a port);
// nothing otherwise (a host name), so the site headers' value stays.
std::optional<std::string> http3_port_advertisement(std::span<const config::ListenConfig> listen);

}  // namespace kirvo::pipeline
