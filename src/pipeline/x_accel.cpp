/*
 * Turns a backend's x-accel-expires into the cache-control and expires headers a client
 * understands, and strips the x-accel headers handled here. The value is taken out of the map
 * first and parsed afterwards, so even a value that is ignored does not reach the client.
 */
#include "pipeline/x_accel.hpp"

#include <charconv>

#include "core/http_date.hpp"
#include "core/text.hpp"

namespace kirvo::pipeline {

namespace {

// An optional sign and digits only, fitting a signed 64-bit number.
std::optional<std::int64_t> parse_signed(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    // Only one sign was removed above, so "+-5" stops here, as do spaces and fractions.
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    // Read the magnitude as unsigned so that the most negative value fits too.
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    if (negative) {
        if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast to signed
        // and then negated; it is returned directly.
        return mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
    }
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

}  // namespace

std::optional<std::string> take_header_value(core::HeaderMap& headers, std::string_view name) {
    std::optional<std::string> first;
    // Copied before the removal below, which would leave the pointer dangling. Only the first
    // value counts: if it is not visible, nothing is returned even when a later one would be.
    if (const std::string* v = headers.get(name); v != nullptr && core::is_visible_header_value(*v)) first = *v;
    headers.remove(name);
    return first;
}

void apply_x_accel_headers(core::HeaderMap& headers) { apply_x_accel_headers(headers, std::time(nullptr)); }

void apply_x_accel_headers(core::HeaderMap& headers, std::time_t now) {
    const std::optional<std::string> v = take_header_value(headers, "x-accel-expires");
    if (v && !v->empty() && *v != "+" && *v != "-") {
        if (core::iequals(*v, "off")) {
            headers.set("cache-control", "no-store");
        } else if (std::optional<std::int64_t> n = parse_signed(*v)) {
            if (*n >= 1) {
                headers.set("cache-control", "max-age=" + std::to_string(*n));
                // Past the last expressible date the expiry is capped there.
                const std::time_t base = now < 0 ? 0 : now;
                // Comparing against the remaining room avoids overflow in base + *n. With now at
                // 1000 and N at 60 the expiry is 1060; a huge N gets the last date, while max-age
                // keeps N in full.
                const std::time_t at = *n > core::HTTP_DATE_MAX - base ? core::HTTP_DATE_MAX : base + *n;
                headers.set("expires", core::format_http_date(at));
            } else {
                headers.set("cache-control", "no-cache");
                headers.set("expires", "Thu, 01 Jan 1970 00:00:00 GMT");
            }
        }
    }
    headers.remove_if([](std::string_view name) {
        return name == "x-accel-buffering" || name == "x-accel-charset" || name == "x-accel-limit-rate";
    });
}

}  // namespace kirvo::pipeline
