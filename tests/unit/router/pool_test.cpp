/*
 * Checks how the pool orders, counts and marks upstreams, then the helpers that expand upstream
 * blocks and read retry flags. Most tests build a pool over a fake clock, change time or an
 * upstream's counters, and compare the candidate order that comes back. The counters are atomics
 * that can be written through a const reference, so tests set them directly on the elements of
 * upstreams(). Asking for an order is not a pure read: under round robin with several backends it
 * moves a shared counter, so the sequence of calls in a test is part of what it expects.
 */
#include <gtest/gtest.h>

#include <memory>

#include "router/upstream_pool.hpp"
#include "router/upstream_targets.hpp"

namespace kirvo::router {
namespace {

// A settable wall clock and monotonic clock shared with the pool.
struct FakeClock {
    // clock() copies this pointer into its lambda, so a test that adds to *fc.now moves the time
    // an existing pool reads, and the pool's clock stays valid after the FakeClock is gone.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1000);
    // Nanoseconds, used to time attempts. It is separate from now, so measuring a latency does not
    // also bring a downed backend back.
    std::shared_ptr<std::uint64_t> mono_ns = std::make_shared<std::uint64_t>(0);
    PoolClock clock() const {
        return PoolClock{[n = now] { return *n; }, [m = mono_ns] { return *m; }};
    }
};

// from_strings takes the strategy as its numeric code, hence the cast.
UpstreamPool make_pool(std::vector<std::string> urls, LbStrategy s, const FakeClock& fc) {
    auto p = UpstreamPool::from_strings(urls, static_cast<std::uint8_t>(s), fc.clock());
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
}

const std::vector<std::string> ABC = {"http://a", "http://b", "http://c"};
using Order = std::vector<std::size_t>;

// A call is also a turn: under round robin with several backends, two calls in a row return
// different rotations, so an extra call shifts every later expectation in the test.
Order order(const UpstreamPool& p, std::optional<std::string_view> ip = std::nullopt,
            std::optional<std::string_view> key = std::nullopt, std::string_view uri = "/") {
    return p.ordered_candidate_indices(ip, key, uri);
}

// A probe failure takes the backend out at once, where a passive failure needs a second one. The
// until argument is an absolute time on the now clock, not a duration.
void take_down(const UpstreamPool& p, std::size_t i, std::uint64_t until) { p.upstreams()[i].mark_probe_failure(until); }

TEST(PoolTest, FromStrings) {
    FakeClock fc;
    auto empty = UpstreamPool::from_strings({}, 0, fc.clock());
    ASSERT_FALSE(empty.ok());
    EXPECT_TRUE(empty.error().is(core::KirvoError::Kind::ConfigError));
    EXPECT_EQ(empty.error().text(), "proxy route requires at least one upstream");

    // Three strings give three upstreams: nothing is trimmed, rejected as a URL or merged, so
    // index i in an order refers to string i of the configuration.
    UpstreamPool p = make_pool({"http://a", " weird url ", "http://a"}, LbStrategy::RoundRobin, fc);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p.upstreams()[1].url, " weird url ");  // verbatim
    const Upstream& u = p.upstreams()[0];
    EXPECT_EQ(u.active.load(), 0u);
    // A backend that has not answered yet counts as 10000 ms, so least_time prefers one measured
    // below that.
    EXPECT_EQ(u.latency_ms.load(), 10000u);
    EXPECT_TRUE(u.healthy.load());
    EXPECT_EQ(u.failures.load(), 0u);
    EXPECT_EQ(u.down_until.load(), 0u);
    // Duplicate URLs: lookups reach the later entry.
    EXPECT_EQ(p.backend_by_url("http://a"), &p.upstreams()[2]);
    EXPECT_EQ(p.backend_by_url("http://zzz"), nullptr);
    // Counters sit on a cache line of their own.
    EXPECT_EQ(alignof(Upstream), 64u);
    // Aligning the struct does not by itself put this member at the start of a line, so its
    // address is checked too, on the second element to cover the array stride.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&p.upstreams()[1].active) % 64, 0u);
}

TEST(PoolTest, LargePoolLookupUsesTheIndex) {
    FakeClock fc;
    std::vector<std::string> urls;
    // i % 10 yields each URL twice, at i and i + 10: b3 sits at 3 and 13, and the lookup has to
    // give 13, the same later-entry rule a small pool follows.
    for (int i = 0; i < 20; ++i) urls.push_back("http://b" + std::to_string(i % 10));
    UpstreamPool p = make_pool(urls, LbStrategy::RoundRobin, fc);
    EXPECT_EQ(p.backend_by_url("http://b3"), &p.upstreams()[13]);
    EXPECT_EQ(p.backend_by_url("http://x"), nullptr);
}

TEST(PoolTest, StrategyCodes) {
    struct Case {
        std::optional<std::string> lb;
        std::uint8_t code;
    };
    // An absent or unknown word falls back to 0, round robin. The comparison is exact, so capitals
    // or a leading space make a word unknown.
    for (const auto& c : std::vector<Case>{{std::nullopt, 0},
                                           {"least_conn", 1},
                                           {"ip_hash", 2},
                                           {"hash", 3},
                                           {"least_time", 4},
                                           {"Least_Conn", 0},
                                           {" hash", 0},
                                           {"random", 0}}) {
        SCOPED_TRACE(c.lb.value_or("<none>"));
        EXPECT_EQ(lb_strategy_code(c.lb), c.code);
    }
}

TEST(PoolTest, SingleBackendNeverAdvancesRoundRobin) {
    FakeClock fc;
    UpstreamPool p = make_pool({"http://only"}, LbStrategy::RoundRobin, fc);
    // The clock reads 1000, so the backend is down until well after these calls. It is still
    // returned, since there is no other to offer.
    take_down(p, 0, 5000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order(p), Order{0});
    EXPECT_EQ(p.round_robin(), 0u);
    EXPECT_EQ(p.select_backend(std::nullopt, std::nullopt, "/"), "http://only");
}

TEST(PoolTest, RoundRobinRotatesInConfigurationOrder) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    // Each call starts at counter % 3 and then adds one to the counter: 0, 1, 2, and 3 % 3 = 0
    // brings the first order back.
    EXPECT_EQ(order(p), (Order{0, 1, 2}));
    EXPECT_EQ(order(p), (Order{1, 2, 0}));
    EXPECT_EQ(order(p), (Order{2, 0, 1}));
    EXPECT_EQ(order(p), (Order{0, 1, 2}));
    // The fifth call sees counter 4, and 4 % 3 = 1 starts at b. Asking for URLs uses up a turn
    // just as asking for indices does, which is why the counter ends at 5.
    EXPECT_EQ(p.ordered_candidates(std::nullopt, std::nullopt, "/"),
              (std::vector<std::string>{"http://b", "http://c", "http://a"}));
    EXPECT_EQ(p.round_robin(), 5u);
}

