// Request bodies: the size limit of a matched request, reading a body in full with its spill
// file, replaying it, and the wrappers put around streamed bodies.
#include "pipeline/request_body.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/async.hpp"
#include "logging/capture.hpp"
#include "pipeline/body_guards.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/handler.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Yields its chunks, then ends, fails with `error`, or waits for an hour.
class ScriptedBody final : public core::BodyStream {
public:
    enum class Then { End, Fail, Hang };
    // If hanging is given, the bool must outlive this body, which writes to it from next().
    explicit ScriptedBody(std::vector<std::string> chunks, Then then = Then::End, bool* hanging = nullptr)
        : chunks_(std::move(chunks)), then_(then), hanging_(hanging) {}

    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        // The chunks come first in each mode; failing or hanging starts with the read after the
        // last one.
        if (next_ < chunks_.size()) co_return std::optional<core::BodyChunk>{core::BodyChunk{chunks_[next_++]}};
        if (then_ == Then::Fail) co_return core::KirvoError::http_engine("http", "connection reset");
        if (then_ == Then::Hang) {
            // Set before the wait begins, so a test that sees it knows the reader has come back
            // for more after the last chunk.
            if (hanging_ != nullptr) *hanging_ = true;
            // The timer belongs to this coroutine and its executor, so cancelling the wait or
            // destroying the io_context ends it long before the hour. A wait that completes falls
            // through to the end of the body.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(core::use_nothrow);
        }
        co_return std::optional<core::BodyChunk>{};
    }

private:
    std::vector<std::string> chunks_;
    Then then_;
    bool* hanging_;
    std::size_t next_ = 0;
};

// Byte i is the letter at (offset + i) % 26, so pieces cut at their own offsets join into the same
// text as one long pattern. pattern(5, 30) starts at 30 % 26 = 4, which is 'e'. A lost or
// misplaced piece shows up unless it shifts the text by a multiple of 26.
std::string pattern(std::size_t n, std::size_t offset = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
    return s;
}

// `total` bytes of the pattern in chunks of `chunk` bytes.
std::vector<std::string> chunks_of(std::size_t total, std::size_t chunk) {
    // The last chunk takes the remainder: 101 bytes in chunks of 30 give 30, 30, 30 and 11. A
    // total of 0 gives no chunks, and a chunk size of 0 with a larger total would never end.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < total; at += chunk) out.push_back(pattern(std::min(chunk, total - at), at));
    return out;
}

// Leaves the hanging flag out; a test that has to watch for the wait builds a ScriptedBody itself.
core::BodyStreamPtr scripted(std::vector<std::string> chunks, ScriptedBody::Then then = ScriptedBody::Then::End) {
    return std::make_unique<ScriptedBody>(std::move(chunks), then);
}

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing directory gives no entries instead of an exception. An empty
    // list thus means no files, whether or not the directory was ever made.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

// Every chunk of a replayed body, read to its end.
std::vector<std::string> replay(const BufferedRequestBody& b) {
    // Each call asks the buffered body for a new stream, so calling this twice tests that a body
    // can be read again from its start.
    auto body = b.body();
    EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error().display());
    std::vector<std::string> chunks;
    if (!body.ok()) return chunks;
    for (;;) {
        auto c = run((*body)->next());
        EXPECT_TRUE(c.ok());
        // A failed read is recorded by the check above and ends the loop, so the caller gets the
        // chunks read up to then.
        if (!c.ok() || !c.value()) break;
        chunks.push_back(*c.value()->bytes());
    }
    return chunks;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

class BufferTest : public ::testing::Test {
protected:
    // Waits for work still on the pool before the members go. The pool is declared after spill and
    // so is destroyed before it.
    ~BufferTest() override { pool.join(); }

