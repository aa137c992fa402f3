/*
 * Checks the decisions a FastCGI cache takes about an answer: whether a condition holds, whether
 * the answer may be kept and for how long, under which key, and when a stale copy may be served.
 * Most of these tests run a table of cases through one free function and name the failing case in
 * the message. The later tests work on objects that keep state between calls: a bounded table
 * counting the uses of a key before it is stored, and a set of marks that allows one refresh per
 * key at a time.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "php_fpm/cache_policy.hpp"

using namespace kirvo;
using namespace kirvo::php_fpm;

namespace {

// A template holds when its rendered text, with outer blanks ignored, is neither empty nor exactly
// "0". So " 0 " fails while "00" and "no" hold, and "x$zero" holds because it renders to "x0". An
// unknown variable counts as empty. One holding template is enough, and an empty list never holds.
TEST(FastcgiCachePolicy, ConditionRendersEachTemplateUntilOneHolds) {
    const router::VarMap vars{{"cookie_session", "abc"}, {"zero", "0"}, {"padded_zero", " 0 "},
                              {"double_zero", "00"},     {"no", "no"}, {"empty", ""}};
    struct Case {
        std::vector<std::string> templates;
        bool want;
    };
    const Case cases[] = {
        {{}, false},
        {{"$cookie_session"}, true},
        {{"$missing"}, false},
        {{"$empty"}, false},
        {{"$zero"}, false},
        {{"$padded_zero"}, false},
        {{"  "}, false},
        {{"$double_zero"}, true},
        {{"$no"}, true},
        {{"$zero", "$missing", "$cookie_session"}, true},
        {{"$zero", "$empty"}, false},
        {{"x$zero"}, true},
    };
    for (const Case& c : cases) {
        // Calling `back()` on an empty vector is undefined, so the case without templates gets a
        // fixed label.
        SCOPED_TRACE(c.templates.empty() ? std::string("<none>") : c.templates.back());
        EXPECT_EQ(fastcgi_cache_condition(c.templates, vars), c.want);
    }
}

TEST(FastcgiCachePolicy, LifetimeByStatus) {
    using V = config::FastcgiCacheValidity;
    const std::vector<V> none;
    // Rules are tried in list order and the first match wins. Here 204 matches the first rule and
    // gets 600, while 206 falls through to the catch-all and gets 10.
    const std::vector<V> specific_then_any{V{{200, 204}, 600, false}, V{{}, 10, true}};
    // With the catch-all first, status 200 gets 10 and the later rule for 200 is never reached.
    const std::vector<V> any_first{V{{}, 10, true}, V{{200}, 600, false}};
    // A lifetime of 0 is a real result and is kept apart from `nullopt`, which means that no rule
    // gives a lifetime.
    const std::vector<V> zero{V{{200}, 0, false}};
    struct Case {
        const std::vector<V>* valid;
        std::uint16_t status;
        std::optional<std::uint64_t> want;
    };
    // Without any rules 200 still gets 60, but 201, 203 and 204 get nothing.
    const Case cases[] = {
        {&none, 200, 60},
        {&none, 201, std::nullopt},
        {&none, 204, std::nullopt},
        {&none, 203, std::nullopt},
        {&specific_then_any, 204, 600},
        {&specific_then_any, 200, 600},
        {&specific_then_any, 206, 10},
        {&any_first, 200, 10},
        {&zero, 200, 0},
        {&zero, 201, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(fastcgi_cache_ttl(*c.valid, c.status), c.want) << c.status;
}

TEST(FastcgiCachePolicy, CacheableAnswers) {
    struct Case {
        const char* what;
        core::HeaderMap headers;
        std::set<std::string> ignore;
        bool want;
    };
    // Directives match in any letter case, and each value of a repeated header counts, so a later
    // "no-store" overrides an earlier "public". A cache-control value holding a control character
    // also forbids caching. Ignoring a header lifts just that header's own veto.
    const Case cases[] = {
        {"plain", {{"content-type", "text/html"}}, {}, true},
        {"set-cookie", {{"set-cookie", "a=1"}}, {}, false},
        {"set-cookie ignored", {{"set-cookie", "a=1"}}, {"set-cookie"}, true},
        {"vary", {{"vary", "accept"}}, {}, false},
        {"vary ignored", {{"vary", "accept"}}, {"vary"}, true},
        {"no-store", {{"cache-control", "No-Store"}}, {}, false},
        {"private", {{"cache-control", "max-age=5, private"}}, {}, false},
        {"no-cache", {{"cache-control", "no-cache"}}, {}, false},
        {"public", {{"cache-control", "public, max-age=60"}}, {}, true},
        {"second value forbids", {{"cache-control", "public"}, {"cache-control", "no-store"}}, {}, false},
        {"value not text", {{"cache-control", "max-age=1\x01"}}, {}, false},
        {"cache-control ignored", {{"cache-control", "no-store"}}, {"cache-control"}, true},
        {"ignore set does not cover others", {{"set-cookie", "a"}, {"vary", "x"}}, {"set-cookie"}, false},
        {"other names have no effect", {{"set-cookie", "a"}}, {"expires", "x-accel-expires"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fastcgi_cacheable(c.headers, c.ignore), c.want) << c.what;
}

TEST(FastcgiCachePolicy, StaleTokens) {
    using Tokens = std::vector<std::string>;
    // Both errors come from the same factory and differ in their text alone, which is what lets
    // the "timeout" token match the first and not the second.
    const auto timeout = core::KirvoError::php("read timeout waiting for fastcgi");
    const auto refused = core::KirvoError::php("connection refused");
    struct Case {
        const char* what;
        Tokens tokens;
        std::uint16_t status;
        std::optional<core::KirvoError> error;
        bool want;
    };
    // Status 0 with an error stands for a request that got no answer; a status without an error is
    // an answer that arrived. "off" wins wherever it stands in the list, and 501 is refused even
    // when listed.
    const Case cases[] = {
        {"no tokens", {}, 0, refused, false},
        {"error", {"error"}, 0, refused, true},
        {"timeout token, other error", {"timeout"}, 0, refused, false},
        {"timeout token, timeout error", {"TIMEOUT"}, 0, timeout, true},
        {"off wins", {"error", "off"}, 0, refused, false},
        {"http_503", {"http_503"}, 503, std::nullopt, true},
        {"http_500 not listed", {"http_503"}, 500, std::nullopt, false},
        {"501 never", {"http_501", "error"}, 501, std::nullopt, false},
        {"updating alone", {"updating"}, 0, refused, false},
    };
    for (const Case& c : cases) EXPECT_EQ(fastcgi_use_stale(c.tokens, c.status, c.error), c.want) << c.what;

    // Names are lowercased and duplicates merge, but blanks are kept, so " timeout" remains a
    // separate entry.
    EXPECT_EQ(fastcgi_use_stale_flags(Tokens{"Error", "error", " timeout"}),
              (std::set<std::string>{"error", " timeout"}));
    struct Updating {
        Tokens tokens;
        bool want;
    };
    // An empty list allows serving stale during an update, but a list with other tokens must name
    // "updating" itself, in any letter case and without extra blanks.
    const Updating updating[] = {
        {{}, true}, {{"updating"}, true}, {{"UpDating"}, true}, {{"error", "updating"}, true},
        {{"error"}, false}, {{"off"}, false}, {{" updating"}, false},
    };
    for (const Updating& u : updating)
        EXPECT_EQ(fastcgi_use_stale_updating(u.tokens), u.want) << (u.tokens.empty() ? "" : u.tokens[0]);
}

TEST(FastcgiCachePolicy, CacheableMethods) {
    using M = std::vector<std::string>;
    struct Case {
        M methods;
        const char* method;
        bool want;
    };
    // An empty list means GET and HEAD. A list replaces that default instead of adding to it, so
    // {"post"} refuses GET. Letter case is ignored on both sides.
    const Case cases[] = {
        {{}, "GET", true},       {{}, "HEAD", true},       {{}, "POST", false},
        {{"post"}, "POST", true}, {{"post"}, "GET", false}, {{"GET", "PURGE"}, "purge", true},
    };
    for (const Case& c : cases) EXPECT_EQ(fastcgi_cache_method_listed(c.methods, c.method), c.want) << c.method;
}

TEST(FastcgiCachePolicy, KeyFromTemplateElseDefault) {
    const router::VarMap vars{{"host", "a.test"}, {"request_uri", "/x?y=1"}};
    const core::HeaderMap headers{{"accept", "text/html"}};
    config::FastcgiCacheConfig cfg;
    // The default key names its four request headers even when they are absent, leaving the value
    // empty, so requests that differ in one of them get separate entries.
    const std::string fallback = "https://a.test|/x?y=1|accept=text/html|accept-language=|origin=|x-feature-flags=";
    EXPECT_EQ(fastcgi_cache_key(cfg, vars, "https", "a.test", "/x?y=1", headers), fallback);
    // The scheme is part of the default key: http and https never share an entry.
    EXPECT_NE(fastcgi_cache_key(cfg, vars, "http", "a.test", "/x?y=1", headers), fallback);
    cfg.fastcgi_cache_key = "$host$request_uri";
    EXPECT_EQ(fastcgi_cache_key(cfg, vars, "https", "a.test", "/x?y=1", headers), "a.test/x?y=1");
    // A template that renders to nothing falls back to the default key; otherwise all such
    // requests would share one empty key.
    cfg.fastcgi_cache_key = "$nothing";
    EXPECT_EQ(fastcgi_cache_key(cfg, vars, "https", "a.test", "/x?y=1", headers), fallback);
}

TEST(FastcgiCachePolicy, StaleAllowanceAndStoreLimit) {
    config::FastcgiCacheConfig cfg;
    // Stale serving needs either background updates or a stale list; with neither there is no
    // allowance, and with one of them the given 30 comes back unchanged.
    EXPECT_EQ(fastcgi_stale_allowance(cfg, 30), std::nullopt);
    cfg.fastcgi_cache_background_update = true;
    EXPECT_EQ(fastcgi_stale_allowance(cfg, 30), 30u);
    cfg.fastcgi_cache_background_update = false;
    cfg.fastcgi_cache_use_stale = {"error"};
    EXPECT_EQ(fastcgi_stale_allowance(cfg, 30), 30u);

    EXPECT_EQ(fastcgi_store_limit(std::nullopt), 64ull * 1024 * 1024);
    config::BufferConfig buffers;
    // A buffer configuration that leaves the size unset gets the same 64 MiB limit as having none
    // at all.
    EXPECT_EQ(fastcgi_store_limit(buffers), 64ull * 1024 * 1024);
    buffers.fastcgi_max_temp_file_size = 1024;
    EXPECT_EQ(fastcgi_store_limit(buffers), 1024u);
}

TEST(FastcgiCacheUses, EveryMinUsesThUseIsStored) {
    FastcgiCacheUses uses;
    std::vector<bool> got;
    for (int i = 0; i < 7; ++i) got.push_back(should_store_fastcgi_cache(uses, "site", "k", 3));
    // The third use reaches the minimum and clears the count, so the fourth starts again at 1, the
    // sixth stores, and the seventh leaves a count of 1.
    EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false, true, false}));
    EXPECT_EQ(uses.count_of("site|k"), 1u);
    // Sites count apart.
    EXPECT_FALSE(should_store_fastcgi_cache(uses, "other", "k", 3));
    EXPECT_EQ(uses.count_of("other|k"), 1u);
}

TEST(FastcgiCacheUses, MinUsesOneOrZeroCountsNothing) {
    FastcgiCacheUses uses;
    for (std::uint32_t min : {0u, 1u}) {
        EXPECT_TRUE(should_store_fastcgi_cache(uses, "site", "k", min));
        EXPECT_TRUE(should_store_fastcgi_cache(uses, "site", "k", min));
    }
    // Every use is stored at once, so no key needs a place in the table.
    EXPECT_EQ(uses.size(), 0u);
}

TEST(FastcgiCacheUses, TableForgetsTheOldestKeyFirst) {
    FastcgiCacheUses uses(3);
    EXPECT_FALSE(uses.count_use("a", 3));
    EXPECT_FALSE(uses.count_use("b", 3));
    EXPECT_FALSE(uses.count_use("c", 3));
    // "a" counted again keeps its age: it is still the oldest.
    EXPECT_FALSE(uses.count_use("a", 3));
    // The table is full with three keys, so "d" pushes out "a", although "a" has the highest
    // count.
    EXPECT_FALSE(uses.count_use("d", 3));
    EXPECT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses.count_of("a"), std::nullopt);
    EXPECT_EQ(uses.count_of("b"), 1u);
    EXPECT_EQ(uses.count_of("d"), 1u);
    // A key that reached its minimum leaves and frees its place.
    EXPECT_FALSE(uses.count_use("b", 3));
    EXPECT_TRUE(uses.count_use("b", 3));
    EXPECT_EQ(uses.size(), 2u);
    // "e" takes the place that "b" left, so "c" is not pushed out.
    EXPECT_FALSE(uses.count_use("e", 3));
    EXPECT_EQ(uses.count_of("c"), 1u);
    EXPECT_EQ(FastcgiCacheUses::DEFAULT_MAX_KEYS, 100'000u);
}

TEST(FastcgiCacheUses, ConcurrentUsesReachTheMinimumExactlyOnce) {
    FastcgiCacheUses uses;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                if (should_store_fastcgi_cache(uses, "s", "k", 10)) ++stored;
        });
    for (auto& t : threads) t.join();
    // Four threads make 1000 uses, and each tenth one stores, giving 100. Counting and clearing
    // must be one atomic step, or a lost or doubled use would change the total.
    EXPECT_EQ(stored.load(), 100);
}

TEST(FastcgiRefreshMarks, OneRefreshPerKeyUntilItsMarkGoes) {
    auto marks = std::make_shared<FastcgiRefreshMarks>();
    {
        std::optional<FastcgiRefreshMark> first = marks->try_mark("site|k");
        ASSERT_TRUE(first);
        EXPECT_TRUE(marks->running("site|k"));
        EXPECT_FALSE(marks->try_mark("site|k"));
        // This mark is a temporary that dies at the end of the statement, which is why the next
        // line finds its key free.
        EXPECT_TRUE(marks->try_mark("site|other"));
        EXPECT_FALSE(marks->running("site|other"));
        FastcgiRefreshMark moved = std::move(*first);
        // Destroying the moved-from mark must not free the key, since ownership has passed to
        // `moved`.
        first.reset();
        EXPECT_TRUE(marks->running("site|k"));
    }
    // Leaving the block destroyed `moved`, and that released the key for the next refresh.
    EXPECT_FALSE(marks->running("site|k"));
    EXPECT_TRUE(marks->try_mark("site|k"));
}

}  // namespace
