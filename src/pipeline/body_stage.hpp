#pragma once
// What the pipeline does about request bodies before and at dispatch: the effective size
// limit, its early check against Content-Length (a body without one is counted as it streams),
// and the full reading that back ends ask for when they need the body more than once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"
#include "pipeline/stages.hpp"
#include "router/route.hpp"
#include "router/site.hpp"

namespace kirvo::pipeline {

// The smaller of the site's `client_max_body_size` and the location's own (from its buffer
// settings); one of them when only one is set; nothing when neither is.
std::optional<std::uint64_t> effective_body_limit(const router::Site& site, const router::Route& route) noexcept;

// The Content-Length when its first value is text and a plain decimal number ("+" allowed, no
// blanks, no overflow); nothing otherwise.
std::optional<std::uint64_t> declared_body_length(const core::HeaderMap& headers) noexcept;

// The error a body reader gives when the body passes its limit.
bool is_body_too_large(const core::KirvoError& error) noexcept;

// The answer to a body that passed its limit before the response began: the slots go back and
// the request gets 413 "request body too large".
core::Response body_too_large_answer(RequestContext& ctx);

// Reads the request body in full under the request's limit and body time-out and the
// location's spill settings, replacing an earlier reading of the same request. A body over the
// limit is answered with 413; any other failure ends the request with its error.
boost::asio::awaitable<StageResult> buffer_body(RequestContext& ctx, boost::asio::thread_pool& pool);

}  // namespace kirvo::pipeline
