#pragma once
// The decisions of the proxy and gRPC roads, free of I/O: which retry conditions hold, how many
// backends a request may try and until when, whether its body is streamed or read in full for
// replay, and the request URI each backend is asked for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"
#include "router/route.hpp"
#include "router/upstream_targets.hpp"

namespace kirvo::pipeline {

// `proxy_next_upstream_flags` of the tokens, emptied when it holds "off".
router::RetryFlags effective_retry_flags(const std::vector<std::string>& tokens);

// The same, without building anything for a location that names no conditions (the default
// conditions are built once): the flags are in `own` when the tokens needed their own set.
const router::RetryFlags& retry_flags_of(const std::vector<std::string>& tokens,
                                         std::optional<router::RetryFlags>& own);

// GET, HEAD and OPTIONS (exact, as methods are case-sensitive).
bool is_idempotent_method(std::string_view method) noexcept;

// A request with this method may go to a backend more than once: an idempotent method, or any
// method when the flags allow non-idempotent retries.
bool may_send_twice(const router::RetryFlags& flags, std::string_view method) noexcept;

// The most attempts a request makes: 1 for an upgrade; for an idempotent method, or any method
// when the flags allow non-idempotent retries, the configured count when set and not 0, else
// the number of candidates; 1 for every other method.
std::uint32_t proxy_tries(const router::RetryFlags& flags, std::optional<std::uint32_t> configured,
                          std::string_view method, bool upgrade, std::size_t candidates) noexcept;

// A response with this status goes to the next backend: 403, 404, 500, 502, 503 or 504 with
// its "http_{status}" flag. 501 and every other status never do.
bool retry_on_status(const router::RetryFlags& flags, std::uint16_t status);

// A failed attempt goes to the next backend: an error whose printed text, lower-cased, names a
// timeout under the "timeout" flag; any other error under the "error" flag.
bool retry_on_error(const router::RetryFlags& flags, const core::KirvoError& error);

// The end of the retry window: now plus `secs`; nothing when unset or when the clock cannot
// represent the sum (treated as no deadline).
std::optional<std::chrono::steady_clock::time_point> retry_deadline(std::optional<std::uint64_t> secs,
                                                                    std::chrono::steady_clock::time_point now);

// Whether an upgrade request with this Upgrade value is tunnelled to the backend. `Auto`: only
// WebSocket (every protocol offered is "websocket", any case, any version). `On`: any protocol
// but h2c, which is never passed on (RFC 9113 §3.1 deprecates it, and requests sent inside such
// a tunnel would pass every location rule). `Off`: none. A request not tunnelled is served as
// an ordinary one.
bool tunnels_upgrade(config::WebsocketMode mode, std::string_view upgrade) noexcept;

// HTTP/1.1 for an upgrade; otherwise by `proxy_http_version`: 1.1, 2, else HTTP/1.0.
core::HttpVersion upstream_version(config::ProxyHttpVersion configured, bool upgrade) noexcept;

// A Content-Length that reads as a number above 0, or else any Transfer-Encoding header.
bool request_has_body(const core::HeaderMap& headers) noexcept;

enum class BodyMode : std::uint8_t { None, Stream, Buffer };

struct BodyPlanInputs {
    bool has_body = false;
    bool request_buffering = true;  // `proxy_request_buffering`
    bool expect_continue = false;
    bool chunked_with_limit = false;
    bool in_file_only = false;  // `client_body_in_file_only` other than off
    std::optional<std::uint64_t> content_length;
    std::uint64_t buffer_size = 0;  // `client_body_buffer_size`
    std::uint32_t tries = 1;
};

struct BodyPlan {
    BodyMode mode = BodyMode::None;
    std::uint32_t tries = 1;  // streaming without request buffering allows one attempt only
};

// Buffering on: streamed when nothing asks for the whole body (no 100-continue, no chunked
// body under a limit, no file-only mode, a length known and small, fewer than two tries),
// else buffered. Buffering off: streamed with one try, unless 100-continue or a chunked body
// under a limit needs the whole body first.
BodyPlan proxy_body_plan(const BodyPlanInputs& in) noexcept;

// Removing the location's prefix from the request URI (path and query) on a route that strips
// it (prefix and exact kinds): the new URI, or nothing when the path does not change. ConfigError
// "invalid stripped path: {}" / "invalid stripped request uri: {}" when it cannot stand. The
// location was chosen on `normalised_path`: when the URI spells the prefix otherwise, the prefix
// comes off that path, encoded again.
core::Result<std::optional<std::string>> strip_request_uri(const router::Route& route, std::string_view uri,
                                                           std::string_view normalised_path = {});

// The URI (path and query) a backend is asked for: with a path in the backend URL, that path
// joined with what the request path has past the location, a trailing "/" of either kept
// (prefix and exact kinds), or that path alone (expression kinds); without one, the request path stripped of the location prefix when
// the route strips it or the location is a prefix that proxies to a trailing "/", else as it is.
// `normalised_path` as for `strip_request_uri` (empty when the URI has had its prefix taken off).
core::Result<std::string> proxy_target_uri(const router::Route& route, std::string_view uri,
                                           std::string_view backend_url, std::string_view normalised_path = {});

}  // namespace kirvo::pipeline
