#pragma once
// The x-accel headers of backend answers: instructions to this server that never reach the
// client.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/headers.hpp"

namespace kirvo::pipeline {

// Removes every value of `name` and returns the first when it is a visible header value.
std::optional<std::string> take_header_value(core::HeaderMap& headers, std::string_view name);

// X-Accel-Expires: "off" (any case) sets cache-control "no-store"; N >= 1 sets
// "max-age=N" and expires N seconds from now; N <= 0 sets "no-cache" and the epoch date;
// anything else is ignored. X-Accel-Buffering, -Charset and -Limit-Rate are removed always.
void apply_x_accel_headers(core::HeaderMap& headers);
// The same with the current time given (whole seconds since the epoch).
void apply_x_accel_headers(core::HeaderMap& headers, std::time_t now);

}  // namespace kirvo::pipeline
