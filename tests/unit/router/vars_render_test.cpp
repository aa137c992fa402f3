#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/utf8.hpp"
#include "router/vars.hpp"

using namespace kirvo::router;

TEST(VarsDecode, QueryComponents) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"%c3%a9", "\xC3\xA9"},
        {"%2B", "+"},       // an escaped plus stays a plus
        {"%", "%"},         // nothing follows
        {"%4", "%4"},       // one byte follows
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%x%41", "%x%41"},  // "%x%" is copied whole, so "41" is plain text
        {"%4g1", "%4g1"},
        {"%%41", "%%41"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%FFb", "a\xEF\xBF\xBD" "b"},
        {"%E2%82", "\xEF\xBF\xBD"},             // truncated sequence: one replacement
        {"%E2%82%AC", "\xE2\x82\xAC"},          // the euro sign
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte replaced
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%F0%9F%98", "\xEF\xBF\xBD"},
        {"raw\xC3\xA9", "raw\xC3\xA9"},         // unescaped UTF-8 passes
        {"raw\xE9", "raw\xEF\xBF\xBD"},          // unescaped Latin-1 does not
        {"%00", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decode_query_component(c.in), c.out);
    }
}

TEST(VarsRender, Templates) {
    const VarMap vars{
        {"scheme", "https"}, {"host", "h"}, {"request_uri", "/x?y=1"}, {"host_x", "HX"},
        {"\xC3\xA9t\xC3\xA9", "summer"}, {"a1", "A1"}, {"_", "under"}, {"x", "$host"},
    };
    struct Case {
        std::string tmpl;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"no references", "no references"},
        {"$scheme://$host$request_uri", "https://h/x?y=1"},
        {"${host}", "{host}"},
        {"cost: $", "cost: "},
        {"$", ""},
        {"$$host", "h"},             // the first "$" has an empty name
        {"$unknown-x", "-x"},
        {"$host_x", "HX"},           // the longest name, not "host"
        {"$host.$host", "h.h"},
        {"$a1b", ""},                // "a1b" is unknown
        {"$_", "under"},
        {"[$\xC3\xA9t\xC3\xA9]", "[summer]"},  // Unicode letters belong to the name
        {"$host\xC3\xA9", ""},                   // ... so "hosté" is unknown
        {"$host\xE2\x82\xAC", "h\xE2\x82\xAC"},  // the euro sign is no letter
        {"$host\xFF", "h\xFF"},                   // a stray byte ends the name and is copied
        {"$host\xD9\xA3", ""},                   // ARABIC-INDIC DIGIT THREE is a digit
        {"$host\xE2\x85\xA0", ""},               // ROMAN NUMERAL ONE is numeric
        {"$host\xC2\xB2", ""},                   // SUPERSCRIPT TWO is numeric (No)
        {"$host\xE2\x80\x83x", "h\xE2\x80\x83x"},  // EM SPACE ends it
        {"$x", "$host"},              // values are not expanded again
        {"a$", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(render_vars(c.tmpl, vars), c.out);
        VarTemplate compiled(c.tmpl);
        EXPECT_EQ(compiled.render(vars), c.out);
        EXPECT_EQ(compiled.source(), c.tmpl);
    }
    EXPECT_TRUE(VarTemplate("plain $ text").is_constant());
    EXPECT_FALSE(VarTemplate("a $host").is_constant());
}

TEST(VarsUtf8, LossyTextKeepsValidBytesAndReplacesTheRest) {
    // Runs of ASCII shorter and longer than a machine word, before, between and after
    // multi-byte characters and ill-formed bytes.
    const std::string long_ascii = "/srv/www/site/public/index.php";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {long_ascii, long_ascii},
        {long_ascii + "\xC3\xA9" + long_ascii, long_ascii + "\xC3\xA9" + long_ascii},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE4\xB8\xAD" + long_ascii, "\xE4\xB8\xAD" + long_ascii},
        {long_ascii + "\xFF", long_ascii + "\xEF\xBF\xBD"},
        {"12345678\x80" "12345678", "12345678\xEF\xBF\xBD" "12345678"},
        {"ab\xC3", "ab\xEF\xBF\xBD"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(utf8_lossy(in), out);
    }
}

TEST(VarsUtf8, AlphanumericClass) {
    struct Case {
        char32_t cp;
        bool alnum;
    };
    const std::vector<Case> cases = {
        {U'a', true},    {U'Z', true},    {U'7', true},    {U'_', false}, {U'-', false},
        {0xAA, true},    {0xB2, true},    {0xBF, false},   {0xE9, true},  {0xD7, false},
        {0x0345, true},  // COMBINING GREEK YPOGEGRAMMENI: Alphabetic, though a mark
        {0x0660, true},  {0x2160, true},  {0x24B6, true},  // CIRCLED LATIN CAPITAL A
        {0x20AC, false}, {0x3000, false}, {0x4E2D, true},  {0x1F600, false},
        {0x10FFFF, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.cp));
        EXPECT_EQ(is_unicode_alphanumeric(c.cp), c.alnum);
    }
}
