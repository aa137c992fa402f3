/*
 * Checks the text helpers: white space in Unicode and ASCII, letter case, plain numbers, header
 * values, UTF-8 and joining. Most tests run a table of inputs and expected results, tracing the
 * input so that a failing row can be found. For two helpers that read several bytes at a time, a
 * shared sweep compares the result with a rule applied to one byte after another. Non-ASCII text
 * is spelled as UTF-8 bytes, so the expected values do not depend on how the source is encoded.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kirvo::core {
namespace {

// U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator, U+0085 next line,
// U+2009 thin space, U+200B zero-width space (not white space), U+00E9 e acute.
constexpr std::string_view NBSP = "\xC2\xA0";
constexpr std::string_view IDEO = "\xE3\x80\x80";
constexpr std::string_view LSEP = "\xE2\x80\xA8";
constexpr std::string_view NEL = "\xC2\x85";
constexpr std::string_view THIN = "\xE2\x80\x89";
// Shares its first two bytes, E2 80, with LSEP and THIN, so the third byte alone tells it from
// white space.
constexpr std::string_view ZWSP = "\xE2\x80\x8B";
constexpr std::string_view E_ACUTE = "\xC3\xA9";

// Returns a string of its own, so the parts need to live no longer than the call.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

TEST(UnicodeSpace, Trim) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Space is matched as whole characters at the two ends, and a space inside, as in "a b",
    // stays. The row with x between C2 and A0 holds the two halves of a no-break space, and
    // neither half counts alone.
    const std::vector<Case> cases = {
        {"", ""},
        {" \t\r\n\v\fx \t", "x"},
        {cat({NBSP, "x", NBSP}), "x"},
        {cat({IDEO, IDEO, "a b", LSEP}), "a b"},
        {cat({NEL, THIN, "x", THIN, NEL}), "x"},
        {cat({NBSP, IDEO, LSEP, " "}), ""},
        // Zero-width space is not white space; neither is a stray byte.
        {cat({ZWSP, "x", ZWSP}), cat({ZWSP, "x", ZWSP})},
        {"\xC2x\xA0", "\xC2x\xA0"},
        // A character that merely ends in a space-like byte is kept.
        {cat({"x", E_ACUTE}), cat({"x", E_ACUTE})},
        // Visible ASCII at one end only: the other end is still trimmed.
        {"example.com", "example.com"},
        {cat({"example.com", NBSP}), "example.com"},
        {cat({IDEO, "example.com"}), "example.com"},
        {"a \t", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode(c.in), c.out);
    }
}

TEST(UnicodeSpace, Split) {
    struct Case {
        std::string in;
        // These views must point at literals or the constants above; a view of a cat() result
        // would dangle once the table is built.
        std::vector<std::string_view> out;
    };
    // A run of white space separates once and the ends yield no empty piece, so blank text gives
    // an empty list.
    const std::vector<Case> cases = {
        {"", {}},
        {cat({NBSP, IDEO}), {}},
        {"a b", {"a", "b"}},
        {cat({" a", NBSP, "b", IDEO, IDEO, "c", LSEP, "d\t"}), {"a", "b", "c", "d"}},
        {cat({E_ACUTE, " ", ZWSP}), {E_ACUTE, ZWSP}},
        {cat({"x", NEL, "y"}), {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(split_unicode_ws(c.in), c.out);
    }
}

TEST(UnicodeSpace, Contains) {
    EXPECT_TRUE(contains_unicode_space(cat({"a", IDEO, "b"})));
    EXPECT_TRUE(contains_unicode_space("a\tb"));
    EXPECT_FALSE(contains_unicode_space(cat({"a", ZWSP, E_ACUTE})));
    EXPECT_FALSE(contains_unicode_space(""));
}

TEST(AsciiText, TrimAsciiLeavesUnicodeSpace) {
    EXPECT_EQ(trim_ascii(" \t x \r\n"), "x");
    // The no-break space in front stays, where trim_unicode would remove it.
    EXPECT_EQ(trim_ascii(cat({NBSP, "x"})), cat({NBSP, "x"}));
}

// Texts of 1 to 24 bytes (three words) of each fill, with one byte set at every place to every
// value: the checks that read several bytes at a time must give each the verdict of the rule for
// one byte. `agrees(text)` says whether a text got it; the first that did not is reported.
template <class Agrees>
void expect_every_byte_at_every_place(std::initializer_list<char> fills, Agrees agrees) {
    // Each fill gives 300 places (1 + 2 + ... + 24) times 256 values, or 76,800 texts. A broken
    // helper could fail thousands of them, so failures are counted and the total is checked at the
    // end.
    int wrong = 0;
    for (std::size_t len = 1; len <= 24; ++len)
        for (std::size_t at = 0; at < len; ++at)
            for (int b = 0; b < 256; ++b)
                for (const char fill : fills) {
                    std::string text(len, fill);
                    text[at] = static_cast<char>(b);
                    // The order matters: the counter moves just for a text that failed, and its
                    // old value is 0 for the first one alone.
                    if (!agrees(text) && wrong++ == 0)
                        ADD_FAILURE() << "length " << len << " place " << at << " byte " << b << " fill " << int(fill);
                }
    EXPECT_EQ(wrong, 0);
}

// Names are lowered several bytes at a time.
TEST(AsciiText, LoweringInPlaceTurnsEveryCapitalAndNothingElse) {
    // The fills surround the changing byte with a capital, a small letter and a non-ASCII byte.
    // 0xD0 is "P" with the top bit set, which a check that ignores that bit would take for a
    // capital.
    expect_every_byte_at_every_place({'Q', 'q', '\xd0'}, [](std::string text) {
        std::string expected = text;
        for (char& c : expected) c = ascii_lower(c);
        ascii_lower_in_place(text);
        return text == expected;
    });
}

TEST(AsciiText, CaseHelpers) {
    EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(iequals("abc", "abd"));
    EXPECT_FALSE(iequals("abc", "ab"));
    // Only ASCII letters fold.
    EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));
    // C3 89 is a capital E acute in UTF-8; its bytes must come through unchanged.
    EXPECT_EQ(to_ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(to_ascii_upper("aBc-1"), "ABC-1");
    EXPECT_TRUE(istarts_with("Bearer xyz", "bearer "));
    EXPECT_FALSE(istarts_with("Be", "bearer"));
    EXPECT_TRUE(iends_with("index.PHP", ".php"));
    EXPECT_TRUE(icontains("Proxy Connect TIMEOUT", "timeout"));
    EXPECT_FALSE(icontains("time out", "timeout"));
    // An empty search text is found in any text.
    EXPECT_TRUE(icontains("x", ""));
}

TEST(PlainNumber, Widths) {
    struct Case {
        std::string in;
        std::optional<std::uint64_t> u64, u32, u16;
    };
    const auto none = std::nullopt;
    // One leading plus and leading zeros are accepted; blanks, a minus sign and other digit forms
    // are not. A value too large for the width gives none instead of wrapping: "65536" is none as
    // 16 bits, not 0.
    const std::vector<Case> cases = {
        {"0", 0, 0, 0},
        {"+7", 7, 7, 7},
        {"007", 7, 7, 7},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, 65536, none},
        {"4294967295", 4294967295u, 4294967295u, none},
        {"4294967296", 4294967296u, none, none},
        {"18446744073709551615", 18446744073709551615u, none, none},
        {"18446744073709551616", none, none, none},
        {"99999999999999999999999", none, none, none},
        {"", none, none, none},
        {"+", none, none, none},
        {"++7", none, none, none},
        {"-1", none, none, none},
        {" 1", none, none, none},
        {"1 ", none, none, none},
        {"0x10", none, none, none},
        {"1_000", none, none, none},
        {"\xEF\xBC\x91", none, none, none},  // full-width digit one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_plain_u64(c.in), c.u64);
        EXPECT_EQ(parse_plain_u32(c.in), c.u32);
        EXPECT_EQ(parse_plain_u16(c.in), c.u16);
    }
}

// The limit itself is allowed. Limits below 9 matter because a check that subtracts the digit from
// the limit would wrap around for 7 against 5 and let the number through.
TEST(PlainNumber, SmallLimit) {
    EXPECT_EQ(parse_plain_u64("5", 5), 5u);
    EXPECT_EQ(parse_plain_u64("7", 5), std::nullopt);
    EXPECT_EQ(parse_plain_u64("9", 0), std::nullopt);
    EXPECT_EQ(parse_plain_u64("0", 0), 0u);
    EXPECT_EQ(parse_plain_u64("100", 100), 100u);
    EXPECT_EQ(parse_plain_u64("101", 100), std::nullopt);
}

TEST(NumberText, DecimalAndHexAppendToWhatIsThere) {
    struct Case {
        std::uint64_t v;
        int base;
        std::string text;
    };
    // Hex comes out in small letters without a prefix. UINT64_MAX gives the longest text in each
    // base, 20 digits in decimal and 16 in hex.
    const std::vector<Case> cases = {
        {0, 10, "0"},
        {9, 10, "9"},
        {10, 10, "10"},
        {612, 10, "612"},
        {UINT64_MAX, 10, "18446744073709551615"},
        {0, 16, "0"},
        {255, 16, "ff"},
        {0xABCDEF, 16, "abcdef"},
        {UINT64_MAX, 16, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(number_text(c.v, c.base), c.text);
        // Text already there shows that the number is added after it and does not replace it.
        std::string out = "n=";
        append_number(out, c.v, c.base);
        EXPECT_EQ(out, "n=" + c.text);
    }
}

TEST(HeaderValueText, VisibleAndBuilt) {
    struct Case {
        std::string in;
        bool visible, built;
    };
    // The two checks differ on bytes from 0x80 up, which a built value may hold and a visible one
    // may not. Both accept a tab. The value with a zero byte needs its length given, or the string
    // would end at "a".
    const std::vector<Case> cases = {
        {"", true, true},
        {"text/html; charset=utf-8", true, true},
        {"a\tb", true, true},
        {"caf\xC3\xA9", false, true},
        {std::string("a\0b", 3), false, false},
        {"a\rb", false, false},
        {"a\x7F", false, false},
        {"a\x1F", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_visible_header_value(c.in), c.visible);
        EXPECT_EQ(is_valid_built_header_value(c.in), c.built);
    }
}

// Built values are checked several bytes at a time (beside tabs as well, which are allowed).
TEST(HeaderValueText, BuiltValuesEveryByteAtEveryPlace) {
    expect_every_byte_at_every_place({'v', '\t', '\xe2'}, [](const std::string& value) {
        bool ok = true;
        for (const char ch : value) {
            // Without this cast a byte such as 0xE2 would be negative where char is signed, and
            // would wrongly count as below 0x20.
            const auto c = static_cast<unsigned char>(ch);
            if ((c < 0x20 && c != '\t') || c == 0x7f) ok = false;
        }
        return is_valid_built_header_value(value) == ok;
    });
}

TEST(Utf8, Validity) {
    struct Case {
        std::string in;
        bool valid;
    };
    // The rows sit on the borders of what is valid. C0 AF and E0 80 AF both spell "/" (0x2F) in
    // more bytes than it needs, and ED A0 80 decodes to U+D800, the first surrogate. F4 8F BF BF
    // is the last code point, and F4 90 80 80 would be the next, 0x110000.
    const std::vector<Case> cases = {
        {"", true},
        {"plain", true},
        {"caf\xC3\xA9 \xE3\x80\x80 \xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xC3", false},              // truncated
        {"\x80", false},              // lone continuation
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    }
}

TEST(Join, Separators) {
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    // An empty item keeps its place, which shows as two separators in a row.
    EXPECT_EQ(join({"a", "", "c"}, ","), "a,,c");
}

}  // namespace
}  // namespace kirvo::core
