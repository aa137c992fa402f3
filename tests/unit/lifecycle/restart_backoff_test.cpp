/*
 * Checks the delay before a worker is replaced: it doubles on quick exits or failed starts up to a
 * ceiling, and starts over once a worker has run long enough. Times are passed in as made-up
 * points, so no test sleeps.
 */
#include <gtest/gtest.h>

#include "lifecycle/restart_backoff.hpp"

namespace kirvo::lifecycle {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = RestartBackoff::Clock;

TEST(RestartBackoff, QuickExitsDoubleTheDelayUpToTheCeiling) {
    RestartBackoff b;  // 100 ms, 5 s, 10 s
    const auto t0 = Clock::time_point{} + seconds(100);
    std::vector<long> delays;
    for (int i = 0; i < 9; ++i) delays.push_back(b.on_exit(t0 + seconds(i), milliseconds(50), false).count());
    EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

TEST(RestartBackoff, AWorkerThatRanLongEnoughStartsItOver) {
    RestartBackoff b;
    const auto t0 = Clock::time_point{} + seconds(100);
    b.on_exit(t0, milliseconds(10), false);
    // The second quick exit doubles 100 ms to 200 ms.
    b.on_exit(t0, milliseconds(10), false);
    EXPECT_EQ(b.current(), milliseconds(200));
    // The one that exits had run 10 s itself: replaced at once.
    EXPECT_EQ(b.on_exit(t0 + seconds(20), seconds(10), false), milliseconds(0));
    // Growth restarts at the first delay; without the reset this would be 400 ms.
    EXPECT_EQ(b.on_exit(t0 + seconds(21), milliseconds(10), false), milliseconds(100));
    b.on_exit(t0 + seconds(22), milliseconds(10), false);
    // Another worker of the pool ran 10 s since the delay last grew.
    EXPECT_EQ(b.on_exit(t0 + seconds(40), milliseconds(10), true), milliseconds(100));
    EXPECT_EQ(b.raised_at(), t0 + seconds(40));
}

TEST(RestartBackoff, FailedStartsFollowTheSameDelays) {
    // First delay, ceiling and the run time below which an exit counts as quick.
    RestartBackoff b(RestartBackoff::Settings{milliseconds(40), milliseconds(160), seconds(1)});
    const auto t0 = Clock::time_point{} + seconds(1);
    std::vector<long> delays;
    for (int i = 0; i < 5; ++i) delays.push_back(b.on_failure(t0, false).count());
    EXPECT_EQ(delays, (std::vector<long>{40, 80, 160, 160, 160}));
    // The flag drops the delay from 160 ms back to 40 ms.
    EXPECT_EQ(b.on_failure(t0, true), milliseconds(40));
    EXPECT_TRUE(b.is_quick(milliseconds(999)));
    // The limit is exclusive: a run of exactly one second is not quick.
    EXPECT_FALSE(b.is_quick(seconds(1)));
}

}  // namespace
}  // namespace kirvo::lifecycle
