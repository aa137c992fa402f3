#pragma once
// CORS answers of a site or location policy: which origin is allowed and the headers that say so.

#include <optional>
#include <string>
#include <string_view>

#include "config/cors_config.hpp"
#include "core/headers.hpp"

namespace kirvo::router {

// The lower-cased host of an origin, used for suffix matching: the authority's host when the
// origin parses as a URI with one (no port; IPv6 literals keep their brackets), else the text
// between the first "://" and the next "/", else nothing.
std::optional<std::string> cors_origin_host(std::string_view origin);

// The value of `access-control-allow-origin` for a request origin (nothing: no CORS headers).
// A "*" entry allows every origin and echoes it ("*" without an origin); otherwise an exact
// entry (ASCII case ignored) or a suffix entry that the origin host is a proper subdomain of.
std::optional<std::string> cors_allowed_origin(const config::CorsConfig& cors, std::optional<std::string_view> origin);

// Adds the CORS headers of `cors` for this request; does nothing when the policy is disabled
// or the origin is not allowed.
void apply_cors_headers(const config::CorsConfig& cors, const core::HeaderMap& request_headers,
                        core::HeaderMap& response_headers, bool preflight);

}  // namespace kirvo::router
