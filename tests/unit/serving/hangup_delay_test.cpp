#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>

#include "serving/hangup_delay.hpp"

namespace asio = boost::asio;
using kirvo::serving::DelayedWatchStart;
using kirvo::serving::HangupDelays;

namespace {

void count(void* arg) { ++*static_cast<int*>(arg); }

// Runs `ctx` until `fired` reaches `want` or nothing is left to run.
void run_until(asio::io_context& ctx, const int& fired, int want) {
    ctx.restart();
    while (fired < want && ctx.run_one() > 0) {
    }
}

}  // namespace

// One watch start, as a connection uses it: scheduled for each exchange, fired or cancelled, and
// scheduled again on the same loop.
TEST(HangupDelays, AWatchStartFiresAfterAPeriodEachTimeItIsScheduled) {
    asio::io_context ctx;
    int fired = 0;
    DelayedWatchStart w(&count, &fired);

    for (int round = 1; round <= 3; ++round) {
        const auto joined = std::chrono::steady_clock::now();
        w.schedule(ctx.get_executor());
        ASSERT_TRUE(w.scheduled());
        w.schedule(ctx.get_executor());  // already in the list: no second entry
        run_until(ctx, fired, round);
        EXPECT_EQ(fired, round);
        EXPECT_GE(std::chrono::steady_clock::now() - joined, HangupDelays::kPeriod);
        EXPECT_FALSE(w.scheduled());
    }

    // Cancelled before its time: it never fires, and the loop's timer stops with the list empty.
    w.schedule(ctx.get_executor());
    w.cancel();
    EXPECT_FALSE(w.scheduled());
    ctx.restart();
    ctx.run();
    EXPECT_EQ(fired, 3);

    // Scheduled again after the cancel, it fires once more.
    w.schedule(ctx.get_executor());
    run_until(ctx, fired, 4);
    EXPECT_EQ(fired, 4);
}

// Each loop keeps its own list: a watch start on one loop is not fired by another's ticks.
TEST(HangupDelays, EachLoopFiresOnlyItsOwn) {
    asio::io_context a;
    asio::io_context b;
    int fired_a = 0;
    int fired_b = 0;
    DelayedWatchStart wa(&count, &fired_a);
    DelayedWatchStart wb(&count, &fired_b);
    wa.schedule(a.get_executor());
    wb.schedule(b.get_executor());
    run_until(a, fired_a, 1);
    EXPECT_EQ(fired_a, 1);
    EXPECT_EQ(fired_b, 0);
    EXPECT_TRUE(wb.scheduled());
    run_until(b, fired_b, 1);
    EXPECT_EQ(fired_b, 1);
}