TEST(PoolTest, CopiesShareCounters) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    UpstreamPool copy = p;
    // This turn moves the counter from 0 to 1 and the copy carries on from there. With counters of
    // its own the copy would start at index 0 again.
    order(p);
    EXPECT_EQ(order(copy), (Order{1, 2, 0}));
    copy.mark_backend_failure("http://c");
    EXPECT_EQ(p.upstreams()[2].failures.load(), 1u);
}

TEST(PoolTest, DownBackendIsSkippedUntilItsTimePasses) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    // Down until 1010. The pool filters first and rotates what is left: 0 % 2 starts at index 0, 1
    // % 2 starts at index 2.
    take_down(p, 1, *fc.now + 10);
    EXPECT_EQ(order(p), (Order{0, 2}));
    EXPECT_EQ(order(p), (Order{2, 0}));
    *fc.now += 10;  // down_until <= now: offered again although still unhealthy
    // Passing time does not restore the flag; selection also looks at down_until.
    EXPECT_FALSE(p.upstreams()[1].healthy.load());
    // The counter is now 2 and there are three candidates again, so 2 % 3 starts at index 2. A
    // change in the number of candidates does not reset the counter.
    EXPECT_EQ(order(p), (Order{2, 0, 1}));
}

TEST(PoolTest, AllDownOffersEveryBackend) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    // Filtering would leave nothing to try, so the full list is used instead, and it still rotates
    // from call to call.
    for (std::size_t i = 0; i < 3; ++i) take_down(p, i, *fc.now + 100);
    EXPECT_EQ(order(p), (Order{0, 1, 2}));
    EXPECT_EQ(order(p), (Order{1, 2, 0}));
}

