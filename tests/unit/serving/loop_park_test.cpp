#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>

#include "serving/loop_park.hpp"

namespace asio = boost::asio;
using kirvo::serving::LoopPark;

namespace {

// Waits on `park` `rounds` times, counting each return in `woken`.
asio::awaitable<void> park_waiter(std::shared_ptr<LoopPark> park, int rounds, int& woken) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (int i = 0; i < rounds; ++i) {
        co_await park->wait();
        ++woken;
    }
}

void park_spawn(asio::io_context& ctx, std::shared_ptr<LoopPark> park, int rounds, int& woken, bool& ended) {
    asio::co_spawn(ctx, park_waiter(std::move(park), rounds, woken), [&ended](std::exception_ptr e) {
        ended = true;
        if (e) std::rethrow_exception(e);
    });
}

}  // namespace

// A waiter parked on its own event loop, waiting `rounds` times.
struct ParkedLoop {
    explicit ParkedLoop(int rounds) {
        park_spawn(ctx, park, rounds, woken, ended);
        ctx.poll();
    }
    asio::io_context ctx;
    std::shared_ptr<LoopPark> park = std::make_shared<LoopPark>(ctx.get_executor());
    int woken = 0;
    bool ended = false;
};

TEST(LoopPark, ResumeNowRunsTheWaiterBeforeItReturns) {
    ParkedLoop l(2);
    auto& [ctx, park, woken, ended] = l;
    ASSERT_EQ(woken, 0);

    int seen_inside = -1;
    asio::post(ctx, [&] {
        park->resume_now();
        seen_inside = woken;
        // Waiting again by now: a second resumption in the same frame reaches that wait.
        park->resume_now();
    });
    ctx.poll();
    EXPECT_EQ(seen_inside, 1);
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(ended);
}

// A resumption here and now leaves the timer wait of that parking behind; when it completes
// later it must not end the wait the waiter parked in since.
TEST(LoopPark, LeftoverOfAnEarlierParkingWakesNothing) {
    ParkedLoop l(2);
    auto& [ctx, park, woken, ended] = l;
    asio::post(ctx, [&] { park->resume_now(); });
    ctx.poll();
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(ended);

    park->notify();
    ctx.poll();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(ended);
}

// The waiter may own the park and end inside `resume_now`, taking the park with it; what is
// left of its timer wait then runs against nothing.
TEST(LoopPark, WaiterThatEndsInsideResumeNowTakesItsParkAlong) {
    asio::io_context ctx;
    auto park = std::make_shared<LoopPark>(ctx.get_executor());
    std::weak_ptr<LoopPark> weak = park;
    LoopPark* raw = park.get();
    int woken = 0;
    bool ended = false;
    park_spawn(ctx, std::move(park), 1, woken, ended);
    ctx.poll();
    ASSERT_FALSE(weak.expired());
    asio::post(ctx, [&] {
        raw->resume_now();
        EXPECT_EQ(woken, 1);
        EXPECT_TRUE(weak.expired());
    });
    ctx.poll();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(ended);
}

TEST(LoopPark, NotifyQueuesTheResumption) {
    ParkedLoop l(1);
    auto& [ctx, park, woken, ended] = l;
    ASSERT_EQ(woken, 0);

    int seen_inside = -1;
    asio::post(ctx, [&] {
        park->notify();
        seen_inside = woken;
    });
    ctx.poll();
    EXPECT_EQ(seen_inside, 0);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(ended);
}

// A wake that comes while nobody waits is kept for the next wait, once: several wakes make
// one return, and a resumption already taken leaves nothing behind.
TEST(LoopPark, WakeWithoutWaiterIsKeptOnce) {
    const struct {
        const char* name;
        void (*wake)(LoopPark&);
    } rows[] = {
        {"notify", [](LoopPark& p) { p.notify(); }},
        {"resume_now", [](LoopPark& p) { p.resume_now(); }},
        {"both twice",
         [](LoopPark& p) {
             p.notify();
             p.resume_now();
             p.notify();
             p.resume_now();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context ctx;
        auto park = std::make_shared<LoopPark>(ctx.get_executor());
        row.wake(*park);
        int woken = 0;
        bool ended = false;
        park_spawn(ctx, park, 2, woken, ended);
        ctx.poll();
        EXPECT_EQ(woken, 1);
        EXPECT_FALSE(ended);

        asio::post(ctx, [&] { park->resume_now(); });
        ctx.poll();
        EXPECT_EQ(woken, 2);
        EXPECT_TRUE(ended);
    }
}

TEST(LoopPark, CancellingTheWaiterEndsItsWait) {
    asio::io_context ctx;
    auto park = std::make_shared<LoopPark>(ctx.get_executor());
    asio::cancellation_signal cancel;
    int woken = 0;
    bool ended = false;
    asio::co_spawn(ctx, park_waiter(park, 1, woken),
                   asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
    ctx.poll();
    ASSERT_EQ(woken, 0);
    cancel.emit(asio::cancellation_type::terminal);
    ctx.poll();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(ended);
    // A resumption after the wait ended finds nothing to resume.
    asio::post(ctx, [&] { park->resume_now(); });
    ctx.poll();
    EXPECT_EQ(woken, 1);
}

// The event loop owns a parked waiter: tearing the loop down frees the waiter and what it holds
// (the park itself here, as a connection's loop holds its own).
TEST(LoopPark, ParkedWaiterGoesWithItsEventLoop) {
    std::weak_ptr<LoopPark> weak;
    int woken = 0;
    bool ended = false;
    {
        asio::io_context ctx;
        auto park = std::make_shared<LoopPark>(ctx.get_executor());
        weak = park;
        park_spawn(ctx, std::move(park), 1, woken, ended);
        ctx.poll();
        ASSERT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(woken, 0);
}
