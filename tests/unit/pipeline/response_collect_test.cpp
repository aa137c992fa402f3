/*
 * Checks how `collect_answer` gathers a response body up to a cap. A body within the cap comes
 * back twice, as kept bytes and in the response; a larger one stays whole in the response with
 * nothing kept; one that doesn't end in time gives an error. The helpers build answers from bytes,
 * streams or files, and `drain` reads a passed-on body back for comparison.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>

#include <deque>

#include "core/async.hpp"
#include "pipeline/response_collect.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

// Gives its chunks one by one, then ends; or, when told to stall, never ends.
class ChunkStream final : public core::BodyStream {
public:
    ChunkStream(std::deque<std::string> chunks, bool stall) : chunks_(std::move(chunks)), stall_(stall) {}
    // An empty optional marks the end of the body. Chunks are moved out of the queue, so a stream
    // can be read only once.
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (chunks_.empty()) {
            if (stall_) {
                // The timer lives in the coroutine's frame and so outlasts the wait. An hour is
                // far longer than the test should take, so the collector's own limit has to end
                // it.
                boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(core::use_nothrow);
            }
            co_return std::optional<core::BodyChunk>{};
        }
        std::string c = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::optional<core::BodyChunk>(core::BodyChunk{std::move(c)});
    }

private:
    std::deque<std::string> chunks_;
    bool stall_;
};

core::Response answer(core::Body body) {
    core::Response r;
    // An uncommon status and an `x-app` field, to show that the collector keeps what it was given.
    // The transfer-encoding should go only when the body is kept.
    r.status = 203;
    r.headers.set("transfer-encoding", "chunked");
    r.headers.set("x-app", "1");
    r.body = std::move(body);
    return r;
}

core::Body stream_of(std::deque<std::string> chunks, bool stall = false) {
    return core::Body(core::Body::Stream(std::make_shared<ChunkStream>(std::move(chunks), stall)));
}

// Runs `next` once per chunk until the end. An error also ends the loop, and the shortened text
// then fails the caller's comparison.
std::string drain(const core::Response& r) {
    const core::Body::Stream* s = r.body.stream();
    if (s == nullptr) return test::body_text(r);
    std::string out;
    for (;;) {
        auto chunk = test::run((*s)->next());
        if (!chunk.ok() || !chunk->has_value()) return out;
        out += *core::chunk_bytes(std::move(**chunk));
    }
}

// A file holding `bytes`, open for reading.
std::shared_ptr<const core::FileHandle> open_file_with(const test::TempDir& dir, const std::string& bytes) {
    test::write_file(dir / "f", bytes);
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    // `ASSERT_GE` can't be used here, as it needs a function returning void.
    EXPECT_GE(fd, 0);
    return std::make_shared<const core::FileHandle>(fd);
}

struct BodyCase {
    const char* what;
    core::Body body;
    std::string want;
};

TEST(CollectAnswer, WholeBodiesWithinTheCapAreKept) {
    boost::asio::thread_pool pool(1);
    test::TempDir dir;
    auto file = open_file_with(dir, "file bytes");
    // Not const, because each body is moved into its answer; `want` therefore holds its own copy
    // of the text.
    BodyCase cases[] = {
        {"bytes", core::Body(std::string("abc")), "abc"},
        {"empty", core::Body(), ""},
        {"stream", stream_of({"ab", "cd", "e"}), "abcde"},
        {"file range", core::Body(core::FileRange{file, 5, 5}), "bytes"},
        {"exactly the cap", core::Body(std::string(10, 'x')), std::string(10, 'x')},
    };
    for (BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cap is 10 bytes, and the last row shows that exactly 10 still counts as within it.
        auto got = test::run(collect_answer(answer(std::move(c.body)), 10, 0, pool));
        ASSERT_TRUE(got.ok()) << got.error().display();
        // A null body means nothing was kept, so this must hold before the next line reads it.
        ASSERT_NE(got->body, nullptr);
        EXPECT_EQ(*got->body, c.want);
        EXPECT_EQ(test::body_text(got->response), c.want);
        EXPECT_EQ(got->response.status, 203);
        EXPECT_EQ(got->response.headers.get_text("content-length"), std::to_string(c.want.size()));
        EXPECT_FALSE(got->response.headers.contains("transfer-encoding"));
        EXPECT_TRUE(got->response.headers.contains("x-app"));
    }
    // Waits for work left on the pool while the file and directory still exist; both are destroyed
    // before the pool.
    pool.join();
}

TEST(CollectAnswer, LargerBodiesPassOnWholeAndUnkept) {
    boost::asio::thread_pool pool(1);
    test::TempDir dir;
    auto file = open_file_with(dir, std::string(50, 'f'));
    BodyCase cases[] = {
        {"bytes", core::Body(std::string(11, 'b')), std::string(11, 'b')},
        {"stream", stream_of({"12345", "67890", "abcde", "fgh"}), "1234567890abcdefgh"},
    };
    for (BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = test::run(collect_answer(answer(std::move(c.body)), 10, 0, pool));
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_EQ(got->body, nullptr);
        // The stream's first two chunks fill the cap exactly and the third passes it. All 18 bytes
        // must still come out in order, including those already read.
        EXPECT_EQ(drain(got->response), c.want);
        EXPECT_TRUE(got->response.headers.contains("transfer-encoding"));
    }
    auto big_file = test::run(collect_answer(answer(core::Body(core::FileRange{file, 0, 50})), 10, 0, pool));
    ASSERT_TRUE(big_file.ok());
    EXPECT_EQ(big_file->body, nullptr);
    // A file over the cap stays a file range of its full length instead of turning into bytes or a
    // stream.
    ASSERT_NE(big_file->response.body.file(), nullptr);
    EXPECT_EQ(big_file->response.body.file()->length, 50u);
    pool.join();
}

TEST(CollectAnswer, ABodyThatNeverEndsRunsOutOfTime) {
    boost::asio::thread_pool pool(1);
    // Four bytes against a cap of 100, so only the time limit of 1 can end the collection.
    auto got = test::run(collect_answer(answer(stream_of({"part"}, true)), 100, 1, pool));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), core::KirvoError::config("response body timeout").display());
    pool.join();
}

}  // namespace
}  // namespace kirvo::pipeline
