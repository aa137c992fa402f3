#pragma once
// Browser-cache headers of a location (`cache_control no-store`, `expires`), written into a
// response in place of whatever the backend sent under the same names.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "config/values.hpp"
#include "core/headers.hpp"

namespace kirvo::router {

// The lifetime `expires max` stands for: 3650 days.
inline constexpr std::uint64_t EXPIRES_MAX_SECS = 315360000;
inline constexpr std::string_view EXPIRES_EPOCH_DATE = "Thu, 01 Jan 1970 00:00:01 GMT";

// `now` is the current second since the Unix epoch (negative counts as 0). An expiry beyond
// the last date an HTTP date can express saturates at that date.
void apply_cache_headers(bool cache_control, const std::optional<config::Expires>& expires,
                         core::HeaderMap& headers, std::time_t now);
// The same at the system clock's current second.
void apply_cache_headers(bool cache_control, const std::optional<config::Expires>& expires,
                         core::HeaderMap& headers);

// A route (or any record with `cache_control` and `expires`).
template <class RouteT>
void apply_cache_headers(const RouteT& route, core::HeaderMap& headers) {
    apply_cache_headers(route.cache_control, route.expires, headers);
}

}  // namespace kirvo::router
