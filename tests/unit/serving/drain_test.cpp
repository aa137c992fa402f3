// Service groups: the live-connection count, waiting for it to drain, and stopping the tasks.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>

#include "serving/drain.hpp"
#include "test_support.hpp"

using namespace kirvo;
using namespace kirvo::serving;
using namespace kirvo::serving::test;

namespace {

// Each call without an argument makes a new tracker. Pass one in when the test also needs guards
// that count on the same tracker as the group.
ActiveServices empty_group(std::shared_ptr<DrainTracker> t = std::make_shared<DrainTracker>()) {
    return ActiveServices(ShutdownSender(), {}, std::move(t));
}

// Suspends the coroutine and not its thread, so other work on the same context goes on meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(core::use_nothrow);
}

}  // namespace

// A guard adds one to the count for as long as it lives, so the scopes take it through 1, 2, 1 and
// 0.
TEST(DrainGuard, CountsLiveConnections) {
    auto t = std::make_shared<DrainTracker>();
    {
        DrainGuard a(t);
        EXPECT_EQ(t->active(), 1u);
        {
            DrainGuard b(t);
            EXPECT_EQ(t->active(), 2u);
        }
        EXPECT_EQ(t->active(), 1u);
    }
    EXPECT_EQ(t->active(), 0u);
}

TEST(ActiveServices, GroupWithoutTasksStopsAtOnce) {
    Runtime rt;
    auto g = empty_group();
    EXPECT_EQ(g.task_count(), 0u);
    rt.run_void([](ActiveServices& g) -> asio::awaitable<void> { co_await g.stop(); }(g));
    EXPECT_EQ(g.task_count(), 0u);
}

TEST(ActiveServices, ZeroLimitOnlyReportsTheCount) {
    Runtime rt;
    auto t = std::make_shared<DrainTracker>();
    auto g = empty_group(t);
    auto wait = [&](std::chrono::milliseconds limit) {
        return rt.run([](ActiveServices& g, std::chrono::milliseconds l) -> asio::awaitable<bool> {
            co_return co_await g.wait_for_drain(l);
        }(g, limit));
    };
    EXPECT_TRUE(wait(0ms));
    {
        // With two connections alive both waits give false, the first without waiting and the
        // second once its 50 ms have run out.
        DrainGuard a(t), b(t);
        EXPECT_FALSE(wait(0ms));
        EXPECT_FALSE(wait(50ms));
    }
    EXPECT_TRUE(wait(0ms));
    // Nothing is alive any more, so even a limit of a minute must return at once.
    EXPECT_TRUE(wait(60000ms));
    // The test never starts the drain itself: waiting for it did.
    EXPECT_TRUE(t->draining());
}

TEST(ActiveServices, DrainEndsWhenTheLastConnectionEnds) {
    Runtime rt;
    auto t = std::make_shared<DrainTracker>();
    auto g = empty_group(t);
    // Held by pointer so the test can end this connection at a moment of its choosing.
    auto guard = std::make_unique<DrainGuard>(t);
    // The group is a parameter and not a capture: co_spawn returns while the coroutine still runs,
    // and captures would be gone with the lambda by then.
    auto fut = asio::co_spawn(rt.context(0),
                              [](ActiveServices& g) -> asio::awaitable<bool> {
                                  co_return co_await g.wait_for_drain(std::chrono::seconds(60));
                              }(g),
                              asio::use_future);
    // A connection that starts and ends while the drain waits also wakes it.
    std::this_thread::sleep_for(50ms);
    { DrainGuard extra(t); }
    // The extra guard took the count from 1 to 2 and back; here it reaches zero and the wait may
    // end.
    guard.reset();
    EXPECT_TRUE(fut.get());  // a broken wake-up would wait the whole minute
}

TEST(ActiveServices, StopSignalsEveryTaskAndWaitsForThem) {
    Runtime rt;
    ShutdownSender tx;
    std::atomic<int> ended{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 3; ++i) {
        // Spreads the tasks over two contexts, so the signal has to cross threads.
        tasks.push_back(spawn_task(rt.context(i % 2).get_executor(),
                                   [](ShutdownReceiver rx, std::atomic<int>& n) -> asio::awaitable<void> {
                                       co_await rx.wait();
                                       // Delays the end past the signal, so a stop() that did not
                                       // wait would find fewer than three tasks ended.
                                       co_await sleep_for(20ms);
                                       ++n;
                                   }(tx.subscribe(), ended),
                                   "test task"));
    }
    // The receivers were subscribed in the loop above, before the sender moves into the group.
    ActiveServices g(std::move(tx), std::move(tasks), std::make_shared<DrainTracker>());
    EXPECT_EQ(ended.load(), 0);
    rt.run_void([](ActiveServices& g) -> asio::awaitable<void> { co_await g.stop(); }(g));
    EXPECT_EQ(ended.load(), 3);
}

TEST(ActiveServices, ReleasingTheGroupLetsTasksEndOnTheirOwn) {
    Runtime rt;
    std::optional<ActiveServices> g;
    // A second handle to the same task, needed to wait for it once the group is gone.
    TaskHandle h;
    {
        ShutdownSender tx;
        h = spawn_task(rt.context(1).get_executor(),
                       [](ShutdownReceiver rx) -> asio::awaitable<void> { co_await rx.wait(); }(tx.subscribe()),
                       "test task");
        g.emplace(std::move(tx), std::vector<TaskHandle>{h}, std::make_shared<DrainTracker>());
    }
    g.reset();  // the sender goes first: the task sees the order to stop
    rt.run_void([](TaskHandle h) -> asio::awaitable<void> { co_await h.wait(); }(h));
    EXPECT_TRUE(h.done());
}

TEST(DrainTracker, DrainCallbacksRunOnceAtStartAndAtOnceAfter) {
    DrainTracker t;
    int calls = 0;
    auto reg = t.on_drain([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    t.start_drain();
    t.start_drain();
    EXPECT_EQ(calls, 1);
    // The drain has already begun, so the callback runs during registration and the count is 2
    // right away.
    auto late = t.on_drain([&] { ++calls; });
    EXPECT_EQ(calls, 2);
}
