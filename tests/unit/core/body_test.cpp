/*
 * Runs coroutine body streams on a short-lived event loop and checks the wrappers around them: a
 * size limit, an idle timeout and a tee that copies a body into a sink while passing it on.
 * In-memory streams feed the wrappers, and the test reads from the outer end until the end marker
 * or an error. The tee's sink does its work on a thread pool and notes it in a log shared with the
 * test. That log is guarded by a mutex while both sides run, so a test must lock it or join the
 * pool before reading.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>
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
    // A delay of zero, the default, skips the timer altogether, so next() then completes without
    // suspending.
    ScriptedStream(std::deque<std::string> chunks, std::chrono::milliseconds delay = 0ms)
        : chunks_(std::move(chunks)), delay_(delay) {}
    asio::awaitable<Result<std::optional<BodyChunk>>> next() override {
        if (delay_ > 0ms) {
            // The timer runs on the coroutine's own executor, so the wait keeps the loop free for
            // other work, such as a timeout racing against it.
            asio::steady_timer t(co_await asio::this_coro::executor, delay_);
            co_await t.async_wait(use_nothrow);
        }
        // An empty optional marks the end of the body, and a further call gives it again. The
        // pause above comes before the end marker too, not just before chunks.
        if (chunks_.empty()) co_return std::optional<BodyChunk>{};
        // The string is moved out before pop_front, which destroys the element.
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<BodyChunk>{BodyChunk{std::move(c)}};
    }

private:
    std::deque<std::string> chunks_;
    std::chrono::milliseconds delay_;
};

// Drives one coroutine to completion on the calling thread. io.run() returns when the loop has no
// work left, so the future is ready by then, and get() passes on the value or rethrows an
// exception that left the coroutine.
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
        // The lambda is called at once and its captures live in the temporary closure, not in the
        // coroutine. That works because the temporary lasts until the end of the full expression,
        // and run() has finished the coroutine by then. Storing the awaitable and running it in a
        // later statement would leave the captures dangling.
        auto r = run([&]() -> asio::awaitable<Result<std::string>> {
            LimitedBodyStream s(std::make_unique<ScriptedStream>(c.chunks), c.limit);
            // The reader's own cap is set as high as it goes, so a size error can come only from
            // the wrapper under test.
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
        // The chunk takes 300 ms against a limit of 50 ms, a gap wide enough to hold on a busy
        // machine. The callable builds the error that the reader gets, which is why its exact text
        // is expected below.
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
            // The coroutine is suspended while the callable runs on the pool's one thread, and the
            // callable's return value becomes the result of the co_await.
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
    // Code after the co_await may touch state owned by the loop without a lock only if it is back
    // on the loop's thread, which this comparison establishes.
    EXPECT_EQ(caller, after);
    pool.join();
}

namespace {

// What a tee did to its sink, kept apart from the sink (which the tee lets go on the pool).
struct SinkLog {
    // Needed because the sink writes from the pool's thread while a test may look at the log from
    // the loop's thread.
    std::mutex mutex;
    std::string bytes;
    std::size_t appends = 0;
    // Stays empty until finish is called, so "never finished" differs from "finished with 0
    // bytes". The same holds for settled_ok and a false outcome.
    std::optional<std::uint64_t> finished;
    std::optional<bool> settled_ok;
    std::thread::id settled_on;
    bool released = false;
};

class RecordingSink final : public TeeSink {
public:
    RecordingSink(std::shared_ptr<SinkLog> log, bool fail_appends = false)
        : log_(std::move(log)), fail_(fail_appends) {}
    // Records the moment the last owner lets go. The lock is released at the end of the
    // destructor's body, before the log_ member is destroyed, so the mutex is still there to be
    // unlocked.
    ~RecordingSink() override {
        std::lock_guard l(log_->mutex);
        log_->released = true;
    }
    Status append(std::span<const BodyChunk> chunks) override {
        // Fails before touching the log, so bytes and appends keep their initial values in the
        // failing case.
        if (fail_) return KirvoError::io(IoError::custom(ENOSPC, "disk full"));
        std::lock_guard l(log_->mutex);
        for (const BodyChunk& c : chunks) log_->bytes += *chunk_bytes(c);
        // Counts calls, not chunks: a batch of several chunks adds one.
        ++log_->appends;
        return {};
    }
    Status finish(std::uint64_t total) override {
        std::lock_guard l(log_->mutex);
        log_->finished = total;
        return {};
    }
    void settled(const Status& outcome) override {
        std::lock_guard l(log_->mutex);
        log_->settled_ok = outcome.ok();
        log_->settled_on = std::this_thread::get_id();
    }

private:
    std::shared_ptr<SinkLog> log_;
    bool fail_;
};

// Chunks that are all here at once (the end too), then an error when told; it tells its size
// when asked to.
class ReadyStream final : public BodyStream {
public:
    ReadyStream(std::deque<std::string> chunks, bool fail_at_end = false, bool sized = false)
        : chunks_(std::move(chunks)), fail_(fail_at_end), sized_(sized) {}
    // Both ways of reading go through take(), so a reader may mix them without losing or
    // reordering chunks.
    asio::awaitable<Result<std::optional<BodyChunk>>> next() override { co_return take(); }
    // The outer optional is always filled, even at the end or on an error. A reader that tries
    // next_now first therefore never has to fall back on next() with this stream.
    std::optional<Result<std::optional<BodyChunk>>> next_now() override { return take(); }
    // Counts what is still to come, not the original length: for "ab" and "cd" it is 4 at first
    // and 2 after one chunk.
    std::optional<std::uint64_t> size_hint() const override {
        if (!sized_) return std::nullopt;
        std::uint64_t n = 0;
        for (const std::string& c : chunks_) n += c.size();
        return n;
    }

private:
    Result<std::optional<BodyChunk>> take() {
        if (chunks_.empty()) {
            // The error takes the place of the end marker, so it arrives after the queued chunks
            // have been delivered.
            if (fail_) return KirvoError::config("backend cut off");
            return std::optional<BodyChunk>{};
        }
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        return std::optional<BodyChunk>{BodyChunk{std::move(c)}};
    }
    std::deque<std::string> chunks_;
    bool fail_;
    bool sized_;
};

// Reads the stream to its end (by `next_now` first when asked): the bytes, or the error text.
asio::awaitable<std::string> read_all(BodyStream& s, bool now_first) {
    std::string out;
    for (;;) {
        std::optional<Result<std::optional<BodyChunk>>> r;
        // An empty result here means that nothing is ready yet, not that the body has ended, so
        // the next line waits for the chunk instead.
        if (now_first) r = s.next_now();
        if (!r) r.emplace(co_await s.next());
        // Joins the bytes received so far and the error text with a bar, so one string shows both,
        // as in "abcd|backend cut off".
        if (!r->ok()) co_return out + "|" + r->error().text();
        // Only a missing chunk ends the loop. A chunk of zero bytes is present and is read like
        // any other.
        if (!r->value()) co_return out;
        out += *chunk_bytes(std::move(*r->value()));
    }
}

}  // namespace

TEST(TeeBodyStream, PassesTheChunksOnAndFinishesTheSinkBeforeTheEnd) {
    for (const bool now_first : {false, true}) {
        SCOPED_TRACE(now_first);
        asio::thread_pool pool(1);
        auto log = std::make_shared<SinkLog>();
        std::thread::id loop_thread;
        const std::string got = run([&]() -> asio::awaitable<std::string> {
            loop_thread = std::this_thread::get_id();
            // The empty middle chunk checks that zero bytes are not taken for the end. The total
            // passed to finish is 2 + 0 + 3 = 5, well below the cap of 100.
            TeeBodyStream tee(std::make_shared<ReadyStream>(std::deque<std::string>{"ab", "", "cde"}),
                              std::make_shared<RecordingSink>(log), pool, 100);
            co_return co_await read_all(tee, now_first);
        }());
        // The sink is let go on the pool, possibly after the reader has its last byte. Joining
        // waits for that, and afterwards the log can be read without its mutex.
        pool.join();
        EXPECT_EQ(got, "abcde");
        EXPECT_EQ(log->bytes, "abcde");
        EXPECT_EQ(log->finished, 5u);
        EXPECT_EQ(log->settled_ok, true);
        // The sink's outcome is reported on the loop's thread, although its writes happen on the
        // pool.
        EXPECT_EQ(log->settled_on, loop_thread);
        EXPECT_TRUE(log->released);
    }
}

TEST(TeeBodyStream, WritesBatchByBatchWhileTheBodyStreams) {
    asio::thread_pool pool(1);
    auto log = std::make_shared<SinkLog>();
    // Makes a body of 64 * 65536 = 4194304 bytes. Each chunk is filled with one letter and
    // neighbours differ, so a lost or swapped chunk shows in the comparison.
    const std::size_t chunk = 64 * 1024, count = 64;
    std::size_t most_held = 0;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) expected += std::string(chunk, static_cast<char>('a' + i % 26));
    const std::string got = run([&]() -> asio::awaitable<std::string> {
        std::deque<std::string> chunks;
        for (std::size_t i = 0; i < count; ++i) chunks.push_back(expected.substr(i * chunk, chunk));
        TeeBodyStream tee(std::make_shared<ScriptedStream>(std::move(chunks)), std::make_shared<RecordingSink>(log),
                          pool, UINT64_MAX);
        std::string out;
        for (;;) {
            auto r = co_await tee.next();
            if (!r.ok() || !r->has_value()) break;
            out += *chunk_bytes(std::move(**r));
            // The lock lasts to the end of this loop pass and is gone before the next co_await.
            // Held across it, it would block the sink on the pool while the tee may be waiting for
            // that sink.
            std::lock_guard l(log->mutex);
            // The chunk just received is already part of out, so it counts as held until the sink
            // has it.
            most_held = std::max(most_held, out.size() - log->bytes.size());
        }
        co_return out;
    }());
    pool.join();
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log->bytes, expected);
    // Never more than a batch and the chunk in flight waits for the sink.
    EXPECT_LE(most_held, TeeBodyStream::TEE_BATCH + chunk);
    // Shows that the bytes went out in many writes: one large append at the end would give a count
    // of 1.
    EXPECT_GE(log->appends, count * chunk / TeeBodyStream::TEE_BATCH);
}

TEST(TeeBodyStream, LetsTheSinkGoWhenTheBodyFailsOutgrowsItsCapOrIsLeft) {
    struct Case {
        const char* what;
        std::deque<std::string> chunks;
        bool fail;
        std::uint64_t cap;
        bool read_to_end;
        std::string want;
    };
    // In the second row the first two chunks fill the cap of 4 exactly and "e" takes the total to
    // 5. The copy is given up at that point, yet the reader still receives all five bytes.
    const Case cases[] = {
        {"body fails", {"ab", "cd"}, true, 100, true, "abcd|backend cut off"},
        {"over the cap", {"ab", "cd", "e"}, false, 4, true, "abcde"},
        {"left before the end", {"ab", "cd"}, false, 100, false, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::thread_pool pool(1);
        auto log = std::make_shared<SinkLog>();
        const std::string got = run([&]() -> asio::awaitable<std::string> {
            TeeBodyStream tee(std::make_shared<ReadyStream>(c.chunks, c.fail), std::make_shared<RecordingSink>(log),
                              pool, c.cap);
            // In the row that does not read to the end, the coroutine returns after one chunk and
            // the tee is destroyed with the body unfinished.
            if (c.read_to_end) co_return co_await read_all(tee, false);
            auto first = co_await tee.next();
            co_return *chunk_bytes(std::move(**first));
        }());
        pool.join();
        EXPECT_EQ(got, c.want);
        // Neither finish nor settled has been called in these cases; the sink's destruction is the
        // one sign it gets that the copy was abandoned.
        EXPECT_EQ(log->finished, std::nullopt);
        EXPECT_EQ(log->settled_ok, std::nullopt);
        EXPECT_TRUE(log->released);
    }
}

TEST(TeeBodyStream, AFailingSinkIsReportedAndTheBodyStillFlows) {
    asio::thread_pool pool(1);
    auto log = std::make_shared<SinkLog>();
    const std::string got = run([&]() -> asio::awaitable<std::string> {
        TeeBodyStream tee(std::make_shared<ReadyStream>(std::deque<std::string>{"ab", "cd"}),
                          std::make_shared<RecordingSink>(log, true), pool, 100);
        co_return co_await read_all(tee, false);
    }());
    pool.join();
    EXPECT_EQ(got, "abcd");
    // A failed write is reported as false, unlike an abandoned copy, where nothing is reported.
    // The sink is not finished afterwards, so an incomplete copy is never marked as whole.
    EXPECT_EQ(log->settled_ok, false);
    EXPECT_EQ(log->finished, std::nullopt);
    EXPECT_TRUE(log->released);
}

TEST(TeeBodyStream, ABodyOfKnownLengthIsStoredBeforeItsLastChunkGoesOn) {
    asio::thread_pool pool(1);
    auto log = std::make_shared<SinkLog>();
    std::optional<std::uint64_t> finished_at_last_chunk;
    run([&]() -> asio::awaitable<int> {
        // The last flag makes the stream tell its size, so the tee can recognise the second chunk
        // as the final one without first asking for the end.
        TeeBodyStream tee(std::make_shared<ReadyStream>(std::deque<std::string>{"ab", "cd"}, false, true),
                          std::make_shared<RecordingSink>(log), pool, 100);
        (void)co_await tee.next();
        (void)co_await tee.next();
        {
            // The extra braces limit the lock to this one read, so it is not held over the next
            // co_await.
            std::lock_guard l(log->mutex);
            finished_at_last_chunk = log->finished;
        }
        auto end = co_await tee.next();
        co_return end.ok() && !end->has_value() ? 0 : 1;
    }());
    pool.join();
    // The value was taken after the second chunk and before the end was asked for, so 4 means the
    // sink had been finished by the time the reader held the whole body.
    EXPECT_EQ(finished_at_last_chunk, 4u);
    EXPECT_EQ(log->bytes, "abcd");
    EXPECT_EQ(log->settled_ok, true);
}
