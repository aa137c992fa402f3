#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/limits/connection_limiter.hpp"
#include "pipeline/limits/load_shedder.hpp"
#include "pipeline/limits/rate_limiter.hpp"

namespace kirvo::pipeline::limits {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that only moves when the test moves it.
struct FakeClock {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
    MonotonicClock fn() const {
        return [n = now] { return *n; };
    }
    void advance(Clock::duration d) { *now += d; }
};

TEST(Limits, ConnectionLimiterCounts) {
    ConnectionLimiter lim;
    EXPECT_TRUE(lim.enter("shop", 2));
    EXPECT_TRUE(lim.enter("shop", 2));
    EXPECT_FALSE(lim.enter("shop", 2));
    EXPECT_EQ(lim.counts->count("shop"), 2u);
    lim.leave("shop");
    EXPECT_TRUE(lim.enter("shop", 2));
    lim.leave("shop");
    lim.leave("shop");
    EXPECT_EQ(lim.counts->size(), 0u);
    lim.leave("shop");  // absent: nothing happens
    lim.leave("other");
    EXPECT_EQ(lim.counts->size(), 0u);
    EXPECT_FALSE(lim.enter("blocked", 0));  // max 0 refuses and leaves no entry
    EXPECT_EQ(lim.counts->size(), 0u);
}

TEST(Limits, ClientConnectionLimiterKeys) {
    ClientConnectionLimiter lim;
    EXPECT_EQ(ClientConnectionLimiter::key("shop", "203.0.113.7"), "shop:203.0.113.7");
    EXPECT_FALSE(lim.enter("shop", "203.0.113.7", 0));
    EXPECT_EQ(lim.counts->size(), 0u);
    EXPECT_TRUE(lim.enter("shop", "203.0.113.7", 1));
    EXPECT_TRUE(lim.enter("shop", "203.0.113.8", 1));
    EXPECT_FALSE(lim.enter("shop", "203.0.113.7", 1));
    EXPECT_EQ(lim.counts->count("shop:203.0.113.7"), 1u);
    lim.leave("shop", "203.0.113.7");
    EXPECT_EQ(lim.counts->count("shop:203.0.113.7"), 0u);
}

TEST(Limits, SlotsAreGivenBackOnce) {
    ConnectionLimiter site;
    ClientConnectionLimiter client;
    LoadShedder shedder;
    {
        ASSERT_TRUE(site.enter("shop", 5));
        ASSERT_TRUE(site.enter("shop", 5));  // another request's slot
        ASSERT_TRUE(client.enter("shop", "1.2.3.4", 5));
        ConnectionSlots slots;
        slots.hold_site(site, "shop");
        slots.hold_client(client, "shop", "1.2.3.4");
        EXPECT_TRUE(slots.site_held());
        slots.release();
        slots.release();  // the release step may run on several paths: it acts once
        EXPECT_FALSE(slots.site_held());
        EXPECT_EQ(site.counts->count("shop"), 1u);
        EXPECT_EQ(client.counts->size(), 0u);
    }
    EXPECT_EQ(site.counts->count("shop"), 1u);  // destruction after release gives nothing more

    {
        ASSERT_TRUE(site.enter("shop", 5));
        ConnectionSlots slots;
        slots.hold_site(site, "shop");
        ConnectionSlots moved = std::move(slots);
        EXPECT_EQ(site.counts->count("shop"), 2u);
    }
    EXPECT_EQ(site.counts->count("shop"), 1u);  // only the moved-to holder gave it back

    {
        OptionalShedGuard guard;
        EXPECT_FALSE(guard.armed());
        ASSERT_TRUE(shedder.enter("shop", 1));
        EXPECT_FALSE(shedder.enter("shop", 1));
        guard.arm(shedder, "shop");
        EXPECT_TRUE(guard.armed());
    }
    EXPECT_EQ(shedder.counts->size(), 0u);
}

TEST(Limits, TokenBucket) {
    FakeClock clock;
    RateLimiter rl(clock.fn());

    // Rate 1, burst 0: one now, none more within the second, one after two seconds.
    EXPECT_TRUE(rl.check("s", "a", 1, 0));
    EXPECT_FALSE(rl.check("s", "a", 1, 0));
    clock.advance(500ms);
    EXPECT_FALSE(rl.check("s", "a", 1, 0));
    clock.advance(1500ms);
    EXPECT_TRUE(rl.check("s", "a", 1, 0));
    EXPECT_FALSE(rl.check("s", "a", 1, 0));  // never more than one token held

    // Rate 10, burst 5: fifteen at once, the sixteenth refused.
    for (int i = 0; i < 15; ++i) EXPECT_TRUE(rl.check("s", "b", 10, 5)) << i;
    EXPECT_FALSE(rl.check("s", "b", 10, 5));
    clock.advance(100ms);
    EXPECT_TRUE(rl.check("s", "b", 10, 5));

    EXPECT_FALSE(rl.check("s", "c", 0, 0));
    EXPECT_FALSE(rl.check("s", "c", 0, 0));

    // A clock reading earlier than the last use refills nothing.
    EXPECT_TRUE(rl.check("s", "d", 1, 0));
    clock.advance(-10s);
    EXPECT_FALSE(rl.check("s", "d", 1, 0));

    // Requests without a client address share the bucket "site:".
    EXPECT_TRUE(rl.check("t", "", 1, 0));
    EXPECT_FALSE(rl.check("t", "", 1, 0));
    EXPECT_EQ(rl.buckets->entries.count("t:"), 1u);
}

TEST(Limits, LimitReqZones) {
    FakeClock clock;
    RateLimiter rl(clock.fn());

    // Rate 2, burst 0: the second request of the same instant is refused.
    EXPECT_FALSE(rl.limit_req("z", "k", 2, 0).refused);
    EXPECT_TRUE(rl.limit_req("z", "k", 2, 0).refused);

    // Burst 5: the second waits (2 - 1) / 2 = 0.5 s, the seventh is refused.
    const LimitReqVerdict first = rl.limit_req("b", "k", 2, 5);
    EXPECT_FALSE(first.refused);
    EXPECT_EQ(first.delay, std::chrono::nanoseconds(0));
    const LimitReqVerdict second = rl.limit_req("b", "k", 2, 5);
    EXPECT_FALSE(second.refused);
    EXPECT_EQ(second.delay, 500ms);
    for (int i = 3; i <= 6; ++i) EXPECT_FALSE(rl.limit_req("b", "k", 2, 5).refused) << i;
    EXPECT_TRUE(rl.limit_req("b", "k", 2, 5).refused);
    // The refused request stays counted: excess 7; after one second it has leaked to 5 + 1.
    clock.advance(1s);
    const LimitReqVerdict later = rl.limit_req("b", "k", 2, 5);
    EXPECT_FALSE(later.refused);
    EXPECT_EQ(later.delay, 2500ms);
    EXPECT_DOUBLE_EQ(rl.zone_states->entries.at("b:k").excess, 6.0);

    // Rate 0 never limits and keeps no state.
    EXPECT_FALSE(rl.limit_req("zero", "k", 0, 0).refused);
    EXPECT_EQ(rl.zone_states->entries.count("zero:k"), 0u);
}

// Both tables, driven through their checks: `hit(key, rate, times)` sends requests for one key.
struct TrimCase {
    const char* name;
    std::function<std::size_t(RateLimiter&)> size;
    std::function<void(RateLimiter&, const std::string&, std::uint64_t rate, int times)> hit;
    std::function<bool(RateLimiter&, const std::string&)> has;
};

std::vector<TrimCase> trim_cases() {
    return {
        {"rate_limit buckets", [](RateLimiter& rl) { return rl.buckets->entries.size(); },
         [](RateLimiter& rl, const std::string& key, std::uint64_t rate, int times) {
             // Burst 99: a hundred requests empty the bucket, which is full again 100 / rate s later.
             for (int i = 0; i < times; ++i) rl.check("s", key, rate, 99);
         },
         [](RateLimiter& rl, const std::string& key) { return rl.buckets->entries.contains("s:" + key); }},
        {"limit_req states", [](RateLimiter& rl) { return rl.zone_states->entries.size(); },
         [](RateLimiter& rl, const std::string& key, std::uint64_t rate, int times) {
             for (int i = 0; i < times; ++i) rl.limit_req("z", key, rate, 1000);
         },
         [](RateLimiter& rl, const std::string& key) { return rl.zone_states->entries.contains("z:" + key); }},
    };
}

// Keys whose excess has leaked away go before any key still throttled, however recently those
// idle keys were used: a flood of new keys cannot push out the clients being held back.
TEST(Limits, TrimmingDropsIdleKeysAndKeepsThrottledOnes) {
    for (const TrimCase& c : trim_cases()) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RateLimiter rl(clock.fn());
        for (int i = 0; i < 200; ++i) c.hit(rl, "hot" + std::to_string(i), 1, 100);  // idle in ~100 s
        clock.advance(50s);
        // Used later than the throttled ones, but idle after a fraction of a second.
        for (std::size_t i = 0; c.size(rl) <= RateLimiter::MAX_ENTRIES; ++i) c.hit(rl, "idle" + std::to_string(i), 10, 1);
        clock.advance(1s);
        c.hit(rl, "fresh", 1, 1);
        EXPECT_EQ(c.size(rl), 201u);
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.has(rl, "hot" + std::to_string(i))) << i;
        EXPECT_TRUE(c.has(rl, "fresh"));
    }
}