TEST(PoolTest, LeastConnAndLeastTimeSortOnSnapshot) {
    FakeClock fc;
    struct Counters {
        std::uint64_t active, latency;
    };
    struct Case {
        const char* name;
        LbStrategy s;
        std::vector<Counters> counters;
        Order want;
    };
    // least_conn compares active, then latency; least_time compares latency, then active; a full
    // tie keeps configuration order. In the first row active is 3, 1, 2, which sorts to indices 1,
    // 2, 0.
    const std::vector<Case> cases = {
        {"least_conn by active", LbStrategy::LeastConn, {{3, 1}, {1, 9}, {2, 1}}, {1, 2, 0}},
        {"least_conn ties by latency", LbStrategy::LeastConn, {{1, 50}, {1, 20}, {1, 30}}, {1, 2, 0}},
        {"least_conn all equal", LbStrategy::LeastConn, {{0, 5}, {0, 5}, {0, 5}}, {0, 1, 2}},
        {"least_time by latency", LbStrategy::LeastTime, {{0, 50}, {9, 20}, {0, 30}}, {1, 2, 0}},
        {"least_time ties by active", LbStrategy::LeastTime, {{2, 10}, {1, 10}, {3, 10}}, {1, 0, 2}},
        {"least_time all equal", LbStrategy::LeastTime, {{1, 1}, {1, 1}, {1, 1}}, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpstreamPool p = make_pool(ABC, c.s, fc);
        for (std::size_t i = 0; i < 3; ++i) {
            p.upstreams()[i].active = c.counters[i].active;
            p.upstreams()[i].latency_ms = c.counters[i].latency;
        }
        EXPECT_EQ(order(p), c.want);
        // Sorting strategies leave the round-robin counter alone, even when all backends tie.
        EXPECT_EQ(p.round_robin(), 0u);
    }
}

TEST(PoolTest, LeastTimePrefersABackendThatAnswered) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::LeastTime, fc);
    // The attempt is timed from here to finish(), so the clock has to move between the two.
    auto g = p.acquire_active("http://c", std::nullopt);
    ASSERT_TRUE(g.ok());
    *fc.mono_ns += 250'000'000;  // 250 ms
    g->finish();
    // The old value weighs 7 and the new sample 3: (70000 + 750) / 10 = 7075. That is below the
    // 10000 of the untried backends, so c leads, and a and b tie in configuration order.
    EXPECT_EQ(p.upstreams()[2].latency_ms.load(), (7 * 10000 + 3 * 250) / 10);
    EXPECT_EQ(order(p), (Order{2, 0, 1}));
}

