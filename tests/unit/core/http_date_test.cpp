#include "core/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace kirvo::core {
namespace {

constexpr std::time_t SAMPLE = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, FormatTable) {
    struct Case {
        std::time_t t;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
        {SAMPLE, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {HTTP_DATE_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Outside the expressible range the nearest end is written.
        {-1, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {HTTP_DATE_MAX + 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(format_http_date(c.t), c.text);
    }
    EXPECT_TRUE(http_date_representable(0));
    EXPECT_TRUE(http_date_representable(HTTP_DATE_MAX));
    EXPECT_FALSE(http_date_representable(-1));
    EXPECT_FALSE(http_date_representable(HTTP_DATE_MAX + 1));
}

// The C library's calendar is an independent check of ours over the whole range.
TEST(HttpDate, AgreesWithLibcAndRoundTrips) {
    for (std::time_t t = 0; t <= HTTP_DATE_MAX; t += 7919 * 1009 + 13) {
        std::tm tm{};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        char expected[64];
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        const std::string text = format_http_date(t);
        ASSERT_EQ(text, expected) << t;
        ASSERT_EQ(parse_http_date(text), t) << text;
    }
}

TEST(HttpDate, ThreeFormsParse) {
    const std::time_t now = 1704067200;  // 2024-01-01
    struct Case {
        const char* text;
        std::time_t t;
    };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", SAMPLE},
        {"Sunday, 06-Nov-94 08:49:37 GMT", SAMPLE},
        {"Sun Nov  6 08:49:37 1994", SAMPLE},
        {"Sun Nov 06 08:49:37 1994", SAMPLE},
        // Names in another letter case, surrounding white space, a day name that does not fit.
        {"sun, 06 nov 1994 08:49:37 gmt", SAMPLE},
        {"SUNDAY, 06-NOV-94 08:49:37 GMT", SAMPLE},
        {" \tSun, 06 Nov 1994 08:49:37 GMT \t", SAMPLE},
        {"Mon, 06 Nov 1994 08:49:37 GMT", SAMPLE},
        {"Friday, 06-Nov-94 08:49:37 GMT", SAMPLE},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu Jan  1 00:00:00 1970", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", HTTP_DATE_MAX},
        // A leap second counts as the next second.
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
        // Before 1970 is still a date.
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http_date(c.text, now), c.t);
    }
}

TEST(HttpDate, Rfc850TwoDigitYearIsAtMostFiftyYearsAhead) {
    const std::time_t now = 1704067200;  // Mon, 01 Jan 2024 00:00:00 GMT
    struct Case {
        const char* text;
        std::time_t t;
    };
    const std::vector<Case> cases = {
        {"Monday, 01-Jan-24 00:00:00 GMT", now},
        {"Sunday, 06-Nov-94 08:49:37 GMT", SAMPLE},
        {"Monday, 01-Jan-73 00:00:00 GMT", 3250454400},  // 2073
        {"Monday, 01-Jan-74 00:00:00 GMT", 3281990400},  // exactly 50 years ahead: 2074
        {"Tuesday, 01-Jan-74 00:00:01 GMT", 126230401},  // one second more: 1974
        {"Tuesday, 02-Jan-74 00:00:00 GMT", 126316800},  // 1974
        {"Wednesday, 01-Jan-75 00:00:00 GMT", 157766400},  // 1975
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // 2000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http_date(c.text, now), c.t);
    }
    // Late in a century the digits of the next one come first.
    const std::time_t late = 4070908800;  // 2099-01-01
    EXPECT_EQ(parse_http_date("Friday, 01-Jan-00 00:00:00 GMT", late), 4102444800);  // 2100
}

TEST(HttpDate, Rejects) {
    const std::vector<std::string> cases = {
        "",
        "   ",
        "garbage",
        "1994-11-06T08:49:37Z",
        "784111777",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 06 Nov 1994 08:49:37 +0000",
        "Sun, 06 Nov 1994 08:49:37 GMT x",
        "Sun, 06 Nov 1994 08:49:37GMT",
        "Sun,06 Nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 01994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:61 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT\r\nX: y",
        std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30),
        "Sun, 06 Nov 1994 08:49:37 GMT\xC2\xA0",
        // RFC 850 form: long day name, dashes and a two-digit year only.
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        // asctime: a one-digit day needs its leading blank, and nothing follows the year.
        "Sun Nov 6 08:49:37 1994",
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sunday Nov  6 08:49:37 1994",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(parse_http_date(c, 1704067200), std::nullopt);
    }
}

TEST(HttpDate, NowIsCachedPerThread) {
    const std::string_view a = http_date_now();
    ASSERT_EQ(a.size(), HTTP_DATE_LEN);
    const auto parsed = parse_http_date(a);
    ASSERT_TRUE(parsed.has_value()) << a;
    // The coarse clock may trail the precise one by a tick.
    EXPECT_LE(std::llabs(static_cast<long long>(*parsed - std::time(nullptr))), 2) << a;
    // Same storage on this thread, its own storage on another.
    EXPECT_EQ(http_date_now().data(), a.data());
    const char* other = nullptr;
    std::thread([&] { other = http_date_now().data(); }).join();
    EXPECT_NE(other, a.data());
}

}  // namespace
}  // namespace kirvo::core
