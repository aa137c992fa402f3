/*
 * Checks the pipeline's path and header helpers by calling them directly, without running a
 * request. Routes come from the router's own builder, so the modifier strings in the tables are
 * interpreted by the same code that reads a configuration. A path is first matched to a route,
 * then mapped through it, and the helpers for stripping and joining are also tested alone. The
 * X-Accel tests edit a header map in place and look at what is left in it.
 */
#include "pipeline/route_paths.hpp"
#include "pipeline/x_accel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/build.hpp"

namespace kirvo::pipeline {
namespace {

// Builds one route from a path, an optional modifier and the strip flag, using an otherwise
// default site. A failed build is a non-fatal failure and gives a default route, so the calling
// test runs on and later mismatches may only be its consequence.
router::Route route(std::string path, std::optional<std::string> modifier = std::nullopt, bool strip = false) {
    config::RouteConfig loc;
    loc.path = std::move(path);
    loc.modifier = std::move(modifier);
    loc.strip_prefix = strip;
    loc.root = "/srv";
    config::SiteConfig site;
    auto r = router::build_route(loc, site, {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(r).value() : router::Route{};
}

TEST(RoutePaths, FindRouteInSite) {
    // Order matters here, because the expected results are indexes. "/images/a.png" matches all
    // four routes and the exact one, 3, wins; "/images/b.png" falls to the regex, 2;
    // "/images/b.txt" falls to the longer of two prefixes, 1.
    const std::vector<router::Route> mixed = {route("/"), route("/images/"), route("\\.png$", "~"),
                                              route("/images/a.png", "=")};
    // This list and `plain` differ only in the "^~" modifier. Both routes match "/static/x.css",
    // and the modifier moves the winner from the regex at 1 to the prefix at 0.
    const std::vector<router::Route> priority = {route("/static/", "^~"), route("\\.css$", "~")};
    const std::vector<router::Route> plain = {route("/static/"), route("\\.css$", "~")};
    const std::vector<router::Route> twins = {route("/same/"), route("/same/", "^~")};
    const std::vector<router::Route> twins_plain = {route("/same/"), route("/same/")};
    // Without a "/" route a path can stay unmatched, which the -1 row needs.
    const std::vector<router::Route> no_root = {route("/api/"), route("\\.PNG$", "~*")};

    struct Case {
        const char* name;
        const std::vector<router::Route>* routes;
        const char* path;
        int expected;  // index, -1 for none
    };
    const std::vector<Case> cases = {
        {"exact beats all", &mixed, "/images/a.png", 3},
        {"regex beats plain prefix", &mixed, "/images/b.png", 2},
        {"longest prefix", &mixed, "/images/b.txt", 1},
        {"root prefix", &mixed, "/other", 0},
        {"root prefix matches the empty path", &mixed, "", 0},
        {"priority prefix beats regex", &priority, "/static/x.css", 0},
        {"regex beats prefix without priority", &plain, "/static/x.css", 1},
        {"equal length: the later with priority", &twins, "/same/x", 1},
        {"equal length: the first without", &twins_plain, "/same/x", 0},
        {"case-insensitive regex", &no_root, "/x/A.png", 1},
        {"nothing matches", &no_root, "/other", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const router::Route* r = find_route_in_site(*c.routes, c.path);
        // Results are compared by address: the function must return a pointer into the caller's
        // vector, not to a copy, so the pointer is good only as long as that vector.
        if (c.expected < 0)
            EXPECT_EQ(r, nullptr);
        else
            EXPECT_EQ(r, &(*c.routes)[static_cast<std::size_t>(c.expected)]);
    }
}

// Stripping removes plain text and does not look for a segment boundary: "/apple" without "/app"
// is "le". A path that is used up becomes "/", while the prefixes "/" and "" change nothing.
TEST(RoutePaths, StripAndJoin) {
    struct Strip {
        const char* path;
        const char* prefix;
        const char* expected;
    };
    for (const Strip& c : std::vector<Strip>{{"/app", "/app", "/"},
                                             {"/app", "/", "/app"},
                                             {"/app", "", "/app"},
                                             {"/apple", "/app", "le"},
                                             {"/app/x", "/app/", "x"},
                                             {"/a", "/app", "/a"},
                                             {"/other", "/app", "/other"}}) {
        SCOPED_TRACE(std::string(c.path) + " " + c.prefix);
        EXPECT_EQ(strip_path_prefix(c.path, c.prefix), c.expected);
    }
    // A join leaves one slash at the seam however many meet there, as "/api//" and "x/" give
    // "/api/x/". An empty path adds no slash to the base.
    struct Join {
        const char* base;
        const char* path;
        const char* expected;
    };
    for (const Join& c : std::vector<Join>{{"/", "/", "/"},
                                           {"/api/", "/items/x", "/api/items/x"},
                                           {"", "x", "/x"},
                                           {"/api", "", "/api"},
                                           {"//", "//x", "/x"},
                                           {"/api//", "x/", "/api/x/"}}) {
        SCOPED_TRACE(std::string(c.base) + " " + c.path);
        EXPECT_EQ(join_uri_paths(c.base, c.path), c.expected);
    }
}

// The second result names the prefix that was taken off and is empty when nothing was. A regex
// route keeps the path even with the strip flag set.
TEST(RoutePaths, MapRoutePath) {
    struct Case {
        router::Route r;
        const char* path;
        std::string mapped;
        std::optional<std::string> prefix;
    };
    const std::vector<Case> cases = {
        {route("/app/", std::nullopt, true), "/app/x/y", "x/y", "/app/"},
        {route("/app", "^~", true), "/app", "/", "/app"},
        {route("/app", "=", true), "/app", "/", "/app"},
        {route("/app/", std::nullopt, false), "/app/x", "/app/x", std::nullopt},
        {route("^/app", "~", true), "/app/x", "/app/x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto [mapped, prefix] = map_route_path(c.path, c.r);
        EXPECT_EQ(mapped, c.mapped);
        EXPECT_EQ(prefix, c.prefix);
    }
}

// Taking a header removes all its occurrences but returns the first value. A value with a control
// byte is removed too, yet reported like an absent header.
TEST(XAccel, TakeHeaderValue) {
    core::HeaderMap h{{"x-a", "one"}, {"x-a", "two"}, {"x-b", "bad\x01"}};
    EXPECT_EQ(take_header_value(h, "x-a"), "one");
    EXPECT_FALSE(h.contains("x-a"));
    EXPECT_EQ(take_header_value(h, "x-b"), std::nullopt);
    EXPECT_FALSE(h.contains("x-b"));
    EXPECT_EQ(take_header_value(h, "x-c"), std::nullopt);
}

TEST(XAccel, Expires) {
    const std::time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    // An empty optional means that the header must keep the value it had before the call, "public"
    // or "old".
    struct Case {
        const char* value;
        std::optional<std::string> cache_control;
        std::optional<std::string> expires;
    };
    // The number must fill the whole value and fit a signed 64-bit integer. The 14-digit row keeps
    // its full max-age while its date stops at the end of the year 9999; one past the largest
    // integer counts as no number and changes nothing.
    const std::vector<Case> cases = {
        {"60", "max-age=60", "Tue, 14 Nov 2023 22:14:20 GMT"},
        {"+60", "max-age=60", "Tue, 14 Nov 2023 22:14:20 GMT"},
        {"0", "no-cache", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"-5", "no-cache", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"OFF", "no-store", std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" 60", std::nullopt, std::nullopt},
        {"60\x01", std::nullopt, std::nullopt},
        {"99999999999999", "max-age=99999999999999", "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"-9223372036854775808", "no-cache", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"9223372036854775808", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        core::HeaderMap h{{"X-Accel-Expires", c.value},     {"X-Accel-Buffering", "no"},
                          {"X-Accel-Charset", "utf-8"},     {"X-Accel-Limit-Rate", "100"},
                          {"Cache-Control", "public"},      {"Expires", "old"}};
        apply_x_accel_headers(h, now);
        // The four X-Accel headers go even when the expiry value is unusable.
        EXPECT_FALSE(h.contains("x-accel-expires"));
        EXPECT_FALSE(h.contains("x-accel-buffering"));
        EXPECT_FALSE(h.contains("x-accel-charset"));
        EXPECT_FALSE(h.contains("x-accel-limit-rate"));
        EXPECT_EQ(*h.get("cache-control"), c.cache_control.value_or("public"));
        EXPECT_EQ(*h.get("expires"), c.expires.value_or("old"));
        // Reading one value would not show a second header added beside the old one, so the count
        // proves a replacement.
        EXPECT_EQ(h.get_all("cache-control").size(), 1u);
    }
}

}  // namespace
}  // namespace kirvo::pipeline
