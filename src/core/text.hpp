#pragma once
// Small text helpers every layer uses: Unicode white space on UTF-8 text, ASCII case,
// plain numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kirvo::core {

// Length in bytes of the Unicode White_Space character that starts `s`, or 0.
std::size_t unicode_space_len(std::string_view s) noexcept;
// Length in bytes of the Unicode White_Space character that ends `s`, or 0.
std::size_t unicode_space_len_back(std::string_view s) noexcept;

std::string_view trim_unicode(std::string_view s) noexcept;
// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_unicode_ws(std::string_view s);
bool contains_unicode_space(std::string_view s) noexcept;

// Only the ASCII white space of HTTP and of the configuration syntax (space, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view s) noexcept;

inline bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
void ascii_lower_in_place(std::string& s) noexcept;
bool iequals(std::string_view a, std::string_view b) noexcept;
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;
bool iends_with(std::string_view s, std::string_view suffix) noexcept;
// Case-insensitive (ASCII) substring search.
bool icontains(std::string_view haystack, std::string_view needle) noexcept;

// Appends `v` in decimal (base 10) or in lower-case hexadecimal (base 16); no allocation
// beyond the string's own growth, unlike a formatting call.
void append_number(std::string& out, std::uint64_t v, int base = 10);
std::string number_text(std::uint64_t v, int base = 10);

// A plain number: an optional "+", then one or more ASCII digits and nothing else, fitting in `max`.
std::optional<std::uint64_t> parse_plain_u64(std::string_view s, std::uint64_t max = UINT64_MAX) noexcept;
inline std::optional<std::uint32_t> parse_plain_u32(std::string_view s) noexcept {
    auto v = parse_plain_u64(s, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}
inline std::optional<std::uint16_t> parse_plain_u16(std::string_view s) noexcept {
    auto v = parse_plain_u64(s, UINT16_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// Where an authority that starts at `from` ends in a URI: the first '/', '?' or '#' at or after it,
// or the size of `uri`. (A search for any of several bytes calls into the library once a byte.)
std::size_t uri_authority_end(std::string_view uri, std::size_t from) noexcept;

// A header value is read as text only when every byte is TAB or 0x20..0x7E.
// RFC 9110 token characters (header names, methods, parameter names).
bool is_token_char(unsigned char c) noexcept;
// A non-empty run of token characters.
bool is_token(std::string_view s) noexcept;

bool is_visible_header_value(std::string_view v) noexcept;
// Values the program builds are used when every byte is TAB or >= 0x20 and not 0x7F.
bool is_valid_built_header_value(std::string_view v) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ["a", "b"]: each text in double quotes with '"' and '\\' escaped, for event fields.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace kirvo::core
