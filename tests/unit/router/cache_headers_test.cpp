#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/values.hpp"
#include "core/http_date.hpp"
#include "router/cache_headers.hpp"

using kirvo::config::Expires;
using kirvo::core::format_http_date;
using kirvo::core::HeaderMap;
using namespace kirvo::router;

namespace {

using Values = std::vector<std::string_view>;

constexpr std::time_t NOW = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

HeaderMap upstream() {
    return HeaderMap{{"Cache-Control", "private"}, {"cache-control", "max-age=5"}, {"Expires", "upstream-date"},
                     {"Pragma", "x"}, {"etag", "\"1\""}};
}

struct FakeRoute {
    bool cache_control = false;
    std::optional<Expires> expires;
};

}  // namespace

TEST(CacheHeaders, Table) {
    struct Case {
        std::string name;
        bool cache_control;
        std::optional<Expires> expires;
        Values cache_control_after;
        Values expires_after;
        Values pragma_after;
    };
    // For max, 315360000 seconds are 3650 days; the leap days of 2024, 2028 and 2032 make the date
    // fall on 11 instead of 14 November.
    const std::vector<Case> cases = {
        {"no-store wins over expires max", true, Expires::max(), {"no-store"}, {}, {"no-cache"}},
        {"no-store alone", true, std::nullopt, {"no-store"}, {}, {"no-cache"}},
        {"no expires", false, std::nullopt, {"private", "max-age=5"}, {"upstream-date"}, {"x"}},
        {"expires off", false, Expires::off(), {"private", "max-age=5"}, {"upstream-date"}, {"x"}},
        {"epoch", false, Expires::epoch(), {"no-cache"}, {"Thu, 01 Jan 1970 00:00:01 GMT"}, {"x"}},
        {"max", false, Expires::max(), {"max-age=315360000"}, {"Fri, 11 Nov 2033 22:13:20 GMT"}, {"x"}},
        {"one hour", false, Expires::duration(3600), {"max-age=3600"}, {"Tue, 14 Nov 2023 23:13:20 GMT"}, {"x"}},
        {"zero seconds", false, Expires::duration(0), {"max-age=0"}, {"Tue, 14 Nov 2023 22:13:20 GMT"}, {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap h = upstream();
        apply_cache_headers(c.cache_control, c.expires, h, NOW);
        EXPECT_EQ(h.get_all("cache-control"), c.cache_control_after);
        EXPECT_EQ(h.get_all("expires"), c.expires_after);
        EXPECT_EQ(h.get_all("pragma"), c.pragma_after);
        EXPECT_EQ(h.get_all("etag"), Values{"\"1\""});
    }
}

TEST(CacheHeaders, ClockBounds) {
    HeaderMap h;
    apply_cache_headers(false, Expires::duration(60), h, -5);  // before 1970 counts as 0
    // The clamp comes before the addition: 0 + 60 gives 00:01:00, while -5 + 60 would give
    // 00:00:55.
    EXPECT_EQ(h.get_all("expires"), Values{"Thu, 01 Jan 1970 00:01:00 GMT"});
    // Beyond the last expressible date: saturates there, also at the largest duration.
    for (std::uint64_t secs : {std::uint64_t{400000000000}, UINT64_MAX}) {
        SCOPED_TRACE(secs);
        HeaderMap big;
        apply_cache_headers(false, Expires::duration(secs), big, NOW);
        // Only the date saturates; max-age keeps the full number. The temporary string lives until
        // the comparison is over, as the view in Values requires.
        EXPECT_EQ(big.get_all("cache-control"), Values{"max-age=" + std::to_string(secs)});
        EXPECT_EQ(big.get_all("expires"), Values{"Fri, 31 Dec 9999 23:59:59 GMT"});
    }
}

TEST(CacheHeaders, RouteAndSystemClock) {
    FakeRoute route{false, Expires::duration(3600)};
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    HeaderMap h;
    apply_cache_headers(route, h);
    const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_NE(h.get("expires"), nullptr);
    const std::string& got = *h.get("expires");
    // The call may land in the second of either reading, so both dates pass.
    EXPECT_TRUE(got == format_http_date(before + 3600) || got == format_http_date(after + 3600)) << got;

    HeaderMap nostore{{"expires", "x"}};
    apply_cache_headers(FakeRoute{true, Expires::max()}, nostore);
    EXPECT_FALSE(nostore.contains("expires"));
    EXPECT_EQ(nostore.get_all("cache-control"), Values{"no-store"});
}
