#pragma once
// One call to a backend as the pipeline makes it: the values the call captures (the forwarding
// inputs), the proxy and gRPC attempts themselves, the in-flight accounting around them and the
// health marks a finished attempt leaves on its backend.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/message.hpp"
#include "proxy/proxy_client.hpp"
#include "router/route.hpp"
#include "router/site.hpp"
#include "router/upstream_pool.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// The forwarding inputs of an attempt of `ctx`'s request: `request` towards `base`, the
// request's variables with `upstream_addr` (a copy only when a `proxy_set_header` entry may
// read them; otherwise the request's own map, read in place), the site's then the location's
// `proxy_set_header` entries, the client and trusted-peer facts, the location's time limits and
// PROXY mode. `ctx` outlives the attempt.
router::ForwardRequest forward_inputs(const RequestContext& ctx, std::string base, std::string_view upstream_addr,
                                      core::Request request, core::HttpVersion version);

// Whether the back end of `ctx`'s location reads the request variables beyond the two host
// ones the forwarding headers need: only a proxy location without a hash key, without header
// templates and in a site without maps reads no more, and then its attempts build those two
// alone (from the request as it came) instead of every variable; a PHP location without a hash
// key or a response cache, in a site without maps, reads none.
bool back_end_reads_variables(const RequestContext& ctx);

// The gRPC attempt: the backend's response head with its body streaming, or the error that
// ended the call. (The proxy road calls `ProxyClient::forward` itself.)
boost::asio::awaitable<core::Result<core::Response>> grpc_attempt(router::ProxyClient client,
                                                                  router::ForwardRequest in);

// Runs `attempt` counted as in flight towards the backend `url` of `pool`, feeding its time
// into the backend's latency when it ends. OverCapacity without running it when `limit`
// attempts already run. Abandoned half-way, the count is given back all the same.
boost::asio::awaitable<core::Result<core::Response>> with_active(
    const router::UpstreamPool& pool, std::string_view url, std::optional<std::uint64_t> limit,
    boost::asio::awaitable<core::Result<core::Response>> attempt);

// The texts of the events that report a backend taken out of service.
struct FailureEvents {
    std::string_view after_error;
    std::string_view after_response;
};
inline constexpr FailureEvents PROXY_FAILURE_EVENTS{"backend marked unhealthy after upstream error",
                                                    "backend marked unhealthy after upstream response"};
inline constexpr FailureEvents GRPC_FAILURE_EVENTS{"backend marked unhealthy after gRPC upstream error",
                                                   "backend marked unhealthy after gRPC upstream response"};

// The marks of an answer: a 5xx counts as a failure (WARN on the change to down), any other
// status makes the backend healthy again.
void mark_after_response(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                         std::uint16_t status, const FailureEvents& events);
// The mark of a failed attempt (WARN on the change to down).
void mark_after_error(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                      const core::KirvoError& error, const FailureEvents& events);

// Limits every wait for the next chunk of a streamed response body to `read_timeout_secs`
// (`proxy_read_timeout`; 0: no limit): a late chunk fails the body with "proxy read timeout".
void limit_body_reads(core::Response& response, std::uint64_t read_timeout_secs);

// The page of a request whose backends all failed: WARN "upstream request failed", then 504
// "upstream request timeout" or 502 "upstream request failed" by the error, slots released.
core::Response upstream_failure_answer(RequestContext& ctx, const core::KirvoError& error);

}  // namespace kirvo::pipeline