    BodyBufferSettings settings(std::uint64_t buffer_size = 16384, std::uint64_t write_size = 32768,
                                config::ClientBodyInFileOnly mode = config::ClientBodyInFileOnly::Off) const {
        return BodyBufferSettings{spill / "client-body", buffer_size, write_size, mode};
    }
    // The defaults set no size limit and, with 0ms, no idle timeout, so a test states just the one
    // it is about.
    core::Result<BufferedBody> buffer(core::BodyStreamPtr body, const BodyBufferSettings& s,
                                      std::optional<std::uint64_t> limit = std::nullopt,
                                      std::chrono::milliseconds idle = 0ms) {
        return run(buffer_request_body(std::move(body), limit, idle, s, pool));
    }

    TempDir spill;
    asio::thread_pool pool{1};
};

TEST_F(BufferTest, MemoryOrSpillFile) {
    using Mode = config::ClientBodyInFileOnly;
    struct Case {
        const char* name;
        std::size_t total;
        std::size_t chunk;
        BodyBufferSettings settings;
        bool in_file;
        bool kept_after_release;
    };
    // Chunks of 4096 reach exactly 16384 bytes after four, and the fifth takes the 20000-byte body
    // over the threshold. Clean and On put even a small body in a file; of the modes here, On
    // alone keeps it after release. A write size of 0 must still make progress, and 700 bytes over
    // a threshold of 100 make sure that something is written.
    const std::vector<Case> cases = {
        {"10 bytes stay in memory", 10, 10, settings(), false, false},
        {"20000 bytes spill once past 16384", 20000, 4096, settings(), true, false},
        {"file-only, one byte", 1, 1, settings(16384, 32768, Mode::Clean), true, false},
        {"file-only kept", 3000, 1000, settings(16384, 32768, Mode::On), true, true},
        {"write size 0 writes a byte at a time", 700, 300, settings(100, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = buffer(scripted(chunks_of(c.total, c.chunk)), c.settings);
        ASSERT_TRUE(r.ok()) << r.error().display();
        const std::string expected = pattern(c.total);
        // The body is in memory or in a file, not both, and a guard comes with the file alone.
        EXPECT_EQ(r->body.memory.has_value(), !c.in_file);
        EXPECT_EQ(r->body.file.has_value(), c.in_file);
        EXPECT_EQ(r->file_guard.has_value(), c.in_file);
        // Wherever it is, a replay knows its length (a backend request carries it).
        EXPECT_EQ(r->body.length, c.total);
        if (auto fresh = r->body.body(); fresh.ok()) {
            EXPECT_EQ((*fresh)->size_hint(), std::optional<std::uint64_t>(c.total));
        }
        if (c.in_file) {
            const std::string path = *r->body.file;
            EXPECT_EQ(read_file(path), expected);
            // rfind with position 0 looks for a prefix: it returns 0 only when the name starts
            // with "body-", the process id and a dash. The id keeps processes that share a
            // directory from using the same names.
            EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(fmt::format("body-{}-", ::getpid()), 0),
                      0u);
            // Compares the whole permission set, so any access for group or others fails the test.
            // A request body may hold private data.
            EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            // Replays stream the file in chunks of at most 4096 bytes, as often as asked.
            for (int round = 0; round < 2; ++round) {
                const auto parts = replay(r->body);
                EXPECT_EQ(joined(parts), expected);
                for (const auto& p : parts) EXPECT_LE(p.size(), 4096u);
            }
            // Releasing the guard is what deletes the file, except in mode On, where it has to
            // stay for the administrator.
            r->file_guard->release();
            EXPECT_EQ(std::filesystem::exists(path), c.kept_after_release);
            // The cases share one directory, so the kept file has to go before the check for an
            // empty one. For a file that is already gone this does nothing.
            std::filesystem::remove(path);
        } else {
            EXPECT_EQ(*r->body.memory, expected);
            EXPECT_EQ(joined(replay(r->body)), expected);
            EXPECT_EQ(joined(replay(r->body)), expected);
        }
        EXPECT_TRUE(dir_entries(spill / "client-body").empty());
    }
}

TEST_F(BufferTest, EmptyBodies) {
    using Mode = config::ClientBodyInFileOnly;
    for (Mode mode : {Mode::Off, Mode::On}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto r = buffer(scripted({}), settings(16384, 32768, mode));
        // Off holds an empty string in memory while On holds neither memory nor file, so code that
        // takes a body from this result has to cope with both being unset.
        ASSERT_TRUE(r.ok());
        // File-only mode makes no file for nothing; both replay as an empty body.
        EXPECT_EQ(r->body.memory.has_value(), mode == Mode::Off);
        EXPECT_FALSE(r->body.file.has_value());
        EXPECT_FALSE(r->file_guard.has_value());
        EXPECT_TRUE(replay(r->body).empty());
    }
    // A null stream is accepted and gives the same result as an empty body in memory.
    auto none = buffer(nullptr, settings());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->body.memory, "");
}

