/*
 * Checks the server session cache: how long entries live, when they disappear and what happens
 * when the cache is full. Where time matters, the test passes in a clock that it moves by hand, so
 * the limits are checked to the second without waiting.
 */
#include <gtest/gtest.h>

#include "tls/session_cache.hpp"

namespace kirvo::tls {
namespace {

using namespace std::chrono_literals;
using Clock = TimedServerSessionCache::Clock;

// The function from fn() keeps a pointer to this object, so the clock must outlive the cache and
// stay where it is. The tests therefore declare it before the cache.
struct FakeClock {
    Clock::time_point now = Clock::time_point(1000h);
    TimedServerSessionCache::Now fn() {
        return [this] { return now; };
    }
};

TEST(SessionCacheTest, LifetimeIsTheTimeoutButAtLeastSixtySeconds) {
    struct Case {
        std::uint64_t timeout;
        std::chrono::seconds lifetime;
    };
    for (const Case& c : std::vector<Case>{{0, 60s}, {10, 60s}, {60, 60s}, {61, 61s}, {300, 300s}}) {
        SCOPED_TRACE(c.timeout);
        EXPECT_EQ(TimedServerSessionCache(512, c.timeout).lifetime(), c.lifetime);
    }
}

TEST(SessionCacheTest, EntriesExpireExactlyAtTheirLifetime) {
    FakeClock clock;
    TimedServerSessionCache cache(8, 300, clock.fn());
    EXPECT_TRUE(cache.put("k", "v"));
    clock.now += 299s;
    EXPECT_EQ(cache.get("k"), "v");
    // Now exactly 300 seconds after the put: the entry is gone at its lifetime, not one second
    // later.
    clock.now += 1s;
    EXPECT_EQ(cache.get("k"), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(SessionCacheTest, GetKeepsTheStoredExpiry) {
    FakeClock clock;
    TimedServerSessionCache cache(8, 60, clock.fn());
    cache.put("k", "v");
    clock.now += 50s;
    EXPECT_EQ(cache.get("k"), "v");
    // 60 seconds after the put but only 10 after the last get; if get renewed the expiry, the
    // entry would still be there.
    clock.now += 10s;
    EXPECT_EQ(cache.get("k"), std::nullopt);
}

TEST(SessionCacheTest, TakeRemovesTheEntry) {
    TimedServerSessionCache cache(8, 300);
    cache.put("k", "v");
    EXPECT_EQ(cache.take("k"), "v");
    EXPECT_EQ(cache.take("k"), std::nullopt);
    EXPECT_EQ(cache.get("k"), std::nullopt);
    EXPECT_TRUE(cache.can_cache());
}

TEST(SessionCacheTest, CapacityEvictsOneEntryBeforeEachInsertion) {
    // With room for one entry, the victim is certain: "a" has to go before "b" is stored. With two
    // entries the test cannot say which one goes.
    TimedServerSessionCache one(1, 300);
    one.put("a", "1");
    one.put("b", "2");
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(one.get("a"), std::nullopt);
    EXPECT_EQ(one.get("b"), "2");

    // Full, and the key is already present: one entry goes first (perhaps another key), then the
    // value is replaced, so the cache may end one short of its capacity.
    TimedServerSessionCache two(2, 300);
    two.put("a", "1");
    two.put("b", "2");
    two.put("a", "3");
    EXPECT_GE(two.size(), 1u);
    EXPECT_LE(two.size(), 2u);
    EXPECT_EQ(two.get("a"), "3");
}

TEST(SessionCacheTest, ExpiredEntriesMakeRoomWithoutEviction) {
    FakeClock clock;
    // At the third put "old" is 60 seconds old and "newer" 30. Dropping the expired entry frees
    // the place, so "newer" must survive; an eviction could have taken it instead.
    TimedServerSessionCache cache(2, 60, clock.fn());
    cache.put("old", "1");
    clock.now += 30s;
    cache.put("newer", "2");
    clock.now += 30s;  // "old" expires now
    cache.put("newest", "3");
    EXPECT_EQ(cache.get("newer"), "2");
    EXPECT_EQ(cache.get("newest"), "3");
}

}  // namespace
}  // namespace kirvo::tls
