#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <thread>

#include "core/async.hpp"
#include "core/body.hpp"
#include "core/body_wrappers.hpp"

namespace asio = boost::asio;
using namespace kirvo::core;
using namespace std::chrono_literals;

namespace {

// Yields the given chunks, pausing `delay` before each.
class ScriptedStream : public BodyStream {
public:
    ScriptedStream(std::deque<std::string> chunks, std::chrono::milliseconds delay = 0ms)
        : chunks_(std::move(chunks)), delay_(delay) {}
    asio::awaitable<Result<std::optional<BodyChunk>>> next() override {
        if (delay_ > 0ms) {
            asio::steady_timer t(co_await asio::this_coro::executor, delay_);
            co_await t.async_wait(use_nothrow);
        }
        if (chunks_.empty()) co_return std::optional<BodyChunk>{};
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<BodyChunk>{BodyChunk{std::move(c)}};
    }

private:
    std::deque<std::string> chunks_;
    std::chrono::milliseconds delay_;
};

template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

}  // namespace

TEST(LimitedBodyStream, ExactLimitPassesOneMoreFails) {
    struct Case {
        std::deque<std::string> chunks;
        std::uint64_t limit;
        bool ok;
    } cases[] = {
        {{"12345", "67890"}, 10, true},
        {{"12345", "678901"}, 10, false},
        {{}, 0, true},
        {{"x"}, 0, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto r = run([&]() -> asio::awaitable<Result<std::string>> {
            LimitedBodyStream s(std::make_unique<ScriptedStream>(c.chunks), c.limit);
            co_return co_await read_body_to_string(s, UINT64_MAX);
        }());
        EXPECT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().display(), "config error: request body too large");
        }
    }
}

TEST(IdleTimeoutBodyStream, SlowChunkTimesOutSteadyChunksDoNot) {
    auto slow = run([]() -> asio::awaitable<Result<std::string>> {
        IdleTimeoutBodyStream s(std::make_unique<ScriptedStream>(std::deque<std::string>{"a"}, 300ms), 50ms,
                                [] { return KirvoError::config("client body timeout"); });
        co_return co_await read_body_to_string(s, UINT64_MAX);
    }());
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().text(), "client body timeout");

    // Each wait is counted afresh: many chunks below the limit never time out in total.
    auto steady = run([]() -> asio::awaitable<Result<std::string>> {
        IdleTimeoutBodyStream s(
            std::make_unique<ScriptedStream>(std::deque<std::string>{"a", "b", "c", "d", "e"}, 20ms), 200ms);
        co_return co_await read_body_to_string(s, UINT64_MAX);
    }());
    ASSERT_TRUE(steady.ok());
    EXPECT_EQ(steady.value(), "abcde");
}

TEST(RunBlocking, ResumesOnTheCallingThread) {
    asio::thread_pool pool(1);
    asio::io_context io;
    std::thread::id caller, worker, after;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
            caller = std::this_thread::get_id();
            int v = co_await run_blocking(pool, [&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            after = std::this_thread::get_id();
            co_return v;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(fut.get(), 42);
    EXPECT_NE(caller, worker);
    EXPECT_EQ(caller, after);
    pool.join();
}