// Every failure leaves no spill file behind.
TEST_F(BufferTest, Failures) {
    using Then = ScriptedBody::Then;
    struct Case {
        const char* name;
        core::BodyStreamPtr body;
        std::optional<std::uint64_t> limit;
        std::chrono::milliseconds idle;
        const char* error;  // nothing: success
    };
    // The cases are added one by one because each owns its stream, and a braced list would have to
    // copy them. The loop takes them by non-const reference to move the stream out.
    std::vector<Case> cases;
    cases.push_back({"exactly the limit", scripted(chunks_of(100, 30)), 100, 0ms, nullptr});
    // The limit itself is still allowed. Here the count goes 30, 60, 90, 101, so the fourth chunk
    // is the one that passes 100.
    cases.push_back({"one byte over", scripted(chunks_of(101, 30)), 100, 0ms, "config error: request body too large"});
    cases.push_back({"idle client", scripted(chunks_of(30, 30), Then::Hang), std::nullopt, 30ms,
                     "config error: client body timeout"});
    cases.push_back({"broken stream", scripted(chunks_of(30, 30), Then::Fail), std::nullopt, 0ms,
                     "http error: connection reset"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tiny threshold: the file exists before the failure.
        auto r = buffer(std::move(c.body), settings(10), c.limit, c.idle);
        if (c.error == nullptr) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            // The spill file of a successful read still exists here, held by the guard in r. It
            // goes when r does, at the end of this round, and the empty-directory check of the
            // next case depends on that.
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_TRUE(dir_entries(spill / "client-body").empty());
    }
}

TEST_F(BufferTest, AbandonedReadingRemovesItsFile) {
    bool hanging = false;
    // On is the hardest mode for this test, because it keeps the file of a body that was read to
    // its end. Both this and the flag are declared before io, so they outlive the suspended
    // coroutine that may refer to them.
    const BodyBufferSettings keep = settings(16384, 32768, config::ClientBodyInFileOnly::On);
    // Held by pointer so that the context can be destroyed in the middle of the test, and the
    // unfinished coroutine with it.
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io,
                   buffer_request_body(std::make_unique<ScriptedBody>(std::vector<std::string>{"abc"},
                                                                      ScriptedBody::Then::Hang, &hanging),
                                       std::nullopt, 0ms, keep, pool),
                   [](std::exception_ptr, core::Result<BufferedBody>) { ADD_FAILURE() << "completed"; });
    // The body is asked for more only once its first chunk is in the file.
    for (int i = 0; i < 1000 && !hanging; ++i) io->run_one_for(10ms);
    // The loop above gives up after 1000 waits of at most 10 ms, so a reader that never gets this
    // far fails here instead of blocking the run.
    ASSERT_TRUE(hanging);
    const auto names = dir_entries(spill / "client-body");
    ASSERT_EQ(names.size(), 1u);
    // The slash binds before the plus, so the file name is appended to the finished directory
    // path.
    EXPECT_EQ(read_file(spill / "client-body/" + names[0]), "abc");
    io.reset();  // the reading dies with its runtime, even in the mode that keeps finished files
    EXPECT_TRUE(dir_entries(spill / "client-body").empty());
}

