/*
 * Checks whether a request target consists of plain characters and, for an absolute URI, finds
 * where its path and query begin. The public functions test the fixed start of each form
 * themselves and leave the remaining characters to `plain_chars`, which looks each byte up in a
 * table filled at compile time. Nothing is allocated and no state is changed, so calls from
 * several threads do not disturb each other.
 */
#include "proxy/uri_syntax.hpp"

#include <cstdint>

namespace kirvo::router {

namespace {

// ASCII only and independent of the locale, unlike std::isalpha, and usable at compile time for
// the table below.
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_unreserved(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// pchar without the percent escape, plus '/' and, when `query_ok`, '?'.
constexpr bool is_plain_char(char c, bool query_ok) noexcept {
    if (is_unreserved(c)) return true;
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/':
        return true;
    case '?':
        return query_ok;
    default:
        return false;
    }
}

// What each byte is in a plain path: 1 a plain character, 2 '?', 4 '%'. Targets are checked on
// every proxied request, so the check is one look-up a byte.
struct PlainCharTable {
    std::uint8_t kind[256];
    constexpr PlainCharTable() : kind{} {
        for (int b = 0; b < 256; ++b) {
            const char c = static_cast<char>(b);
            if (is_plain_char(c, false)) kind[b] = 1;
            else if (c == '?') kind[b] = 2;
            else if (c == '%') kind[b] = 4;
        }
    }
};
constexpr PlainCharTable kPlainChars;

bool plain_chars(std::string_view s, bool query_ok) noexcept {
    // The kinds are bits: mask 3 lets plain characters and '?' through, mask 1 only plain ones.
    // '%' (4) is outside both masks and gets the escape check; kind 0 is refused.
    const std::uint8_t ok = query_ok ? 3 : 1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // `char` may be signed, and without the cast a byte from 0x80 up would give a negative
        // index.
        const std::uint8_t kind = kPlainChars.kind[static_cast<unsigned char>(s[i])];
        if (kind & ok) continue;
        // Both digits must lie inside the view: in "/a%2" the '%' is at 2 and 2 + 2 reaches the
        // size 4, so it is refused; "/a%2F" passes and the scan goes on after the 'F'.
        if (kind != 4 || i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
        i += 2;
    }
    return true;
}

}  // namespace

bool is_plain_origin_form(std::string_view s) noexcept {
    return s.starts_with('/') && plain_chars(s, true);
}

bool is_plain_uri_reference(std::string_view s) noexcept {
    // A reference starting with "//" names a host, not a path, so "//a/b" is refused here although
    // it passes as an origin form.
    if (s.starts_with('/')) return !s.starts_with("//") && plain_chars(s, true);
    return plain_absolute_uri_rest(s).has_value();
}

bool is_plain_absolute_path(std::string_view s) noexcept {
    return s.starts_with('/') && plain_chars(s, false);
}

std::optional<std::string_view> plain_absolute_uri_rest(std::string_view uri) noexcept {
    std::size_t i = 0;
    if (uri.empty() || !is_alpha(uri[0])) return std::nullopt;
    while (i < uri.size() && (is_alpha(uri[i]) || is_digit(uri[i]) || uri[i] == '+' || uri[i] == '-' || uri[i] == '.'))
        ++i;
    if (uri.substr(i, 3) != "://") return std::nullopt;
    i += 3;
    const std::size_t host_begin = i;
    while (i < uri.size() && is_unreserved(uri[i])) ++i;
    if (i == host_begin) return std::nullopt;
    if (i < uri.size() && uri[i] == ':') {
        ++i;
        while (i < uri.size() && is_digit(uri[i])) ++i;
    }
    const std::string_view rest = uri.substr(i);
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?') return std::nullopt;
    if (!plain_chars(rest, true)) return std::nullopt;
    return rest;
}

}  // namespace kirvo::router
