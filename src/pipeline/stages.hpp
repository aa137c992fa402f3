#pragma once
// The stages of `handle_request` after routing, in the order the handler runs them for a
// request whose location matched, and the road of a request that matched none. Each stage
// either lets the request go on, answers it at once, or ends it with an error. Stages that
// never wait are plain functions: a request they decide costs no coroutine frame. Those that
// may wait (a `limit_req` delay, compression on the pool) say beforehand whether they will.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// Empty: go on with the next stage. A response: the answer, returned as it is.
using StageResult = core::Result<std::optional<core::Response>>;

inline StageResult go_on() { return std::optional<core::Response>{}; }
inline StageResult answer(core::Response r) { return std::optional<core::Response>{std::move(r)}; }

// Site policy: timeout-policy event, request trace line, load shedding, upload guard, access
// rules, basic authentication, HTTPS redirect, health-check event. Without a matched location
// (`ctx.facts.match` empty) the pre-routing site's policy applies, without the two steps that
// name a location (trace line, health-check event).
StageResult run_site_policy(RequestContext& ctx);

// The site and client connection limits: slots held by `ctx.connection_slots` from here on.
// Without a matched location, those of the pre-routing site.
StageResult take_connection_slots(RequestContext& ctx);

// The request body size check against the effective limit (the body is counted as it
// streams when no Content-Length tells its size).
StageResult check_body_size(RequestContext& ctx);

// The request variables, then the `limit_req` zones, the `limit_conn` zones and the site rate
// limit. Without a matched location only the site's own zone entries apply.
boost::asio::awaitable<StageResult> run_request_limits(RequestContext& ctx);
// Whether `run_request_limits` may wait: some `limit_req` entry applies, which can delay the
// request. Otherwise `run_request_limits_now` does the same without suspending.
bool request_limits_may_wait(const RequestContext& ctx) noexcept;
StageResult run_request_limits_now(RequestContext& ctx);

// CORS preflight, return and rewrite rules with internal re-routing, upgrade checks.
StageResult run_rules(RequestContext& ctx);

// The response road of a dispatched answer: advertisement, compression, common headers,
// access line, release of the connection slots.
boost::asio::awaitable<core::Result<core::Response>> finish_response(RequestContext& ctx, core::Response response);
// Whether `finish_response` compresses `response` (on the blocking pool, so it waits).
// Otherwise `finish_response_now` finishes it in place without suspending.
bool finish_compresses(const RequestContext& ctx, const core::Response& response);
void finish_response_now(RequestContext& ctx, core::Response& response);

// A request that matched no location: the welcome page without a site; else, after the site's
// policy and limits, a CORS preflight answer, the per-directory override files
// (`Dispatchers::overrides`), or 404 "route not found for host".
boost::asio::awaitable<core::Result<core::Response>> answer_without_location(RequestContext& ctx);

}  // namespace kirvo::pipeline