TEST_F(BufferTest, NameClashesAreSkippedNotWrittenThrough) {
    const std::string dir = spill / "client-body";
    std::filesystem::create_directories(dir);
    const std::uint64_t n = 5000;
    // The counter supplies the last part of a spill file's name and outlives single tests, so it
    // is set to a known value to predict the next names.
    BODY_COUNTER.store(n);
    write_file(fmt::format("{}/body-{}-{}", dir, ::getpid(), n), "planted");
    write_file(spill / "target", "target");
    // The first candidate name is taken by a plain file, the second by a link. Opening the link
    // for writing would put the body into "target", so both must be passed over and the third
    // name, n + 2, used.
    std::filesystem::create_symlink(spill / "target", fmt::format("{}/body-{}-{}", dir, ::getpid(), n + 1));

    // Clean forces a file even for three bytes; otherwise the body would stay in memory and no
    // name would be tried.
    auto r = buffer(scripted({"new"}), settings(16384, 32768, config::ClientBodyInFileOnly::Clean));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r->body.file, fmt::format("{}/body-{}-{}", dir, ::getpid(), n + 2));
    EXPECT_EQ(read_file(*r->body.file), "new");
    EXPECT_EQ(read_file(fmt::format("{}/body-{}-{}", dir, ::getpid(), n)), "planted");
    EXPECT_EQ(read_file(spill / "target"), "target");
}

TEST(BufferedRequestBody, ReplayOfAMissingFileFails) {
    BufferedRequestBody b;
    b.file = "/nonexistent/body-1-1";
    // The file is opened when the replay is requested, so a missing one fails here and not at the
    // first read. The system's error code is kept for the caller.
    auto body = b.body();
    ASSERT_FALSE(body.ok());
    ASSERT_TRUE(body.error().is(core::KirvoError::Kind::Io));
    EXPECT_EQ(body.error().io_error()->code, ENOENT);
}

// Returns what was read before the end or a failure. The failure goes to error if given, which is
// left untouched when the body ends normally, so a value from an earlier call would remain.
std::vector<std::string> read_all(core::BodyStream& body, std::optional<core::KirvoError>* error = nullptr) {
    std::vector<std::string> out;
    for (;;) {
        auto c = run(body.next());
        if (!c.ok()) {
            if (error) *error = c.error();
            break;
        }
        if (!c.value()) break;
        out.push_back(*c.value()->bytes());
    }
    return out;
}

TEST(BodyGuards, AbortEndsTheBodyQuietly) {
    auto [body, handle] = wrap_body_with_abort(scripted({"a", "b", "c"}));
    EXPECT_EQ(*run(body->next()).value()->bytes(), "a");
    handle.fire();
    EXPECT_TRUE(handle.fired());
    // Firing between two reads makes the next one report a normal end, not an error. The chunks
    // "b" and "c" are never delivered.
    auto after = run(body->next());
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value().has_value());

    // A read waiting on a silent client ends when the handle fires, from any thread.
    auto [waiting, stop] = wrap_body_with_abort(scripted({}, ScriptedBody::Then::Hang));
    asio::io_context io;
    std::optional<core::Result<std::optional<core::BodyChunk>>> result;
    asio::co_spawn(io, waiting->next(), [&](std::exception_ptr, core::Result<std::optional<core::BodyChunk>> r) {
        result.emplace(std::move(r));
    });
    // poll() runs what is ready without blocking, which takes the read as far as its wait. The
    // check after it proves that the read was really pending when the handle fired.
    io.poll();
    EXPECT_FALSE(result.has_value());
    // A copy of the handle is fired, so copies must act on the same body. The join puts the firing
    // before io.run(), which would otherwise sit on the one-hour timer.
    std::thread([h = stop] { h.fire(); }).join();
    io.run();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok());
    EXPECT_FALSE(result->value().has_value());
}