TEST(PoolTest, HashStrategies) {
    FakeClock fc;
    // The rotation is the key's SHA-256 prefix modulo the candidate count.
    const auto rotated = [](std::string_view key, std::size_t n) {
        // With n = 3 and m = 2 this gives 2, 0, 1: the hash picks the start and the others follow
        // as fallbacks.
        Order o(n);
        const std::size_t m = upstream_key_hash(key) % n;
        for (std::size_t i = 0; i < n; ++i) o[i] = (m + i) % n;
        return o;
    };
    // SHA-256("abc") starts ba7816bf8f01cfea.
    EXPECT_EQ(upstream_key_hash("abc"), 0xba7816bf8f01cfeaULL);

    UpstreamPool ip = make_pool(ABC, LbStrategy::IpHash, fc);
    EXPECT_EQ(order(ip, "192.0.2.7"), rotated("192.0.2.7", 3));
    EXPECT_EQ(order(ip, "192.0.2.7"), rotated("192.0.2.7", 3));  // stable
    EXPECT_EQ(ip.round_robin(), 0u);
    // Just the calls without an address take a turn, so the counter goes from 0 to 2 here.
    EXPECT_EQ(order(ip), (Order{0, 1, 2}));  // without an address: round robin
    EXPECT_EQ(order(ip), (Order{1, 2, 0}));
    EXPECT_EQ(ip.round_robin(), 2u);

    UpstreamPool h = make_pool(ABC, LbStrategy::Hash, fc);
    // With no key given, the URI is hashed. The next call has a key, and then neither the address
    // nor the URI counts.
    EXPECT_EQ(order(h, std::nullopt, std::nullopt, "/some/uri"), rotated("/some/uri", 3));
    EXPECT_EQ(order(h, "10.0.0.1", "user-7", "/other"), rotated("user-7", 3));
    EXPECT_EQ(order(h, std::nullopt, "", "/x"), rotated("", 3));  // an empty key is still a key
    EXPECT_EQ(h.round_robin(), 0u);

    // The key maps over the current candidates: with one down the list has two entries.
    take_down(h, 0, *fc.now + 100);
    Order two = order(h, std::nullopt, "k", "/");
    // The candidates are 1 and 2: remainder 0 gives 1, 2 and remainder 1 gives 2, 1. Because the
    // divisor changes from 3 to 2, a key can move even if its own backend stayed up.
    const std::size_t m = upstream_key_hash("k") % 2;
    EXPECT_EQ(two, (m == 0 ? Order{1, 2} : Order{2, 1}));
}

TEST(PoolTest, PassiveFailureMarking) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    const Upstream& b = p.upstreams()[1];
    // An unknown URL also returns false. True is kept for the call that turns a healthy backend
    // into a downed one.
    EXPECT_FALSE(p.mark_backend_failure("http://nope"));
    EXPECT_FALSE(p.mark_backend_failure("http://b"));  // first failure only counts
    EXPECT_TRUE(b.healthy.load());
    EXPECT_EQ(b.down_until.load(), 0u);
    *fc.now += 500;  // however long after the first
    // The count reaches 2 and the deadline becomes 1500 + 10 = 1510.
    EXPECT_TRUE(p.mark_backend_failure("http://b"));
    EXPECT_FALSE(b.healthy.load());
    EXPECT_EQ(b.down_until.load(), 1510u);
    *fc.now += 3;
    EXPECT_FALSE(p.mark_backend_failure("http://b"));  // already down: false, time moves
    EXPECT_EQ(b.down_until.load(), 1513u);
    EXPECT_EQ(b.failures.load(), 3u);
    // Clearing the count matters as much as the flag: otherwise a single later failure would take
    // the backend out again.
    b.mark_healthy();
    EXPECT_TRUE(b.healthy.load());
    EXPECT_EQ(b.failures.load(), 0u);
    EXPECT_EQ(b.down_until.load(), 0u);
    // After a failed probe the count is 1, so the next passive failure takes it out.
    b.mark_probe_failure(5);
    // The probe had set the deadline to 5. This failure replaces it with 1503 + 10 = 1513, which a
    // first, merely counted failure would not do.
    EXPECT_FALSE(p.mark_backend_failure("http://b"));  // was not healthy
    EXPECT_EQ(b.down_until.load(), *fc.now + 10);
}

