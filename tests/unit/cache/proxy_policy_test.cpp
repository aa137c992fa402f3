/*
 * Covers the decisions a caching proxy makes around a stored response: whether a request or a
 * response may be cached, when a stale entry may be served, how an entry becomes a response again,
 * and which limits follow from the configuration. The functions under test get all they need as
 * arguments, the current time included, so tables of inputs and wanted results are enough and no
 * server or clock is involved. Many rows differ from a neighbour in one detail, which is the rule
 * they protect.
 */
#include <gtest/gtest.h>

#include "cache/proxy_policy.hpp"

using namespace kirvo;
using namespace kirvo::cache;

namespace {

TEST(ProxyCachePolicy, CacheableRequests) {
    struct Case {
        std::string method;
        core::HeaderMap headers;
        bool want;
    };
    // Method names are matched exactly, so "get" is refused. For cookie and authorization the
    // presence of the header decides, whatever the case of its name and even with an empty value.
    const Case cases[] = {
        {"GET", {}, true},
        {"HEAD", {{"accept", "*/*"}}, true},
        {"GET", {{"Cookie", "a=1"}}, false},
        {"HEAD", {{"authorization", ""}}, false},
        {"POST", {}, false},
        {"OPTIONS", {}, false},
        {"get", {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_cacheable_request(c.method, c.headers), c.want) << c.method;
}

TEST(ProxyCachePolicy, CacheableResponses) {
    struct Case {
        const char* what;
        core::HeaderMap headers;
        bool want;
    };
    // Each Cache-Control value counts, not just the first, and directives match in any case. A
    // value with a control byte refuses caching even though it starts with a harmless max-age.
    // Vary refuses by being there, even when empty.
    const Case cases[] = {
        {"plain", {{"content-type", "text/plain"}}, true},
        {"public max-age", {{"cache-control", "public, max-age=60"}}, true},
        {"PRIVATE in capitals", {{"cache-control", "PRIVATE"}}, false},
        {"no-cache", {{"cache-control", "max-age=0, no-cache"}}, false},
        {"no-store in the second value", {{"cache-control", "public"}, {"cache-control", "no-store"}}, false},
        {"value that is not text", {{"cache-control", "max-age=60\x01"}}, false},
        {"set-cookie", {{"Set-Cookie", "a=1"}}, false},
        {"any vary", {{"vary", ""}}, false},
        {"vary accept-encoding", {{"vary", "accept-encoding"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_cacheable_response(c.headers), c.want) << c.what;
}

TEST(ProxyCachePolicy, StaleUse) {
    struct Case {
        std::vector<std::string> tokens;
        std::uint16_t status;
        std::optional<core::KirvoError> error;
        bool want;
    };
    const auto refused = core::KirvoError::io(core::IoError::from_errno(ECONNREFUSED));
    const auto timed_out = core::KirvoError::io(core::IoError::timed_out("upstream connect timeout"));
    // Its text speaks of a timeout but its kind is a configuration error: the kind must decide,
    // not the words.
    const auto said_timed_out = core::KirvoError::config("request timed out");
    // Tokens match in any case but are not trimmed, and "off" overrides the others in the list.
    // "error" needs an actual error, so a plain 502 answer is matched by http_502 and not by it.
    // Only certain statuses have a token: http_501 and http_200 do nothing even when the status is
    // the same.
    const Case cases[] = {
        {{}, 0, refused, false},
        {{"error"}, 0, refused, true},
        {{"ERROR"}, 0, refused, true},
        {{" error"}, 0, refused, false},
        {{"error", "off"}, 0, refused, false},
        {{"timeout"}, 0, timed_out, true},
        {{"timeout"}, 0, said_timed_out, false},
        {{"timeout"}, 0, refused, false},
        {{"error"}, 502, std::nullopt, false},
        {{"http_502"}, 502, std::nullopt, true},
        {{"HTTP_502"}, 502, std::nullopt, true},
        {{"http_502"}, 503, std::nullopt, false},
        {{"http_501"}, 501, std::nullopt, false},
        {{"http_404", "http_403"}, 403, std::nullopt, true},
        {{"http_200"}, 200, std::nullopt, false},
        {{"updating"}, 0, refused, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxy_use_stale(c.tokens, c.status, c.error), c.want)
            << ::testing::PrintToString(c.tokens) << " " << c.status;
}

TEST(ProxyCachePolicy, StaleWindow) {
    struct Case {
        bool expired;
        std::optional<std::uint64_t> stale_until;
        std::uint64_t now;
        bool want;
    };
    // The end of the window is exclusive: with stale_until 1060 an entry is usable at 1059 and not
    // at 1060. No stale_until means no end, while 0 is a real end that has already passed.
    const Case cases[] = {
        {false, 1060, 5000, true},
        {true, std::nullopt, 5000, true},
        {true, 1060, 1059, true},
        {true, 1060, 1060, false},
        {true, 0, 0, false},
    };
    for (const Case& c : cases) {
        CachedResponse e;
        e.expired = c.expired;
        // Fixed at 1000 for every row, so the first row, fresh at 5000, shows that the expired
        // flag decides and not this time.
        e.metadata.expires_at = 1000;
        e.metadata.stale_until = c.stale_until;
        EXPECT_EQ(stale_entry_valid(e, c.now), c.want) << c.now;
    }
}

TEST(ProxyCachePolicy, ResponseFromCache) {
    CachedResponse e;
    // Below 100 and so not a usable status; the response falls back to 200.
    e.metadata.status = 42;
    // A later value replaces an earlier one under the same name in any case, so x-a ends as 2.
    // Names that are empty or hold a space are dropped, and so are values with a newline or 0x7f;
    // a tab and bytes above 0x7f are allowed.
    e.metadata.headers = {{"X-A", "1"},        {"x-a", "2"},          {"bad name", "v"}, {"x-ctl", "a\nb"},
                          {"x-del", "a\x7f"}, {"x-tab", "a\tb\xc3\xa9"}, {"", "v"}};
    e.body = std::make_shared<const core::FileHandle>(-1, std::string("hello"));
    e.body_size = 5;
    const core::Response r = response_from_cache(e);
    EXPECT_EQ(r.status, 200);
    const core::HeaderMap want{{"x-a", "2"}, {"x-tab", "a\tb\xc3\xa9"}};
    EXPECT_EQ(r.headers, want);
    ASSERT_NE(r.body.file(), nullptr);
    // The response must refer to the very same file handle as the entry, not to a copy.
    EXPECT_EQ(r.body.file()->file, e.body);
    EXPECT_EQ(r.body.file()->length, 5u);
    // 100 and 999 are the ends of the accepted range; 1000 below is the first value past it.
    for (std::uint16_t s : {100, 304, 999}) {
        e.metadata.status = s;
        EXPECT_EQ(response_from_cache(e).status, s);
    }
    e.metadata.status = 1000;
    EXPECT_EQ(response_from_cache(e).status, 200);
}

TEST(ProxyCachePolicy, BypassPrefixes) {
    // Entries are plain prefixes: "/admin" also covers "/administrator", the dollar sign has no
    // special meaning, and a match further along the target, as in "/x?/admin", does not count.
    const std::vector<std::string> bypass{"/admin", "/$nocache"};
    EXPECT_TRUE(proxy_cache_bypassed(bypass, "/admin/x"));
    EXPECT_TRUE(proxy_cache_bypassed(bypass, "/administrator"));
    EXPECT_TRUE(proxy_cache_bypassed(bypass, "/$nocache"));
    EXPECT_FALSE(proxy_cache_bypassed(bypass, "/x?/admin"));
    EXPECT_FALSE(proxy_cache_bypassed(bypass, "/Admin"));
    EXPECT_FALSE(proxy_cache_bypassed({}, "/admin"));
}

TEST(ProxyCachePolicy, SizeLimit) {
    struct Case {
        std::optional<config::BufferConfig> buffers;
        std::optional<std::uint64_t> want;
    };
    config::BufferConfig none;
    none.proxy_buffering = true;
    // Each configuration from here on removes the setting that decided the one before, which
    // brings out the order: proxy_buffer_size, then proxy_busy_buffers_size, then count times
    // size.
    config::BufferConfig all = none;
    all.proxy_buffer_size = 4096;
    all.proxy_busy_buffers_size = 8192;
    all.proxy_buffers = config::BufferCountSize{4, 65536};
    config::BufferConfig busy = all;
    busy.proxy_buffer_size.reset();
    config::BufferConfig counted = busy;
    counted.proxy_busy_buffers_size.reset();
    config::BufferConfig huge = counted;
    // Three times half the maximum does not fit in 64 bits; the product must stop at UINT64_MAX,
    // since a wrapped one would give a wrong limit.
    huge.proxy_buffers = config::BufferCountSize{UINT64_MAX / 2, 3};
    // Buffering switched on without any size gives no limit, the same as no buffer settings. For
    // `counted` the limit is 4 * 65536 = 262144.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {none, std::nullopt}, {all, 4096},
        {busy, 8192},                 {counted, 262144},    {huge, UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(proxy_cache_size_limit(c.buffers), c.want);
}

TEST(ProxyCachePolicy, Lifetimes) {
    struct Case {
        std::optional<std::uint64_t> valid;
        std::optional<std::uint64_t> stale_secs;
        std::vector<std::string> use_stale;
        std::uint64_t ttl;
        std::optional<std::uint64_t> stale;
    };
    // The lifetime is 60 when none is set. An explicit stale_secs wins, even 0; without it a
    // non-empty use_stale list makes the stale time equal to the lifetime, as 300 gives 300, and
    // an empty list gives none.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {}, 60, std::nullopt},
        {300, std::nullopt, {}, 300, std::nullopt},
        {300, std::nullopt, {"error"}, 300, 300},
        {std::nullopt, std::nullopt, {"error"}, 60, 60},
        {300, 5, {"error"}, 300, 5},
        {300, 0, {}, 300, 0},
    };
    for (const Case& c : cases) {
        config::CacheConfig cfg;
        cfg.proxy_cache_valid = c.valid;
        cfg.stale_secs = c.stale_secs;
        cfg.proxy_cache_use_stale = c.use_stale;
        const CacheLifetimes l = proxy_cache_lifetimes(cfg);
        EXPECT_EQ(l.ttl, c.ttl);
        EXPECT_EQ(l.stale, c.stale);
    }
}

}  // namespace
