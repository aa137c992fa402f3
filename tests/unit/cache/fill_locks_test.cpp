/*
 * Checks the per-key locks of the cache store by running coroutines on an io_context that the test
 * steps by hand. A test spawns takers, settles the context, and then looks at the guards and at
 * the store's lock table. Dropping a guard releases its lock, but a waiter resumes only when its
 * context is run again, so a settle has to come between a release and a check on the next holder.
 * The cases cover handover, separate keys, a wait that runs out, cancellation and a release from
 * another thread.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "cache/store.hpp"

using namespace kirvo;
namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

// Runs the context until nothing is ready to run (timers far away do not count).
void settle(asio::io_context& io) {
    // A context that ran out of work is stopped, and poll would then return at once; restart makes
    // it usable for the next step.
    io.restart();
    io.poll();
}

// Coroutines take their inputs as parameters: a capturing lambda coroutine would outlive its
// captures.
asio::awaitable<void> take(const cache::CacheStore& store, std::string key, std::chrono::milliseconds limit,
                           std::optional<cache::CacheLockGuard>& out) {
    // While the wait lasts `out` stays empty. A filled `out` whose guard is not held means the
    // wait ended without the lock, so tests check both.
    out = co_await store.acquire_lock(std::move(key), limit);
}

// Takes the lock and lets it go at once, noting whether it was held.
asio::awaitable<void> take_and_note(const cache::CacheStore& store, std::string key, bool& held,
                                    std::thread::id* thread = nullptr) {
    // An hour is far beyond a test's run, so this wait ends by getting the lock and not by its
    // limit.
    cache::CacheLockGuard g = co_await store.acquire_lock(std::move(key), std::chrono::hours(1));
    held = g.held();
    if (thread != nullptr && held) *thread = std::this_thread::get_id();
}

void spawn(asio::io_context& io, asio::awaitable<void> task) {
    // Rethrowing from the completion handler brings the exception out of poll or run and into the
    // test; otherwise it would be lost.
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
}

TEST(FillLocks, SecondTakerWaitsForTheRelease) {
    asio::io_context io;
    const cache::CacheStore store("/unused");
    std::optional<cache::CacheLockGuard> first;
    bool second_held = false;
    spawn(io, take(store, std::string("s|k"), 1h, first));
    settle(io);
    ASSERT_TRUE(first && first->held());
    spawn(io, take_and_note(store, std::string("s|k"), second_held));
    settle(io);
    EXPECT_FALSE(second_held);
    // A false second_held alone could also mean a refused taker; the waiter count shows that it is
    // parked.
    EXPECT_EQ(store.locks().waiters("s|k"), 1u);
    first.reset();
    settle(io);
    EXPECT_TRUE(second_held);
    // The second guard went out of scope: nothing is held any more.
    EXPECT_FALSE(store.locks().is_held("s|k"));
}

TEST(FillLocks, OneReleaseMakesOneNewHolderAmongThreeWaiters) {
    asio::io_context io;
    const cache::CacheStore store("/unused");
    std::vector<std::optional<cache::CacheLockGuard>> guards(4);
    for (auto& g : guards) spawn(io, take(store, std::string("k"), 1h, g));
    settle(io);
    auto holders = [&] {
        int n = 0;
        for (auto& g : guards) n += g && g->held();
        return n;
    };
    EXPECT_EQ(holders(), 1);
    EXPECT_EQ(store.locks().waiters("k"), 3u);
    // Only the holder's optional is filled, as the three waiters have not returned yet, so this is
    // one release. Of four takers, one is then gone, one holds and two wait; waking all of them
    // would break these counts.
    for (auto& g : guards)
        if (g) g.reset();
    settle(io);
    EXPECT_EQ(holders(), 1);
    EXPECT_EQ(store.locks().waiters("k"), 2u);
}

TEST(FillLocks, DifferentKeysDoNotWait) {
    asio::io_context io;
    const cache::CacheStore store("/unused");
    std::vector<std::optional<cache::CacheLockGuard>> keep(3);
    // The keys share a part on one side of the bar or the other, so a lock that compared just one
    // part would make one of them wait.
    const char* keys[] = {"a|x", "b|x", "a|y"};
    for (int i = 0; i < 3; ++i) spawn(io, take(store, std::string(keys[i]), 1h, keep[i]));
    settle(io);
    for (auto& g : keep) EXPECT_TRUE(g && g->held());
}

TEST(FillLocks, AWaitThatRunsOutGoesOnWithoutTheLock) {
    asio::io_context io;
    const cache::CacheStore store("/unused");
    std::optional<cache::CacheLockGuard> first, second;
    spawn(io, take(store, std::string("k"), 1h, first));
    spawn(io, take(store, std::string("k"), 1ms, second));
    // Real time has to pass here for the 1ms timer to fire, which settle does not wait for.
    // run_for returns early once both coroutines are done.
    io.run_for(10s);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->held());
    EXPECT_FALSE(second->held());
    // Letting go of a guard that holds nothing leaves the holder's lock alone.
    second.reset();
    EXPECT_TRUE(store.locks().is_held("k"));
}

TEST(FillLocks, ACancelledWaiterLeavesTheTableAsItWas) {
    asio::io_context io;
    const cache::CacheStore store("/unused");
    std::optional<cache::CacheLockGuard> first;
    spawn(io, take(store, std::string("k"), 1h, first));
    settle(io);
    asio::cancellation_signal cancel;
    bool waiter_ended = false;
    // The slot belongs to the completion handler, and co_spawn passes its signal on to the
    // coroutine. Terminal is the type a spawned coroutine reacts to by default.
    asio::co_spawn(io, store.acquire_lock("k", 1h),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, cache::CacheLockGuard g) {
                       waiter_ended = true;
                       EXPECT_FALSE(g.held());
                   }));
    settle(io);
    EXPECT_EQ(store.locks().waiters("k"), 1u);
    cancel.emit(asio::cancellation_type::terminal);
    settle(io);
    EXPECT_TRUE(waiter_ended);
    EXPECT_TRUE(store.locks().is_held("k"));
    // The cancelled waiter must have left the queue, or a later release could hand the lock to a
    // taker that is gone.
    EXPECT_EQ(store.locks().waiters("k"), 0u);
    first.reset();
    // No settle comes before this check: with nobody waiting, the release itself frees the key.
    EXPECT_FALSE(store.locks().is_held("k"));
}

TEST(FillLocks, AReleaseOnAnotherThreadWakesTheWaiterOnItsOwn) {
    asio::io_context holder_io, waiter_io;
    const cache::CacheStore store("/unused");
    std::optional<cache::CacheLockGuard> first;
    spawn(holder_io, take(store, std::string("k"), 1h, first));
    settle(holder_io);
    // A default id matches no running thread, so the last check also fails if the waiter never
    // wrote it.
    std::thread::id woke_on;
    bool held = false;
    spawn(waiter_io, take_and_note(store, std::string("k"), held, &woke_on));
    settle(waiter_io);
    std::thread t([&] { first.reset(); });
    // Joining first makes sure that the release is over before the waiter's context runs. Had the
    // waiter been resumed inside the release, woke_on would be the id of the other thread.
    t.join();
    settle(waiter_io);
    EXPECT_TRUE(held);
    EXPECT_EQ(woke_on, std::this_thread::get_id());
}

}  // namespace
