#pragma once
// HTTP dates: writing the IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT") and reading the
// three forms recipients must accept (IMF-fixdate, the obsolete RFC 850 form and asctime).

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kirvo::core {

// Length of every IMF-fixdate text.
inline constexpr std::size_t HTTP_DATE_LEN = 29;
// The range an IMF-fixdate can express: 1970-01-01 00:00:00 to 9999-12-31 23:59:59 GMT.
inline constexpr std::time_t HTTP_DATE_MIN = 0;
inline constexpr std::time_t HTTP_DATE_MAX = 253402300799;

inline bool http_date_representable(std::time_t t) noexcept {
    return t >= HTTP_DATE_MIN && t <= HTTP_DATE_MAX;
}

// Writes exactly HTTP_DATE_LEN bytes (no terminator) to `out`. A time outside the
// representable range is first clamped into it.
void format_http_date_to(std::time_t t, char* out) noexcept;
// The IMF-fixdate of `t`, clamped into the representable range.
std::string format_http_date(std::time_t t);

// The current second as an IMF-fixdate, cached per thread and rewritten only when the second
// changes (read from the coarse real-time clock, no system call). The view stays valid for the
// life of the thread, but its bytes change with the second: copy it to keep a value. Empty when
// the clock reads before 1970.
std::string_view http_date_now() noexcept;
// The second `http_date_now` names (from the same clock).
std::time_t http_clock_now() noexcept;

// Reads an HTTP date in any of the three forms; ASCII white space at both ends is ignored and
// names (day, month, "GMT") match in any letter case. The day name must be a real one but need
// not agree with the date. A two-digit RFC 850 year that would lie more than 50 years after
// `now` is taken as the most recent past year with those two digits.
std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now) noexcept;
// The same, relative to the current time.
std::optional<std::time_t> parse_http_date(std::string_view text) noexcept;

}  // namespace kirvo::core
