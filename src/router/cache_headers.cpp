/*
 * Sets a response's browser-cache headers from a location's two settings, `cache_control` taking
 * precedence over `expires`, with the current second passed in so that one overload does the work
 * and the other only reads the clock.
 */
#include "router/cache_headers.hpp"

#include <chrono>
#include <string>

#include "core/http_date.hpp"

namespace kirvo::router {

namespace {

// Writes the same lifetime twice, relative and as a date. Only the date saturates; max-age keeps
// the full number.
void set_lifetime(core::HeaderMap& headers, std::uint64_t secs, std::time_t now) {
    headers.set("cache-control", "max-age=" + std::to_string(secs));
    // A negative time becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    const auto base = static_cast<std::uint64_t>(now < 0 ? 0 : now);
    const auto max = static_cast<std::uint64_t>(core::HTTP_DATE_MAX);
    // Compares against the room left, since `base + secs` could wrap: base 100 with the largest
    // 64-bit `secs` would give 99, a date long past. Testing `base >= max` first keeps the
    // subtraction from wrapping.
    const std::uint64_t at = (base >= max || secs >= max - base) ? max : base + secs;
    headers.set("expires", core::format_http_date(static_cast<std::time_t>(at)));
}

}  // namespace

void apply_cache_headers(bool cache_control, const std::optional<config::Expires>& expires,
                         core::HeaderMap& headers, std::time_t now) {
    if (cache_control) {
        headers.set("cache-control", "no-store");
        headers.set("pragma", "no-cache");
        headers.remove("expires");
        return;
    }
    if (!expires) return;
    switch (expires->kind) {
        // Leaves the backend's headers as they are, just like a missing setting.
        case config::Expires::Kind::Off:
            break;
        case config::Expires::Kind::Max:
            set_lifetime(headers, EXPIRES_MAX_SECS, now);
            break;
        case config::Expires::Kind::Epoch:
            headers.set("cache-control", "no-cache");
            headers.set("expires", std::string(EXPIRES_EPOCH_DATE));
            break;
        case config::Expires::Kind::Duration:
            set_lifetime(headers, expires->seconds, now);
            break;
    }
}

void apply_cache_headers(bool cache_control, const std::optional<config::Expires>& expires,
                         core::HeaderMap& headers) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    apply_cache_headers(cache_control, expires, headers, static_cast<std::time_t>(now));
}

}  // namespace kirvo::router
