#pragma once
// The decisions around one backend attempt, free of I/O: where a backend URL splits into base
// and path, which time limit bounds a send, how a backend's Location header is rewritten, and
// what a backend request is built from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/route_config.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"

namespace kirvo::router {

// "http://b:81/api/v1" -> ("http://b:81", "/api/v1"); a URL without "://" or without a path
// after its authority is the whole base and has no path.
std::pair<std::string, std::optional<std::string>> split_backend_base_and_path(std::string_view url);
// The same as views into `url`.
std::pair<std::string_view, std::optional<std::string_view>> split_backend_url(std::string_view url) noexcept;

// The HTTP version of backend requests by `proxy_http_version`: 1.1, 2, else HTTP/1.0.
core::HttpVersion backend_http_version(config::ProxyHttpVersion configured) noexcept;

// A fresh request for an attempt: the headers as given (a copy, or the client's own for the
// last attempt), copies of the rest; the body is taken.
core::Result<core::Request> build_proxy_request(std::string_view method, std::string_view uri,
                                                core::HttpVersion version, core::HeaderMap headers,
                                                core::BodyStreamPtr body);

// Rewrites the first `location` value that starts with `from` (case-sensitive) to `to` and the
// rest; nothing changes for `Off`, a missing or non-text value, or an invalid result.
void apply_proxy_redirect(core::HeaderMap& headers, const config::ProxyRedirectConfig& redirect);

// The limit on one send (seconds) and the text of its error: the smaller non-zero of the two
// settings; a tie takes the connect text; both 0: no limit.
struct SendLimit {
    std::uint64_t seconds = 0;
    std::string_view text;
};
std::optional<SendLimit> send_time_limit(std::uint64_t connect_timeout, std::uint64_t send_timeout) noexcept;

}  // namespace kirvo::router
