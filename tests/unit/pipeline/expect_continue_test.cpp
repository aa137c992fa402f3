/*
 * Checks which requests have the start of their body read ahead when the client expects a 100
 * Continue, and what that early read does to the body. ScriptedBody plays the client's side: it
 * hands out chunks, then ends, fails or stays silent. The tests prime a request first and read its
 * body afterwards, because the chunk taken early has to come out again in front of the rest.
 */
#include "pipeline/expect_continue.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support.hpp"

namespace kirvo::pipeline {
namespace {

namespace asio = boost::asio;

// Yields its chunks, then ends or fails; `hang` makes it wait (cancellably) instead of ending.
class ScriptedBody final : public core::BodyStream {
public:
    ScriptedBody(std::vector<std::string> chunks, std::optional<core::KirvoError> error = std::nullopt,
                 bool hang = false)
        : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)), hang_(hang) {}
    // The order of the steps is the script: queued chunks first, then the wait, then the error or
    // the end. A body with both a chunk and an error therefore succeeds once before it fails.
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (!chunks_.empty()) {
            std::string c = std::move(chunks_.front());
            chunks_.pop_front();
            co_return std::optional<core::BodyChunk>{core::BodyChunk{std::move(c)}};
        }
        if (hang_) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            // A cancelled wait throws out of the coroutine through use_awaitable, so a body that
            // timed out does not go on to report a normal end.
            co_await t.async_wait(asio::use_awaitable);
        }
        if (error_) co_return *error_;
        // An empty optional is the end of the body, as opposed to a chunk or an error.
        co_return std::optional<core::BodyChunk>{};
    }

private:
    std::deque<std::string> chunks_;
    std::optional<core::KirvoError> error_;
    bool hang_;
};

asio::awaitable<core::Result<std::string>> read_all(core::BodyStream& body) {
    // The limit of 1 MiB is far above the few bytes used here, so it plays no part in the results.
    co_return co_await core::read_body_to_string(body, 1 << 20);
}

TEST(ExpectContinue, WhenToPrime) {
    using V = core::HttpVersion;
    struct Case {
        const char* name;
        V version;
        core::HeaderMap headers;
        bool body;
        bool primed;
    };
    // Priming takes HTTP/1.x, the expectation in either letter case, a body, and a sign that data
    // will follow. That sign is a readable length above zero or a Transfer-Encoding header with
    // whatever value, even "x". So "+5" counts as 5, "5 " with its trailing blank does not count,
    // and a length of 0 is overruled by Transfer-Encoding.
    const std::vector<Case> cases = {
        {"content length", V::Http11, {{"expect", "100-continue"}, {"content-length", "5"}}, true, true},
        {"HTTP/1.0", V::Http10, {{"expect", "100-continue"}, {"content-length", "+5"}}, true, true},
        {"zero length", V::Http11, {{"expect", "100-continue"}, {"content-length", "0"}}, true, false},
        {"transfer encoding", V::Http11, {{"expect", "100-Continue"}, {"transfer-encoding", "chunked"}}, true, true},
        {"zero length but chunked", V::Http11,
         {{"expect", "100-continue"}, {"content-length", "0"}, {"transfer-encoding", "x"}}, true, true},
        {"unreadable length", V::Http11, {{"expect", "100-continue"}, {"content-length", "5 "}}, true, false},
        {"HTTP/2", V::Http2, {{"expect", "100-continue"}, {"content-length", "5"}}, true, false},
        {"HTTP/3", V::Http3, {{"expect", "100-continue"}, {"content-length", "5"}}, true, false},
        {"no expectation", V::Http11, {{"content-length", "5"}}, true, false},
        {"no body", V::Http11, {{"expect", "100-continue"}, {"content-length", "5"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Request r;
        r.version = c.version;
        r.headers = c.headers;
        // Without this the request has headers that promise 5 bytes but no stream to read from,
        // which is the last row.
        if (c.body) r.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"x"});
        EXPECT_EQ(needs_expect_continue_priming(r), c.primed);
    }
}

// Priming consumes "abc" from the stream, so it must put that chunk back ahead of "def"; otherwise
// the reader would get "def" alone.
TEST(ExpectContinue, FirstChunkIsKeptInFront) {
    core::Request r;
    r.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"abc", "def"});
    ASSERT_TRUE(test::run(prime_request_body(r, std::chrono::seconds(5))).ok());
    auto all = test::run(read_all(*r.body));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "abcdef");
}

TEST(ExpectContinue, EmptyBodyIsKept) {
    core::Request r;
    r.body = std::make_unique<ScriptedBody>(std::vector<std::string>{});
    const core::BodyStream* before = r.body.get();
    ASSERT_TRUE(test::run(prime_request_body(r, std::chrono::seconds(5))).ok());
    // Comparing the pointers shows that no preface stream is wrapped around a body that ended
    // without giving a chunk.
    EXPECT_EQ(r.body.get(), before);
}

TEST(ExpectContinue, Failures) {
    core::Request failing;
    failing.body = std::make_unique<ScriptedBody>(std::vector<std::string>{},
                                                  core::KirvoError::io(core::IoError::custom(ECONNRESET, "reset")));
    core::Status s = test::run(prime_request_body(failing, std::chrono::seconds(5)));
    ASSERT_FALSE(s.ok());
    // The stream failed with an I/O error, but priming reports it under the HTTP engine kind.
    EXPECT_EQ(s.error().kind(), core::KirvoError::Kind::HttpEngine);

    // The error of a body that fails after its first chunk passes through the preface stream.
    core::Request later;
    later.body = std::make_unique<ScriptedBody>(std::vector<std::string>{"a"},
                                                core::KirvoError::http_engine("http", "connection lost"));
    // Succeeds because "a" arrives before the failure; the error waits for the second read.
    ASSERT_TRUE(test::run(prime_request_body(later, std::chrono::seconds(5))).ok());
    auto all = test::run(read_all(*later.body));
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().display(), "http error: connection lost");

    core::Request silent;
    silent.body = std::make_unique<ScriptedBody>(std::vector<std::string>{}, std::nullopt, true);
    // The body would wait an hour, so the 20 ms limit is what ends this call.
    core::Status t = test::run(prime_request_body(silent, std::chrono::milliseconds(20)));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), "config error: expect-continue body preface timeout");
}

}  // namespace
}  // namespace kirvo::pipeline
