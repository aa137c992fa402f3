// Value parsers shared by every directive walker.

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/values.hpp"

namespace kirvo::config {
namespace {

// Plays two parts in the tables below: the largest number that can be written out in full, and the
// value to which a product of number and unit is capped when it does not fit.
constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

// The result has three states. A word outside both lists gives std::nullopt rather than false, so
// a caller can tell an unknown word from a clear "off".
TEST(ParseBoolValue, Words) {
    struct Case {
        std::string_view in;
        std::optional<bool> out;
    };
    // Case is ignored and outer white space is trimmed, including the no-break space U+00A0, which
    // takes two bytes in UTF-8. A blank inside the word is kept, so "o n" matches nothing.
    const Case cases[] = {
        {"1", true}, {"on", true}, {"yes", true}, {"true", true}, {" On ", true}, {"TRUE", true},
        {"0", false}, {"no", false}, {"off", false}, {"False", false}, {"\u00a0off\t", false},
        {"enabled", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt}, {"o n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_bool_value(c.in), c.out);
    }
}

// Units are powers of 1024 in either case, with an optional "b" after the letter: "4k" is 4 * 1024
// = 4096 and "10 MB" is 10 * 1048576 = 10485760.
TEST(ParseSizeValue, UnitsAndLimits) {
    struct Case {
        std::string_view in;
        std::optional<std::uint64_t> out;
    };
    // Two kinds of overflow end differently. Digits that do not fit 64 bits are refused, as in
    // 18446744073709551616, while a number that fits but overflows when multiplied is capped:
    // 20000000000000 * 1073741824 is about 2.1e22, so it gives kU64Max. Blanks may stand between
    // number and unit but not within the unit.
    const Case cases[] = {
        {"512", 512},
        {"4k", 4096},
        {"4KB", 4096},
        {"10m", 10485760},
        {"10 MB", 10485760},
        {"10Mb", 10485760},
        {"2g", 2147483648ULL},
        {"1gb", 1073741824},
        {" 7 ", 7},
        {"+5", std::nullopt},  // the number is the leading run of digits; "+" starts none
        {"20000000000000g", kU64Max},
        {"18446744073709551615", kU64Max},
        {"18446744073709551616", std::nullopt},
        {"k", std::nullopt},
        {"", std::nullopt},
        {"1.5m", std::nullopt},
        {"-1", std::nullopt},
        {"10t", std::nullopt},
        {"10 k b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_size_value(c.in), c.out);
    }
}

TEST(ParseTimeValue, UnitsAndMilliseconds) {
    struct Case {
        std::string_view in;
        std::optional<std::uint64_t> out;
    };
    // Results are whole seconds: "2h" is 2 * 3600 = 7200 and "30d" is 30 * 86400 = 2592000.
    // Milliseconds are divided by 1000 and rounded down, so "1500ms" is 1, but a non-zero time
    // never falls below 1. A product too large for 64 bits is capped, as with sizes.
    const Case cases[] = {
        {"90", 90},
        {"90s", 90},
        {"2m", 120},
        {"2h", 7200},
        {"30d", 2592000},
        {"5 S", 5},
        {"1500ms", 1},
        {"2000ms", 2},
        // A short but non-zero time in a whole-seconds field is one second, not none.
        {"1ms", 1},
        {"999ms", 1},
        {"0ms", 0},
        {"0", 0},
        {"1w", std::nullopt},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"-3s", std::nullopt},
        {"1.5s", std::nullopt},
        {"300000000000000000d", kU64Max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_time_value(c.in), c.out);
    }
}

// A missing argument and an unusable one both give std::nullopt. "0" is a real duration of zero
// seconds and stays distinct from "off".
TEST(ParseExpires, WordsAndDurations) {
    struct Case {
        std::optional<std::string_view> in;
        std::optional<Expires> out;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"off", Expires::off()},
        {"MAX", Expires::max()},
        {"Epoch", Expires::epoch()},
        {"30d", Expires::duration(2592000)},
        {"0", Expires::duration(0)},
        {"-1", std::nullopt},
        {" max", std::nullopt},  // the words are not trimmed (and " max" is no time either)
        {"never", std::nullopt},
    };
    for (const auto& c : cases) {
        // A string_view is needed for the trace, so the row without an input gets a placeholder.
        SCOPED_TRACE(c.in.value_or("<none>"));
        EXPECT_EQ(parse_expires(c.in), c.out);
    }
}

// The match covers the whole text and ignores case but does not trim, so a leading blank makes it
// false. A missing value is false as well.
TEST(ParseCacheControl, OnlyNoStore) {
    EXPECT_TRUE(parse_cache_control("no-store"));
    EXPECT_TRUE(parse_cache_control("NO-Store"));
    EXPECT_FALSE(parse_cache_control(" no-store"));
    EXPECT_FALSE(parse_cache_control("no-cache"));
    EXPECT_FALSE(parse_cache_control(std::nullopt));
}

TEST(ParseEnvValue, Forms) {
    ::setenv("KIRVO_TEST_ENV_SET", "from-env", 1);
    ::unsetenv("KIRVO_TEST_ENV_UNSET");
    ::setenv("KIRVO_TEST_ENV_BAD", "\xff\xfe", 1);
    using P = std::pair<std::string, std::string>;
    // An empty argument list has no name to return and so gives std::nullopt; every other row
    // yields a pair, even when its name or value is empty.
    struct Case {
        std::vector<std::string> args;
        std::optional<P> out;
    };
    // A single argument is split at its first "=", so "A=b=c" gives "A" and "b=c". Without "=",
    // the value comes from the process environment, and a variable that is unset or not valid
    // UTF-8 gives an empty value. With two or more arguments the first is the name as it stands,
    // even if it contains "=", and the rest are joined by single blanks.
    const Case cases[] = {
        {{}, std::nullopt},
        {{"A=b=c"}, P{"A", "b=c"}},
        {{"=v"}, P{"", "v"}},
        {{"N="}, P{"N", ""}},
        {{"KIRVO_TEST_ENV_SET"}, P{"KIRVO_TEST_ENV_SET", "from-env"}},
        {{"KIRVO_TEST_ENV_UNSET"}, P{"KIRVO_TEST_ENV_UNSET", ""}},
        {{"KIRVO_TEST_ENV_BAD"}, P{"KIRVO_TEST_ENV_BAD", ""}},
        {{"NAME", "two", "words"}, P{"NAME", "two words"}},
        {{"A=b", "c"}, P{"A=b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
        EXPECT_EQ(parse_env_value(c.args), c.out);
    }
    ::unsetenv("KIRVO_TEST_ENV_SET");
    ::unsetenv("KIRVO_TEST_ENV_BAD");
}

TEST(ValidatePort, PlainU16) {
    // The range is 0 to 65535, with a leading plus sign and leading zeros accepted. Blanks are not
    // trimmed, which is why " 80" is in the list below.
    for (std::string_view ok : {"0", "80", "+80", "65535", "00080"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(validate_port(ok).ok());
    }
    for (std::string_view bad : {"65536", "+", "", "-1", "80a", " 80", "http"}) {
        SCOPED_TRACE(bad);
        auto r = validate_port(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        // The rejected text is repeated unchanged, so for an empty input the message ends in the
        // blank after "port".
        EXPECT_EQ(r.error().text(), "invalid listen port " + std::string(bad));
    }
}

TEST(NormalizeListenAddress, Forms) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"8080", "0.0.0.0:8080"},
        {" 8080 ", "0.0.0.0:8080"},
        {"*:443", "0.0.0.0:443"},
        {"*:", "0.0.0.0:"},
        {"", "0.0.0.0:"},
        {"[::]:443", "[::]:443"},
        {"localhost:80", "localhost:80"},
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"*", "*"},
        {"+80", "+80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_listen_address(c.in), c.out);
    }
}

TEST(ParseClientBodyInFileOnly, Modes) {
    using M = ClientBodyInFileOnly;
    struct Case {
        std::string_view in;
        std::optional<M> out;
    };
    // The true words of parse_bool_value all mean On, but its false words are not all taken: only
    // "off" gives Off, while "0", "no" and "false" give std::nullopt.
    const Case cases[] = {
        {"off", M::Off}, {" OFF ", M::Off}, {"on", M::On}, {"1", M::On}, {"yes", M::On}, {"True", M::On},
        {"clean", M::Clean}, {"0", std::nullopt}, {"no", std::nullopt}, {"false", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_client_body_in_file_only(c.in), c.out);
    }
}

TEST(ParseLimitReq, ArgumentForms) {
    struct Case {
        std::vector<std::string> args;
        std::optional<LimitReqConfig> out;
    };
    // Arguments may come in any order. The first bare word names the zone and a second one is
    // ignored, but a "zone=" argument replaces a bare word, so "first" then "zone=later" gives
    // "later". The prefix is case-sensitive, which makes "Zone=x" a bare word, whereas "NODELAY"
    // is recognised. A bad burst number or the lack of a zone rejects the whole directive; an
    // empty "zone=" does not.
    const Case cases[] = {
        {{"zone=one", "burst=5", "nodelay"}, LimitReqConfig{"one", 5, true}},
        {{"one"}, LimitReqConfig{"one", 0, false}},
        {{"burst=3", "one"}, LimitReqConfig{"one", 3, false}},
        {{"zone=one", "burst=x"}, std::nullopt},
        {{"zone=one", "burst="}, std::nullopt},
        {{"zone=one", "burst=+2"}, LimitReqConfig{"one", 2, false}},
        {{"zone=", "NODELAY"}, LimitReqConfig{"", 0, true}},
        {{"first", "second"}, LimitReqConfig{"first", 0, false}},
        {{"first", "zone=later"}, LimitReqConfig{"later", 0, false}},
        {{"Zone=x"}, LimitReqConfig{"Zone=x", 0, false}},
        {{"burst=1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
        EXPECT_EQ(parse_limit_req(c.args), c.out);
    }
}

TEST(ParseLimitConn, ArgumentForms) {
    struct Case {
        std::vector<std::string> args;
        std::optional<LimitConnConfig> out;
    };
    // Position matters here: zone first, with or without "zone=", then a number that is not
    // negative. Further arguments are ignored, while a missing or unreadable number gives
    // std::nullopt.
    const Case cases[] = {
        {{"addr", "10"}, LimitConnConfig{"addr", 10}},
        {{"zone=addr", "10"}, LimitConnConfig{"addr", 10}},
        {{"zone=addr", "10", "extra"}, LimitConnConfig{"addr", 10}},
        {{"addr"}, std::nullopt},
        {{"addr", "ten"}, std::nullopt},
        {{"addr", "-1"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
        EXPECT_EQ(parse_limit_conn(c.args), c.out);
    }
}

}  // namespace
}  // namespace kirvo::config