TEST(BodyGuards, ReadTimeout) {
    auto passing = wrap_body_with_timeout(scripted({"x", "y"}), 1s);
    EXPECT_EQ(joined(read_all(*passing)), "xy");

    // The chunk before the silence is still delivered; 20 ms without a further one then turn into
    // an error that carries ETIMEDOUT.
    auto silent = wrap_body_with_timeout(scripted({"x"}, ScriptedBody::Then::Hang), 20ms);
    std::optional<core::KirvoError> error;
    EXPECT_EQ(joined(read_all(*silent, &error)), "x");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "io error: proxy read timeout");
    EXPECT_EQ(error->io_error()->code, ETIMEDOUT);

    auto failing = wrap_body_with_timeout(scripted({}, ScriptedBody::Then::Fail), 1s);
    // The body's own failure passes through the wrapper unchanged. The variable still holds the
    // timeout from above, so if no new error were stored the next check would fail on the old
    // text.
    read_all(*failing, &error);
    EXPECT_EQ(error->display(), "http error: connection reset");
}

TEST(BodyGuards, UploadRate) {
    struct Step {
        std::chrono::milliseconds after;  // clock advance before the chunk arrives
        std::size_t bytes;
        bool passes;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The required rate is 1000 bytes per second. 500 bytes in 1.5 s are about 333 per second and
    // fail; 2000 are about 1333, pass and start a new window. There 100 bytes after 0.5 s are not
    // measured yet, and 1300 after 1.1 s pass. In the third case 999 bytes in exactly 1 s fail,
    // though 2999 in 2.5 s overall would have passed. 4000 bytes after 5 s are 800 per second, as
    // the time runs from the wrapping of the body.
    const std::vector<Case> cases = {
        {"500 bytes in 1.5 s is too slow", {{1500ms, 500, false}}},
        {"2000 bytes in 1.5 s open a new window", {{1500ms, 2000, true}, {500ms, 100, true}, {600ms, 1200, true}}},
        {"the new window is measured on its own", {{1500ms, 2000, true}, {1000ms, 999, false}}},
        {"the first second is not measured", {{999ms, 1, true}}},
        {"the wait for the first chunk counts", {{5000ms, 4000, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = std::chrono::steady_clock::now();
        std::vector<std::string> chunks;
        for (const Step& s : c.steps) chunks.push_back(std::string(s.bytes, 'x'));
        // The guard reads this variable instead of the real clock, so the test needs no sleeping.
        // It captures by reference, which works because now outlives guarded.
        auto guarded = wrap_body_with_upload_guard(scripted(chunks), 1000.0, 0ms, [&] { return now; });
        for (const Step& s : c.steps) {
            // The clock moves before the read, so the chunk seems to have arrived after that much
            // waiting.
            now += s.after;
            auto r = run(guarded->next());
            if (s.passes) {
                ASSERT_TRUE(r.ok()) << r.error().display();
                EXPECT_EQ(r.value()->size(), s.bytes);
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().display(), "io error: request upload too slow");
                EXPECT_EQ(r.error().io_error()->code, ETIMEDOUT);
            }
        }
    }
}

TEST(BodyGuards, UploadStall) {
    // The real clock is used, as the stall has to be waited for. 20 ms is well within the first
    // second, where the rate is not measured, so the stall limit is what ends the body.
    auto guarded = wrap_body_with_upload_guard(scripted({"a"}, ScriptedBody::Then::Hang), 1.0, 20ms,
                                               [] { return std::chrono::steady_clock::now(); });
    std::optional<core::KirvoError> error;
    EXPECT_EQ(joined(read_all(*guarded, &error)), "a");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "io error: request upload stalled");
    EXPECT_EQ(error->io_error()->code, ETIMEDOUT);
}

TEST(BodyLimits, EffectiveLimitAndDeclaredLength) {
    router::Site site;
    router::Route route;
    site.client_max_body_size = 10;
    EXPECT_EQ(effective_body_limit(site, route), 10u);
    // Buffer settings without a size of their own leave the site's limit in force.
    route.buffers = config::BufferConfig{};
    EXPECT_EQ(effective_body_limit(site, route), 10u);
    route.buffers->client_max_body_size = 4;
    EXPECT_EQ(effective_body_limit(site, route), 4u);
    // The smaller limit wins, so a location can tighten the site's limit but not raise it: 40
    // against 10 stays 10. Its own 40 counts once the site has none.
    route.buffers->client_max_body_size = 40;
    EXPECT_EQ(effective_body_limit(site, route), 10u);
    site.client_max_body_size.reset();
    EXPECT_EQ(effective_body_limit(site, route), 40u);
    route.buffers.reset();
    EXPECT_EQ(effective_body_limit(site, route), std::nullopt);

    // Takes digits with an optional plus and nothing else, not even a leading space. The long
    // number is 2 to the power of 64, one more than fits, and must give no length instead of
    // wrapping to 0.
    for (auto [text, length] : std::vector<std::pair<const char*, std::optional<std::uint64_t>>>{
             {"100", 100}, {"+100", 100}, {"1e3", std::nullopt}, {" 100", std::nullopt}, {"-1", std::nullopt},
             {"18446744073709551616", std::nullopt}, {"", std::nullopt}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(declared_body_length(core::HeaderMap{{"content-length", text}}), length);
    }
}

// Back ends for the body-size tests: one reads the body in full, the other streams it.
asio::awaitable<core::Result<core::Response>> buffering_backend(asio::thread_pool* pool, RequestContext& ctx) {
    // The stage has three outcomes: an error, a finished answer that is to be sent as it is, or
    // nothing, which means that ctx.buffered_body is filled and the request goes on.
    StageResult read = co_await buffer_body(ctx, *pool);
    if (!read.ok()) co_return std::move(read).error();
    if (read.value()) {
        ctx.final_answer = true;
        co_return std::move(*read.value());
    }
    core::Response r;
    // Echoes the body by replaying it, so the test compares what a back end would read, whether
    // from memory or from the spill file.
    r.body = core::Body(joined(replay(*ctx.buffered_body)));
    co_return r;
}

asio::awaitable<core::Result<core::Response>> streaming_backend(RequestContext& ctx) {
    if (!ctx.req.body) co_return core::Response{};
    // The helper's own cap is set as high as possible, so an error for size has to come from the
    // stream it was given. That error is passed up as an error; turning it into 413 is left to the
    // caller.
    auto bytes = co_await core::read_body_to_string(*ctx.req.body, UINT64_MAX);
    if (!bytes.ok()) co_return std::move(bytes).error();
    core::Response r;
    r.body = core::Body(std::move(*bytes));
    co_return r;
}

// Sends whole requests through handle_request with the static and proxy back ends replaced, so the
// limit is tested where it is applied and no server is contacted.
class BodySizeTest : public ::testing::Test {
protected:
    BodySizeTest() {
        Dispatchers d;
        // The lambdas are not coroutines themselves; they call functions that keep their arguments
        // in their own frames. The captured pool pointer is therefore copied before the lambda
        // returns.
        d.static_files = [p = &pool](RequestContext& ctx) { return buffering_backend(p, ctx); };
        d.proxy = [](RequestContext& ctx) { return streaming_backend(ctx); };
        AppStateParts parts;
        parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
        // The site allows 10m and two locations lower that to 1m, one for each back end. /site/
        // sets a buffer size but no limit of its own. The connection limit is there so that the
        // tests can check that its count returns to zero.
        state = state_from_text(
            server_blocks({"127.0.0.1:8080"},
                          " client_max_body_size 10m;\n connection_limit 5;\n"
                          " location /small/ { root " + spill.path() + "; client_max_body_size 1m;"
                          " client_body_temp_path " + spill.path() + "/bodies; }\n"
                          " location /stream/ { proxy_pass http://127.0.0.1:9; client_max_body_size 1m; }\n"
                          " location /site/ { root " + spill.path() + "; proxy_buffer_size 4k; }"),
            std::move(parts));
    }
    // Joins the pool while state is still alive, since members are destroyed after this body has
    // run.
    ~BodySizeTest() override { pool.join(); }

    core::Result<core::Response> post(std::string path, std::optional<std::string> length, std::string body = "") {
        // Length and body are independent, so a test can declare a size without sending a byte.
        // Without a length no header is added, and the body is then measured as it is read.
        core::Request req = request("POST", std::move(path), {{"host", "example.com"}});
        if (length) req.headers.append("content-length", *length);
        // Only the size of body is used: the chunks are made again from the pattern. A caller that
        // compares the echo must therefore pass pattern text that starts at offset 0.
        if (!body.empty()) req.body = scripted(chunks_of(body.size(), 65536));
        const core::ConnInfo c = test_conn();
        return run(handle_request(std::move(req), c, *state));
    }

    TempDir spill;
    asio::thread_pool pool{1};
    std::shared_ptr<AppState> state;
};

TEST_F(BodySizeTest, DeclaredLengthAgainstTheLimit) {
    struct Case {
        const char* path;
        const char* length;
        std::uint16_t status;
        const char* alert;  // the limit in the alert, when refused
    };
    // 1m is 1048576 bytes and 10m is 10485760. A declared length equal to the limit passes and one
    // byte more is refused; the plus sign does not get a length past the check.
    const std::vector<Case> cases = {
        {"/small/a", "1048577", 413, "1048576"},
        {"/small/a", "1048576", 200, nullptr},
        {"/small/a", "+1048577", 413, "1048576"},
        {"/small/a", "1e9", 200, nullptr},  // not a plain number: not checked here
        {"/site/a", "1048577", 200, nullptr},  // a location without its own limit takes the site's
        {"/site/a", "10485761", 413, "10485760"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.length);
        // A new capture for each case keeps an alert from an earlier one from satisfying the
        // check.
        logging::EventCapture cap;
        auto r = post(c.path, c.length);
        if (c.status == 413) {
            expect_error_page(r, 413, "request body too large");
            EXPECT_TRUE(cap.has(logging::Level::Warn,
                                fmt::format("alert: client body rejected for site main over limit {} bytes", c.alert)));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r->status, c.status);
        }
        // A request must leave no entry in the limiter, whether refused or answered; one left
        // behind would go on counting against the limit of 5.
        EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
    }
}

// Without a Content-Length the body is counted as it is read: the reader that passes the limit
// before any answer began turns into 413, whichever back end read it.
TEST_F(BodySizeTest, UndeclaredBodiesMeetTheLimitWhenRead) {
    // In chunks of 65536 bytes this is exactly 16 of them. The longer body adds a 17th with a
    // single byte, so the limit is passed at the very end of the reading.
    const std::string fits = pattern(1048576);
    const std::string over = pattern(1048577);
    for (const char* path : {"/small/a", "/stream/a"}) {
        SCOPED_TRACE(path);
        auto ok = post(path, std::nullopt, fits);
        ASSERT_TRUE(ok.ok()) << ok.error().display();
        EXPECT_EQ(body_text(*ok), fits);
        // Starts after the request that fits, so it records the refused one alone. The alert
        // belongs to refusals by declared length and must not appear when the limit is met while
        // reading.
        logging::EventCapture cap;
        expect_error_page(post(path, std::nullopt, over), 413, "request body too large");
        EXPECT_FALSE(cap.has(logging::Level::Warn, "alert: client body rejected for site main over limit 1048576 bytes"));
        EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
    }
    // The buffered body's spill file went with its request.
    EXPECT_TRUE(dir_entries(spill / "bodies").empty());
}

}  // namespace
}  // namespace kirvo::pipeline
