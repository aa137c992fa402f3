#pragma once
// The front phases of every request, before any site policy: trusted peer and forwarding
// headers, client address, request host, request id, ACME answers, path normalisation, the
// override-file guard, routing, index re-routing and the listener-protocol check. They fill the
// request facts that every later phase reads. None of them waits: a client that expects
// "100 Continue" is asked for its body only once the request has passed its checks.

#include "core/listen_addr.hpp"

#include <string_view>

#include "core/headers.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// The longest request host accepted (after the port and trailing dots are removed): the
// longest DNS name. A longer one is answered 400 "invalid host" before routing.
inline constexpr std::size_t MAX_HOST_LENGTH = 253;

// Runs the front phases in order; an answer or an error ends the request.
StageResult run_front_phases(RequestContext& ctx);

// Some header value holds a carriage return or a line feed (a second header smuggled into one).
bool header_values_have_line_breaks(const core::HeaderMap& headers) noexcept;

using core::socket_addr_port;

}  // namespace kirvo::pipeline