TEST(PoolTest, DownUntilSaturates) {
    FakeClock fc;
    *fc.now = UINT64_MAX - 3;
    UpstreamPool p = make_pool({"u"}, LbStrategy::RoundRobin, fc);
    // The first failure only counts; the second computes the deadline. UINT64_MAX - 3 + 10 would
    // wrap to 6, a time long past, and the backend would be offered at once.
    p.mark_backend_failure("u");
    p.mark_backend_failure("u");
    EXPECT_EQ(p.upstreams()[0].down_until.load(), UINT64_MAX);
}

TEST(PoolTest, ActiveCountingAndLimits) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    const Upstream& a = p.upstreams()[0];
    {
        auto g1 = p.acquire_active("http://a", 2);
        auto g2 = p.acquire_active("http://a", 2);
        ASSERT_TRUE(g1.ok());
        ASSERT_TRUE(g2.ok());
        EXPECT_EQ(a.active.load(), 2u);
        // The refused attempt must leave the count at 2. If its own increment stayed behind,
        // refusals would use up the limit for good.
        auto g3 = p.acquire_active("http://a", 2);
        ASSERT_FALSE(g3.ok());
        EXPECT_TRUE(g3.error().is(core::KirvoError::Kind::OverCapacity));
        EXPECT_EQ(g3.error().text(), "upstream http://a over connection limit 2");
        EXPECT_EQ(a.active.load(), 2u);
        // The count moves with the guard. At the closing brace three guards are destroyed but g1
        // is empty, so the count drops by two; a third decrement would wrap an unsigned counter
        // below zero.
        ActiveGuard moved = std::move(*g1);
        EXPECT_EQ(a.active.load(), 2u);
    }
    // Dropped without finishing (abandoned): the count is back, the latency untouched.
    EXPECT_EQ(a.active.load(), 0u);
    EXPECT_EQ(a.latency_ms.load(), 10000u);

    auto zero = p.acquire_active("http://a", 0);
    EXPECT_FALSE(zero.ok());  // a limit of 0 refuses every attempt
    // The same limit of 0 does not refuse here, because without a pool entry there is no counter
    // to hold against it.
    auto unknown = p.acquire_active("http://zzz", 0);
    ASSERT_TRUE(unknown.ok());  // not in the pool: runs uncounted
    EXPECT_EQ(unknown->upstream(), nullptr);
}

