#include "core/text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/byte_words.hpp"

namespace kirvo::core {

namespace {

// Code points with the Unicode White_Space property.
bool is_white_space_cp(char32_t c) noexcept {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one UTF-8 sequence at the start of s; returns its length or 0 when not valid.
std::size_t decode_utf8(std::string_view s, char32_t& out) noexcept {
    if (s.empty()) return 0;
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) { out = b0; return 1; }
    std::size_t len;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
    else return 0;
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return len;
}

}  // namespace

std::size_t unicode_space_len(std::string_view s) noexcept {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, cp);
    return (n && is_white_space_cp(cp)) ? n : 0;
}

std::size_t unicode_space_len_back(std::string_view s) noexcept {
    // Walk back over continuation bytes to the start of the last character.
    if (s.empty()) return 0;
    std::size_t start = s.size() - 1;
    std::size_t steps = 0;
    while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
        ++steps;
    }
    std::string_view last = s.substr(start);
    char32_t cp = 0;
    std::size_t n = decode_utf8(last, cp);
    return (n == last.size() && is_white_space_cp(cp)) ? n : 0;
}

std::string_view trim_unicode(std::string_view s) noexcept {
    // A white-space character starts with an ASCII blank or a byte of 0x80 and above, and ends
    // with one of those: text whose first and last bytes are visible ASCII has none to trim.
    const auto visible = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    };
    if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
    while (std::size_t n = unicode_space_len(s)) s.remove_prefix(n);
    while (std::size_t n = unicode_space_len_back(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> split_unicode_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    while (i < s.size()) {
        std::size_t n = unicode_space_len(s.substr(i));
        if (n) {
            if (i > start) out.push_back(s.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

bool contains_unicode_space(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (unicode_space_len(s.substr(i))) return true;
    return false;
}

std::string_view trim_ascii(std::string_view s) noexcept {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_ascii_lower(std::string_view s) {
    std::string out(s);
    ascii_lower_in_place(out);
    return out;
}

std::string to_ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

namespace {

// A word of bytes with its ASCII capitals lowered: a capital is a byte whose low seven bits reach
// 'A' and not past 'Z' and whose high bit is clear (the sums cannot carry into the next byte).
template <class Word>
Word lowered_word(Word w) noexcept {
    constexpr Word kByteOnes = static_cast<Word>(~Word{0}) / 0xff;
    constexpr Word kByteHighs = static_cast<Word>(kByteOnes << 7);
    const Word low7 = w & static_cast<Word>(~kByteHighs);
    const Word from_a = low7 + kByteOnes * (0x80 - 'A');
    const Word past_z = low7 + kByteOnes * (0x80 - 'Z' - 1);
    const Word capitals = from_a & static_cast<Word>(~past_z) & static_cast<Word>(~w) & kByteHighs;
    return w | static_cast<Word>(capitals >> 2);
}

// Lowers the words of `Word` bytes of p[0, n) (n at least one word), the end in one word that
// overlaps the one before (lowering twice changes nothing).
template <class Word>
void lower_words(char* p, std::size_t n) noexcept {
    const auto lower_at = [p](std::size_t at) {
        Word w;
        std::memcpy(&w, p + at, sizeof w);
        w = lowered_word(w);
        std::memcpy(p + at, &w, sizeof w);
    };
    std::size_t i = 0;
    for (; i + sizeof(Word) <= n; i += sizeof(Word)) lower_at(i);
    if (i < n) lower_at(n - sizeof(Word));
}

}  // namespace

void ascii_lower_in_place(std::string& s) noexcept {
    // Every field name of every message comes through here, so a word at a time.
    const std::size_t n = s.size();
    if (n >= 8) {
        lower_words<std::uint64_t>(s.data(), n);
    } else if (n >= 4) {
        lower_words<std::uint32_t>(s.data(), n);
    } else {
        for (char& c : s) c = ascii_lower(c);
    }
}

std::size_t uri_authority_end(std::string_view uri, std::size_t from) noexcept {
    std::size_t i = from;
    for (; i < uri.size(); ++i) {
        const char c = uri[i];
        if (c == '/' || c == '?' || c == '#') break;
    }
    return i;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) noexcept {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool icontains(std::string_view haystack, std::string_view needle) noexcept {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (iequals(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

std::optional<std::uint64_t> parse_plain_u64(std::string_view s, std::uint64_t max) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (d > max || v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool is_visible_header_value(std::string_view v) noexcept {
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

namespace {

constexpr bool built_value_byte_ok(unsigned char c) noexcept { return !((c < 0x20 && c != '\t') || c == 0x7F); }

}  // namespace

bool is_valid_built_header_value(std::string_view v) noexcept {
    // Built values go out with every proxied request: whole words of eight bytes with no control
    // byte at all pass at once; a word that may hold one (a tab, say) is looked at byte by byte.
    using namespace byte_words;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, v.data() + i, 8);
        if ((below_marks(w, 0x20) | equal_marks(w, 0x7f)) == 0) continue;
        for (std::size_t k = i; k < i + 8; ++k)
            if (!built_value_byte_ok(static_cast<unsigned char>(v[k]))) return false;
    }
    for (; i < v.size(); ++i)
        if (!built_value_byte_ok(static_cast<unsigned char>(v[i]))) return false;
    return true;
}

bool is_valid_utf8(std::string_view s) noexcept {
    while (!s.empty()) {
        char32_t cp;
        std::size_t n = decode_utf8(s, cp);
        if (!n) return false;
        s.remove_prefix(n);
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : texts[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

void append_number(std::string& out, std::uint64_t v, int base) {
    char digits[24];
    const auto done = std::to_chars(digits, digits + sizeof digits, v, base);
    out.append(digits, done.ptr);
}

std::string number_text(std::uint64_t v, int base) {
    std::string out;
    append_number(out, v, base);
    return out;
}

}  // namespace kirvo::core