// With no idle key, those that become idle soonest go, enough of them that the next new keys
// find room without another pass.
TEST(Limits, TrimmingWithoutIdleKeysDropsTheSoonestIdle) {
    for (const TrimCase& c : trim_cases()) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RateLimiter rl(clock.fn());
        const std::size_t soon = RateLimiter::TRIM_SLACK + 50;
        for (std::size_t i = 0; i < soon; ++i) c.hit(rl, "soon" + std::to_string(i), 1000, 1);  // idle in a millisecond
        for (std::size_t i = 0; c.size(rl) <= RateLimiter::MAX_ENTRIES; ++i) c.hit(rl, "late" + std::to_string(i), 1, 1);
        const std::size_t late = c.size(rl) - soon;
        c.hit(rl, "fresh", 1, 1);
        EXPECT_EQ(c.size(rl), RateLimiter::MAX_ENTRIES - RateLimiter::TRIM_SLACK + 1);
        for (std::size_t i = 0; i < late; ++i) ASSERT_TRUE(c.has(rl, "late" + std::to_string(i))) << i;
        // The next keys need no trim: nothing more goes.
        for (int i = 0; i < 100; ++i) c.hit(rl, "next" + std::to_string(i), 1, 1);
        EXPECT_EQ(c.size(rl), RateLimiter::MAX_ENTRIES - RateLimiter::TRIM_SLACK + 101);
    }
}

// At the bound nothing is dropped, not even idle keys.
TEST(Limits, TrimmingWaitsForTheBound) {
    for (const TrimCase& c : trim_cases()) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        RateLimiter rl(clock.fn());
        for (std::size_t i = 0; c.size(rl) < RateLimiter::MAX_ENTRIES; ++i) c.hit(rl, "k" + std::to_string(i), 1000, 1);
        clock.advance(1h);
        c.hit(rl, "fresh", 1, 1);
        EXPECT_EQ(c.size(rl), RateLimiter::MAX_ENTRIES + 1);
    }
}

}  // namespace
}  // namespace kirvo::pipeline::limits
