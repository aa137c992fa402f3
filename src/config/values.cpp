/*
 * Converts directive arguments to typed values and keeps no state between calls; the one outside
 * input is the process environment, read for a variable given by name alone. Sizes and times share
 * a splitter that separates the digits from the unit, and each parser then applies its own units,
 * so `m` means 1048576 bytes in a size and 60 seconds in a time. Where a parser returns an
 * optional, the empty one keeps unreadable input apart from a real zero or false.
 */
#include "config/values.hpp"

#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace kirvo::config {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The builtin returns true when the product does not fit, and the wrapped value in r is then
// dropped. For example, 18014398509481984k is 2^54 * 2^10 = 2^64, one above kMax, so kMax comes
// back.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

bool all_ascii_digits(std::string_view s) noexcept {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The number and the unit of a size or time: trimmed text, leading ASCII digits as a u64,
// the rest trimmed and lower-cased. Nothing without digits or when the number overflows.
struct NumberAndUnit {
    std::uint64_t number;
    std::string unit;
};

std::optional<NumberAndUnit> split_number_unit(std::string_view text) {
    std::string_view t = core::trim_unicode(text);
    if (t.empty()) return std::nullopt;
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    auto n = core::parse_plain_u64(t.substr(0, digits));
    if (!n) return std::nullopt;
    // Space between number and unit is dropped, so `10 M` gives 10 and `m`. Whatever else follows
    // the digits lands in the unit: `1.5m` gives `.5m`, which the callers reject.
    return NumberAndUnit{*n, core::to_ascii_lower(core::trim_unicode(t.substr(digits)))};
}

}  // namespace

std::optional<std::string_view> first_arg(const std::vector<std::string>& args) noexcept {
    if (args.empty()) return std::nullopt;
    // The view points into args, so the list must outlive it and stay unchanged.
    return std::string_view(args.front());
}

std::optional<bool> parse_bool_value(std::string_view text) {
    std::string v = core::to_ascii_lower(core::trim_unicode(text));
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_size_value(std::string_view text) {
    auto nu = split_number_unit(text);
    if (!nu) return std::nullopt;
    const std::string& u = nu->unit;
    if (u.empty()) return nu->number;
    if (u == "k" || u == "kb") return saturating_mul(nu->number, 1024);
    if (u == "m" || u == "mb") return saturating_mul(nu->number, 1048576);
    if (u == "g" || u == "gb") return saturating_mul(nu->number, 1073741824);
    return std::nullopt;
}

std::optional<std::uint64_t> parse_time_value(std::string_view text) {
    auto nu = split_number_unit(text);
    if (!nu) return std::nullopt;
    const std::string& u = nu->unit;
    if (u.empty() || u == "s") return nu->number;
    if (u == "m") return saturating_mul(nu->number, 60);
    if (u == "h") return saturating_mul(nu->number, 3600);
    if (u == "d") return saturating_mul(nu->number, 86400);
    if (u == "ms") {
        // Stored in whole seconds: a short but non-zero time must not become "no time".
        if (nu->number > 0 && nu->number < 1000) return 1;
        // The remainder is cut off: 1999ms gives 1.
        return nu->number / 1000;
    }
    return std::nullopt;
}

std::optional<Expires> parse_expires(std::optional<std::string_view> arg) {
    if (!arg) return std::nullopt;
    if (core::iequals(*arg, "off")) return Expires::off();
    if (core::iequals(*arg, "max")) return Expires::max();
    if (core::iequals(*arg, "epoch")) return Expires::epoch();
    auto secs = parse_time_value(*arg);
    if (!secs) return std::nullopt;
    return Expires::duration(*secs);
}

bool parse_cache_control(std::optional<std::string_view> arg) {
    return arg && core::iequals(*arg, "no-store");
}

std::optional<std::pair<std::string, std::string>> parse_env_value(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    if (args.size() == 1) {
        const std::string& a = args[0];
        auto eq = a.find('=');
        // Split at the first `=`, so `A=b=c` gives `A` and `b=c`. With two or more arguments there
        // is no split, and the first is the name as it stands.
        if (eq != std::string::npos) return std::make_pair(a.substr(0, eq), a.substr(eq + 1));
        std::string value;
        // The text is copied at once because the environment owns the pointer. A value that is not
        // valid UTF-8 is treated like an unset one and stays empty.
        if (const char* v = std::getenv(a.c_str()); v && core::is_valid_utf8(v)) value = v;
        return std::make_pair(a, std::move(value));
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return std::make_pair(args[0], core::join(rest, " "));
}

core::Status validate_port(std::string_view text) {
    if (core::parse_plain_u16(text)) return {};
    return core::KirvoError::config("invalid listen port " + std::string(text));
}

std::string normalize_listen_address(std::string_view text) {
    std::string_view t = core::trim_unicode(text);
    if (t.substr(0, 2) == "*:") return "0.0.0.0:" + std::string(t.substr(2));
    if (all_ascii_digits(t)) return "0.0.0.0:" + std::string(t);
    return std::string(t);
}

std::optional<ClientBodyInFileOnly> parse_client_body_in_file_only(std::string_view text) {
    std::string v = core::to_ascii_lower(core::trim_unicode(text));
    if (v == "off") return ClientBodyInFileOnly::Off;
    if (v == "on" || v == "1" || v == "yes" || v == "true") return ClientBodyInFileOnly::On;
    if (v == "clean") return ClientBodyInFileOnly::Clean;
    // `0`, `no` and `false` end here too: unlike in parse_bool_value, only `off` means Off.
    return std::nullopt;
}

std::optional<LimitReqConfig> parse_limit_req(const std::vector<std::string>& args) {
    std::optional<std::string> zone;
    LimitReqConfig out;
    for (const std::string& a : args) {
        std::string_view v(a);
        if (v.substr(0, 5) == "zone=") {
            // A prefixed zone replaces one taken from a bare word. The text is kept whole,
            // including any `:` part.
            zone = std::string(v.substr(5));
        } else if (v.substr(0, 6) == "burst=") {
            auto b = core::parse_plain_u64(v.substr(6));
            // An unreadable burst drops the whole line instead of falling back to 0.
            if (!b) return std::nullopt;
            out.burst = *b;
        } else if (core::iequals(v, "nodelay")) {
            out.nodelay = true;
        } else if (!zone) {
            zone = a;
        }
    }
    if (!zone) return std::nullopt;
    out.zone = std::move(*zone);
    return out;
}

std::optional<LimitConnConfig> parse_limit_conn(const std::vector<std::string>& args) {
    if (args.size() < 2) return std::nullopt;
    std::string_view zone(args[0]);
    // Shortens only the local view, not the argument. Position decides the meaning here: the limit
    // must come second, and later words are not read.
    if (zone.substr(0, 5) == "zone=") zone.remove_prefix(5);
    auto limit = core::parse_plain_u64(args[1]);
    if (!limit) return std::nullopt;
    return LimitConnConfig{std::string(zone), *limit};
}

}  // namespace kirvo::config