TEST(PoolTest, WithActiveUpdatesLatencyAndReturnsTheAttemptResult) {
    FakeClock fc;
    UpstreamPool p = make_pool(ABC, LbStrategy::RoundRobin, fc);
    const Upstream& b = p.upstreams()[1];
    // with_active acquires, runs the callback and finishes: the count is 1 inside the callback and
    // 0 again after it.
    auto r = p.with_active("http://b", std::nullopt, [&]() -> core::Result<int> {
        EXPECT_EQ(b.active.load(), 1u);
        *fc.mono_ns += 1'999'999'999;  // 1999 ms, truncated
        return 42;
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(b.active.load(), 0u);
    // (70000 + 5997) / 10 = 7599, with the remainder dropped.
    EXPECT_EQ(b.latency_ms.load(), (7 * 10000 + 3 * 1999) / 10);

    auto err = p.with_active("http://b", std::nullopt,
                             [&]() -> core::Result<int> { return core::KirvoError::config("boom"); });
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().text(), "boom");

    // Fills the single slot by hand, so a limit of 1 is already reached: the callback is not run,
    // and the count is neither raised nor lowered.
    b.active = 1;
    bool ran = false;
    auto over = p.with_active("http://b", 1, [&]() -> core::Result<int> {
        ran = true;
        return 1;
    });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(over.error().is(core::KirvoError::Kind::OverCapacity));
    EXPECT_EQ(b.active.load(), 1u);

    b.latency_ms = UINT64_MAX;  // the smoothing saturates instead of wrapping
    (void)p.with_active("http://b", std::nullopt, [] { return core::Result<int>(0); });
    // The clock stands still, so the new sample is 0. Seven times the old value is held at
    // UINT64_MAX and then divided by 10.
    EXPECT_EQ(b.latency_ms.load(), UINT64_MAX / 10);
}

TEST(PoolTest, ExpandUpstreams) {
    const std::map<std::string, config::UpstreamConfig> blocks = {
        {"pool", config::UpstreamConfig{{"192.0.2.10:8080", "192.0.2.11:8080"}}}};
    using V = std::vector<std::string>;
    struct Case {
        V in, out;
    };
    // A bare block name gains the http scheme and nothing else. A URL whose host is a block name
    // keeps its path and query, gets "/" when it has no path, has its scheme lowered, and loses
    // its user info and port: pool:9000 becomes each member's 8080. Block names are
    // case-sensitive, so Pool passes through as it is.
    const std::vector<Case> cases = {
        {{"pool"}, {"http://192.0.2.10:8080", "http://192.0.2.11:8080"}},
        {{"http://pool"}, {"http://192.0.2.10:8080/", "http://192.0.2.11:8080/"}},
        {{"https://pool/api?x=1"}, {"https://192.0.2.10:8080/api?x=1", "https://192.0.2.11:8080/api?x=1"}},
        {{"http://pool:9000/app"}, {"http://192.0.2.10:8080/app", "http://192.0.2.11:8080/app"}},
        {{"http://user:pw@pool/"}, {"http://192.0.2.10:8080/", "http://192.0.2.11:8080/"}},
        {{"HTTP://pool/"}, {"http://192.0.2.10:8080/", "http://192.0.2.11:8080/"}},
        {{"HtTpS://pool"}, {"https://192.0.2.10:8080/", "https://192.0.2.11:8080/"}},
        {{"grpc://pool/"}, {"grpc://192.0.2.10:8080/", "grpc://192.0.2.11:8080/"}},
        {{"http://Pool/"}, {"http://Pool/"}},
        {{"pool/api"}, {"pool/api"}},
        {{"Pool"}, {"Pool"}},
        {{"unix:///run/php.sock"}, {"unix:///run/php.sock"}},  // empty authority
        {{"http://bad host/"}, {"http://bad host/"}},           // does not parse
        {{"http://192.0.2.99:1", "pool"}, {"http://192.0.2.99:1", "http://192.0.2.10:8080", "http://192.0.2.11:8080"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the empty row needs a label of its own.
        SCOPED_TRACE(c.in.empty() ? "<empty>" : c.in.front());
        EXPECT_EQ(expand_upstreams(c.in, blocks), c.out);
    }
    // FastCGI servers are addresses, not URLs.
    EXPECT_EQ(expand_upstreams({"pool", "127.0.0.1:9000"}, blocks, ""),
              (std::vector<std::string>{"192.0.2.10:8080", "192.0.2.11:8080", "127.0.0.1:9000"}));
}

TEST(PoolTest, RetryFlags) {
    // The default pair applies to an empty list only: naming http_502 alone does not bring error
    // along. Words are lowered before duplicates are dropped, spaces are kept, and off does not
    // remove the flags beside it.
    EXPECT_EQ(proxy_next_upstream_flags({}), (RetryFlags{"error", "timeout"}));
    EXPECT_EQ(proxy_next_upstream_flags({"Error", "HTTP_502"}), (RetryFlags{"error", "http_502"}));
    EXPECT_EQ(proxy_next_upstream_flags({"off", "error", "ERROR"}), (RetryFlags{"off", "error"}));
    EXPECT_EQ(proxy_next_upstream_flags({"http_502"}), (RetryFlags{"http_502"}));
    EXPECT_EQ(proxy_next_upstream_flags({" Timeout "}), (RetryFlags{" timeout "}));
}

}  // namespace
}  // namespace kirvo::router
