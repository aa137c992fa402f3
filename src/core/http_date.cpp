/*
 * Formats and parses HTTP dates. Parsing trims the text, recognises the day name and passes the
 * cursor to one of three form readers, which fill a Fields and let to_time check the ranges and
 * count the seconds. Formatting runs the other way, from seconds through civil_from_days to fixed
 * positions in the output. The present time comes from the coarse clock, and http_date_now keeps
 * its last text per thread.
 */
#include "core/http_date.hpp"

#include <array>
#include <cstdint>
#include <tuple>

#include "core/text.hpp"

namespace kirvo::core {

namespace {

// Own calendar arithmetic: gmtime_r and timegm take the time-zone lock in glibc.

constexpr std::array<std::string_view, 7> DAY_SHORT = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> DAY_LONG = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1, not 0, which keeps yoe within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year; (153 * k + 2) / 5 is the number of days before month k, for
    // example 31 for April (k = 1).
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Day 1460 is the leap day that ends the first
    // four years: (1460 - 1) / 365 = 3, where a plain 1460 / 365 would already give year 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February return to the calendar year that follows their March-based one.
    return Civil{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

static_assert(sizeof(std::time_t) == 8);
static_assert(days_from_civil(1970, 1, 1) == 0);
// Ties the upper clamp to the last second of year 9999, so a formatted year never needs a fifth
// digit.
static_assert(days_from_civil(10000, 1, 1) * SECONDS_PER_DAY - 1 == HTTP_DATE_MAX);

constexpr bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
    constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

void put2(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

std::time_t coarse_now() noexcept {
    // The coarse clock gives up sub-second precision for a cheaper read, and only whole seconds
    // are used here.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

// A cursor over the text being parsed; every reader consumes only on success.
struct Reader {
    std::string_view s;

    bool done() const noexcept { return s.empty(); }
    bool lit(char c) noexcept {
        if (s.empty() || s.front() != c) return false;
        s.remove_prefix(1);
        return true;
    }
    // Exactly n ASCII digits.
    std::optional<unsigned> digits(std::size_t n) noexcept {
        if (s.size() < n) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        s.remove_prefix(n);
        return v;
    }
    // One of `names` (any letter case); returns its index.
    template <std::size_t N>
    std::optional<unsigned> name(const std::array<std::string_view, N>& names) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (istarts_with(s, names[i])) {
                s.remove_prefix(names[i].size());
                return static_cast<unsigned>(i);
            }
        }
        return std::nullopt;
    }
    bool word(std::string_view w) noexcept {
        if (!istarts_with(s, w)) return false;
        s.remove_prefix(w.size());
        return true;
    }
};

struct Fields {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

// "HH:MM:SS"
bool read_time(Reader& r, Fields& f) noexcept {
    auto h = r.digits(2);
    if (!h || !r.lit(':')) return false;
    auto m = r.digits(2);
    if (!m || !r.lit(':')) return false;
    auto s = r.digits(2);
    if (!s) return false;
    f.hour = *h;
    f.minute = *m;
    f.second = *s;
    return true;
}

// The month is tested before the day because days_in_month indexes its table with it.
std::optional<std::time_t> to_time(const Fields& f) noexcept {
    // A leap second (60) is allowed by the grammar; it counts as the next second.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) ||
        f.hour > 23 || f.minute > 59 || f.second > 60)
        return std::nullopt;
    // 06 Nov 1994 is day 9075, so 08:49:37 on it is 9075 * 86400 + 31777 = 784111777.
    std::int64_t t = days_from_civil(f.year, f.month, f.day) * SECONDS_PER_DAY +
                     f.hour * 3600 + f.minute * 60 + f.second;
    return static_cast<std::time_t>(t);
}

// "Sun, 06 Nov 1994 08:49:37 GMT" after the day name.
std::optional<std::time_t> parse_imf_rest(Reader r) noexcept {
    Fields f{};
    if (!r.lit(',') || !r.lit(' ')) return std::nullopt;
    auto d = r.digits(2);
    if (!d || !r.lit(' ')) return std::nullopt;
    auto mon = r.name(MONTHS);
    if (!mon || !r.lit(' ')) return std::nullopt;
    auto y = r.digits(4);
    if (!y || !r.lit(' ') || !read_time(r, f) || !r.lit(' ') || !r.word("GMT") || !r.done())
        return std::nullopt;
    f.year = *y;
    f.month = *mon + 1;
    f.day = *d;
    return to_time(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT" after the day name.
std::optional<std::time_t> parse_rfc850_rest(Reader r, std::time_t now) noexcept {
    Fields f{};
    if (!r.lit(',') || !r.lit(' ')) return std::nullopt;
    auto d = r.digits(2);
    if (!d || !r.lit('-')) return std::nullopt;
    auto mon = r.name(MONTHS);
    if (!mon || !r.lit('-')) return std::nullopt;
    auto y2 = r.digits(2);
    if (!y2 || !r.lit(' ') || !read_time(r, f) || !r.lit(' ') || !r.word("GMT") || !r.done())
        return std::nullopt;
    f.month = *mon + 1;
    f.day = *d;
    // The latest year with these two digits that puts the date no more than 50 years after
    // `now` (compared field by field, so month and day count too).
    const std::int64_t now_days = now / SECONDS_PER_DAY - (now % SECONDS_PER_DAY < 0 ? 1 : 0);
    // Not negative even before 1970, since now_days is rounded down: now = -1 is day -1, second
    // 86399.
    const auto now_secs = static_cast<unsigned>(now - now_days * SECONDS_PER_DAY);
    const Civil nc = civil_from_days(now_days);
    const std::int64_t limit_year = nc.year + 50;
    // In 2024 the limit is 2074: for 94, (2074 - 94) % 100 = 80 gives 1994, and for 74 the result
    // is 2074 itself.
    f.year = limit_year - (((limit_year - *y2) % 100) + 100) % 100;
    const auto rest = std::tuple(f.month, f.day, f.hour * 3600 + f.minute * 60 + f.second);
    // Only the limit year can be too far ahead. With now on 10 June 2024, 11 June 74 becomes 1974
    // while 9 June 74 stays 2074.
    if (rest > std::tuple(nc.month, nc.day, now_secs) && f.year == limit_year) f.year -= 100;
    return to_time(f);
}

// "Sun Nov  6 08:49:37 1994" after the day name.
std::optional<std::time_t> parse_asctime_rest(Reader r) noexcept {
    Fields f{};
    if (!r.lit(' ')) return std::nullopt;
    auto mon = r.name(MONTHS);
    if (!mon || !r.lit(' ')) return std::nullopt;
    std::optional<unsigned> d;
    // A one-digit day is padded with a second space; without that space two digits are required.
    if (r.lit(' ')) d = r.digits(1);
    else d = r.digits(2);
    if (!d || !r.lit(' ') || !read_time(r, f) || !r.lit(' ')) return std::nullopt;
    auto y = r.digits(4);
    if (!y || !r.done()) return std::nullopt;
    f.year = *y;
    f.month = *mon + 1;
    f.day = *d;
    return to_time(f);
}

}  // namespace

// Writes 29 bytes and no terminator, so `out` must have that much room. Times outside the range
// are clamped, not refused.
void format_http_date_to(std::time_t t, char* out) noexcept {
    if (t < HTTP_DATE_MIN) t = HTTP_DATE_MIN;
    if (t > HTTP_DATE_MAX) t = HTTP_DATE_MAX;
    const std::int64_t days = t / SECONDS_PER_DAY;
    const auto secs = static_cast<unsigned>(t % SECONDS_PER_DAY);
    const Civil c = civil_from_days(days);
    // Day 9075 gives 9079 % 7 = 0, a Sunday.
    const auto wday = static_cast<unsigned>((days + 4) % 7);  // 1970-01-01 was a Thursday
    const std::string_view dn = DAY_SHORT[wday];
    const std::string_view mn = MONTHS[c.month - 1];
    out[0] = dn[0]; out[1] = dn[1]; out[2] = dn[2];
    out[3] = ','; out[4] = ' ';
    put2(out + 5, c.day);
    out[7] = ' ';
    out[8] = mn[0]; out[9] = mn[1]; out[10] = mn[2];
    out[11] = ' ';
    const auto y = static_cast<unsigned>(c.year);
    put2(out + 12, y / 100);
    put2(out + 14, y % 100);
    out[16] = ' ';
    put2(out + 17, secs / 3600);
    out[19] = ':';
    put2(out + 20, secs / 60 % 60);
    out[22] = ':';
    put2(out + 23, secs % 60);
    out[25] = ' '; out[26] = 'G'; out[27] = 'M'; out[28] = 'T';
}

std::string format_http_date(std::time_t t) {
    std::string s(HTTP_DATE_LEN, '\0');
    format_http_date_to(t, s.data());
    return s;
}

std::time_t http_clock_now() noexcept { return coarse_now(); }

std::string_view http_date_now() noexcept {
    struct Cache {
        // -1 marks the cache as empty: negative times return before the comparison, so the first
        // lookup always formats.
        std::time_t second = -1;
        char text[HTTP_DATE_LEN] = {};
    };
    thread_local Cache cache;
    const std::time_t now = coarse_now();
    if (now < 0) return {};
    if (now != cache.second) {
        format_http_date_to(now, cache.text);
        cache.second = now;
    }
    // Points into this thread's buffer, which a later call on the same thread overwrites once the
    // second has changed. Copy the text to keep it longer or to hand it to another thread.
    return std::string_view(cache.text, HTTP_DATE_LEN);
}

std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now) noexcept {
    Reader r{trim_ascii(text)};
    // The long day names begin with the short ones, so try the long form first.
    {
        // A copy, so that r still stands before the day name when the long form fails.
        Reader rl = r;
        if (rl.name(DAY_LONG)) {
            if (auto t = parse_rfc850_rest(rl, now)) return t;
        }
    }
    if (!r.name(DAY_SHORT)) return std::nullopt;
    // A comma right after the short name marks the "Sun, 06 Nov 1994" form; the asctime form has a
    // space there.
    if (!r.done() && r.s.front() == ',') return parse_imf_rest(r);
    return parse_asctime_rest(r);
}

std::optional<std::time_t> parse_http_date(std::string_view text) noexcept {
    return parse_http_date(text, coarse_now());
}

}  // namespace kirvo::core
