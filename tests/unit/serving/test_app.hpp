/*
 * Answers requests by path in the body forms a server has to send: whole text, a file range,
 * streams with or without a length, trailers, errors and an upgraded connection. A request tries
 * the immediate answers first, and only when none fits does it go on in a coroutine that may wait
 * or read the request body. The stream classes produce their bytes as the server pulls them, after
 * the handler has returned its response. Both entry points capture the application object, so it
 * has to outlive the server that calls them.
 */
#pragma once
// A request handler for the connection tests: a few routes that answer in every body form.

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <optional>

#include <fmt/format.h>

#include "core/body.hpp"
#include "test_support.hpp"

namespace kirvo::serving::test {

// Yields `total` pattern bytes in chunks of `chunk`, with no length known up front.
class PatternStream final : public core::BodyStream {
public:
    PatternStream(std::size_t total, std::size_t chunk, bool fail_midway = false,
                  core::HeaderMap trailers = {})
        : total_(total), chunk_(chunk), fail_(fail_midway), trailers_(std::move(trailers)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        // The `off_ > 0` part lets at least one chunk out before the failure. For 200000 bytes in
        // chunks of 16384, six chunks make 98304, still under half, so the error comes after the
        // seventh, at 114688 bytes.
        if (fail_ && off_ >= total_ / 2 && off_ > 0)
            co_return core::KirvoError::io(core::IoError::custom(EIO, "backend went away"));
        if (off_ >= total_) {
            done_ = true;
            co_return std::optional<core::BodyChunk>{};
        }
        std::size_t n = std::min(chunk_, total_ - off_);
        off_ += n;
        co_return std::optional<core::BodyChunk>{core::BodyChunk{gen_.next(n)}};
    }
    // Null until `next` has reported the end, and also when no trailers were given. The pointer is
    // into this stream and lasts no longer than it.
    const core::HeaderMap* trailers() const override { return done_ && !trailers_.empty() ? &trailers_ : nullptr; }

private:
    // Its state carries over between chunks, so the chunks joined equal `pattern_bytes(total)` and
    // a client can compare them.
    PatternGen gen_;
    std::size_t total_;
    std::size_t chunk_;
    bool fail_;
    std::size_t off_ = 0;
    bool done_ = false;
    core::HeaderMap trailers_;
};

// A body of `n` bytes with its length known up front, given by plain calls the way a proxied
// answer received whole with its head is; `tail` says what comes after the bytes.
class ReadyStream final : public core::BodyStream {
public:
    // End reports the end on the call after the bytes, Later has it only after a wait, More adds
    // one byte beyond the stated length, Fail returns an I/O error after all the bytes, and Short
    // gives half of them and then ends.
    enum class Tail { End, Later, More, Fail, Short };
    ReadyStream(std::size_t n, Tail tail) : n_(n), tail_(tail) {}
    // An outer nullopt means that nothing is ready without waiting; an inner nullopt means the end
    // of the body.
    std::optional<core::Result<std::optional<core::BodyChunk>>> next_now() override {
        using Out = core::Result<std::optional<core::BodyChunk>>;
        switch (step_++) {
            case 0: return Out(std::optional<core::BodyChunk>{core::BodyChunk{pattern_bytes(tail_ == Tail::Short ? n_ / 2 : n_)}});
            case 1:
                if (tail_ == Tail::Later) {
                    // Steps back so that further calls keep answering that nothing is ready, until
                    // `next` has waited and moved on to step 2.
                    --step_;
                    return std::nullopt;
                }
                if (tail_ == Tail::More) return Out(std::optional<core::BodyChunk>{core::BodyChunk{std::string("x")}});
                if (tail_ == Tail::Fail) return Out(core::KirvoError::io(core::IoError::custom(EIO, "backend went away")));
                return Out(std::optional<core::BodyChunk>{});
            default: return Out(std::optional<core::BodyChunk>{});
        }
    }
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (auto ready = next_now()) co_return std::move(*ready);
        // Only the end of a `Later` body waits.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(core::use_nothrow);
        step_ = 2;
        co_return std::optional<core::BodyChunk>{};
    }
    // Stays `n_` for Short and More too: with n=1000 they deliver 500 and 1001 bytes against a
    // stated 1000.
    std::optional<std::uint64_t> size_hint() const override { return n_; }

private:
    std::size_t n_;
    Tail tail_;
    int step_ = 0;
};

// Streams the request body back as it arrives.
class EchoStream final : public core::BodyStream {
public:
    // Holds nothing back: each chunk, the end and an error pass through as the input gives them.
    // `in` must not be null.
    explicit EchoStream(core::BodyStreamPtr in) : in_(std::move(in)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override { co_return co_await in_->next(); }

private:
    core::BodyStreamPtr in_;
};

// No percent-decoding is done. A part without `=` is dropped and a repeated name keeps its last
// value, so `/x?n=5&flag&n=7` gives only n=7.
inline std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> q;
    auto pos = target.find('?');
    if (pos == std::string::npos) return q;
    std::string rest = target.substr(pos + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto amp = rest.find('&', start);
        std::string kv = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = kv.find('=');
        if (eq != std::string::npos) q[kv.substr(0, eq)] = kv.substr(eq + 1);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return q;
}

struct TestApp {
    std::atomic<int> cancelled{0};
    std::atomic<int> calls{0};
    std::shared_ptr<core::FileHandle> file;
    std::string file_content;
    // Called by "/drain" from inside a request.
    std::function<void()> on_drain_route;

    TestApp() {
        file_content = pattern_bytes(1024 * 1024 + 17);
        TempFile tmp(file_content);
        // Opened before `tmp` goes out of scope and unlinks the path; the open descriptor keeps
        // the contents readable.
        file = std::make_shared<core::FileHandle>(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC));
    }

    RequestHandler handler() {
        return [this](core::Request req, const core::ConnInfo& info) { return handle(std::move(req), info); };
    }

    // The same application as the program's pipeline offers it: answers that need no wait come
    // back from the call itself, the others as the operation to await.
    RequestStepHandler step_handler() {
        return [this](core::Request&& req, const core::ConnInfo& info, std::uint64_t index) -> RequestStep {
            // `answer_now` moves something out of `req` only on a path that it answers, so the
            // request is still whole when it goes on to `handle`. `handle` does its own counting,
            // so a request counts once either way.
            if (auto now = answer_now(req, info, index)) {
                ++calls;
                return std::move(*now);
            }
            // The coroutine keeps `info` as a reference, so the caller's object must live until
            // the operation is done, while `req` moves into its frame.
            return handle(std::move(req), info, index);
        };
    }

    static core::Response text(std::string body, std::uint16_t status = 200) {
        core::Response r;
        r.status = status;
        r.headers.append("content-type", "text/plain");
        r.body = core::Body(std::move(body));
        return r;
    }

    // The answers that never wait; nothing for the others.
    std::optional<core::Result<core::Response>> answer_now(core::Request& req, const core::ConnInfo& info,
                                                           std::uint64_t index) {
        const std::string path = req.target.substr(0, req.target.find('?'));
        auto q = query_of(req.target);
        auto num = [&](const char* k, std::size_t d) { return q.count(k) ? std::stoul(q[k]) : d; };
        if (path == "/hello") return text("hello world");
        if (path == "/info") {
            return text(fmt::format("{} {} {} idx={} conn={} peer={} listener={} local={} authority={}", req.method,
                                    req.target, core::http_version_text(req.version), index, info.connection_id,
                                    info.peer_addr(), info.listener, info.local_addr(), req.authority.value_or("-")));
        }
        if (path == "/echo") {
            core::Response r;
            if (req.body) r.body = core::Body(core::Body::Stream(std::make_shared<EchoStream>(std::move(req.body))));
            return r;
        }
        if (path == "/bytes") return text(pattern_bytes(num("n", 1000)));
        if (path == "/ready") {
            static const std::map<std::string, ReadyStream::Tail> tails{{"end", ReadyStream::Tail::End},
                                                                        {"later", ReadyStream::Tail::Later},
                                                                        {"more", ReadyStream::Tail::More},
                                                                        {"fail", ReadyStream::Tail::Fail},
                                                                        {"short", ReadyStream::Tail::Short}};
            core::Response r;
            // `at` throws for a missing or unknown `tail`, so the request has to name one of the
            // five.
            r.body = core::Body(core::Body::Stream(std::make_shared<ReadyStream>(num("n", 1000), tails.at(q["tail"]))));
            return r;
        }
        if (path == "/file") {
            core::Response r;
            r.body = core::Body(core::FileRange{file, 0, file_content.size()});
            return r;
        }
        return std::nullopt;
    }

    // The request's number is the one its `ConnInfo` carries.
    asio::awaitable<core::Result<core::Response>> handle(core::Request req, const core::ConnInfo& info) {
        const std::uint64_t index = info.request_index;
        return handle(std::move(req), info, index);
    }

    asio::awaitable<core::Result<core::Response>> handle(core::Request req, const core::ConnInfo& info,
                                                         std::uint64_t index) {
        ++calls;
        const std::string path = req.target.substr(0, req.target.find('?'));
        auto q = query_of(req.target);
        auto num = [&](const char* k, std::size_t d) { return q.count(k) ? std::stoul(q[k]) : d; };
        if (auto now = answer_now(req, info, index)) co_return std::move(*now);
        if (path == "/upload") {
            std::string body;
            if (req.body) {
                auto got = co_await core::read_body_to_string(*req.body, 1u << 30);
                if (!got.ok()) co_return got.error();
                body = std::move(got).value();
            }
            // The hash lets a test in this process compare an upload without getting it back;
            // `std::hash` values need not match between programs.
            co_return text(fmt::format("len={} hash={}", body.size(), std::hash<std::string>{}(body)));
        }
        if (path == "/fields") {
            // The body (when asked) is read first: the fields must still be intact after the
            // connection has reused its buffers for it.
            std::string body;
            // `query_of` drops a bare name, so the target needs `?body=` with the equals sign.
            if (q.count("body") && req.body) {
                auto got = co_await core::read_body_to_string(*req.body, 1u << 30);
                if (!got.ok()) co_return got.error();
                body = std::move(got).value();
            }
            std::string out = fmt::format("{} len={}\n", req.target, body.size());
            for (const auto& [name, value] : req.headers) out += fmt::format("{}: {}\n", name, value);
            co_return text(std::move(out));
        }
        if (path == "/stream") {
            core::Response r;
            r.body = core::Body(core::Body::Stream(std::make_shared<PatternStream>(num("n", 100000), 16384)));
            co_return r;
        }
        if (path == "/abort") {
            core::Response r;
            r.body = core::Body(core::Body::Stream(std::make_shared<PatternStream>(200000, 16384, true)));
            co_return r;
        }
        if (path == "/trailers") {
            core::Response r;
            // Comes as chunks of 4, 4 and 2 bytes; the trailers become available with the end.
            r.body = core::Body(
                core::Body::Stream(std::make_shared<PatternStream>(10, 4, false, core::HeaderMap{{"x-checksum", "abc"}})));
            co_return r;
        }
        if (path == "/timeout") co_return core::KirvoError::io(core::IoError::timed_out("upstream timed out"));
        if (path == "/fail") co_return core::KirvoError::config("upstream refused");
        if (path == "/wait" || path == "/drain") {
            // The hook runs before the timer starts, so the request is still open while the hook's
            // work takes effect. Without a hook, `/drain` behaves like `/wait`.
            if (path == "/drain" && on_drain_route) on_drain_route();
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(num("ms", 100)));
            auto [ec] = co_await t.async_wait(core::use_nothrow);
            // The timer ends with an error when the operation is cancelled, and `cancelled` is how
            // a test learns of it.
            if (ec) {
                ++cancelled;
                co_return core::KirvoError::io(core::IoError::custom(ECANCELED, "canceled"));
            }
            co_return text(fmt::format("waited idx={}", index));
        }
        if (path == "/hold") {
            // Leaves the body unread for a while, then reads all of it.
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(num("ms", 500)));
            co_await t.async_wait(core::use_nothrow);
            std::size_t n = 0;
            if (req.body) {
                auto got = co_await core::read_body_to_string(*req.body, 1u << 30);
                if (!got.ok()) co_return got.error();
                n = got->size();
            }
            co_return text(fmt::format("held len={}", n));
        }
        if (path == "/upgrade") {
            core::Response r;
            r.status = 101;
            r.headers.append("connection", "upgrade");
            r.headers.append("upgrade", "test");
            // The lambda captures nothing, since its coroutine would reach captures through the
            // lambda object, which may be gone before the coroutine ends. `handed` is a parameter
            // and so lives in the frame.
            r.upgrade = [](core::Result<core::UpgradedClient> handed) -> asio::awaitable<void> {
                if (!handed.ok()) co_return;
                std::unique_ptr<core::ByteStream> client = std::move(handed->stream);
                // `already_read` goes ahead of what the stream gives next, which keeps the
                // client's order. With `abc` already read and `def` in the next read the reply is
                // `already=abc;next=def`; a failed read leaves off the `next=` part.
                std::string reply = "already=" + handed->already_read + ";";
                char buf[256];
                auto n = co_await client->read_some(std::span<char>(buf, sizeof buf));
                if (n.ok()) reply += "next=" + std::string(buf, *n);
                (void)co_await client->write_all(std::span<const char>(reply.data(), reply.size()));
                (void)co_await client->shutdown_write();
                client->close();
            };
            co_return r;
        }
        co_return text("not found", 404);
    }
};

// A server on loopback with the test application, started per test case.
class ServerTest : public ::testing::Test {
protected:
    void start(ServingSettings s = test_settings(), bool http1 = true, bool http2 = true) {
        server_ = start_server(rt_, app_.handler(), s, http1, http2, app_.step_handler());
    }
    void TearDown() override {
        // The server stops first, because `stop_server` waits for a coroutine on the runtime's
        // threads and would wait forever once they had ended. It does nothing if `start` was never
        // called.
        stop_server(rt_, server_);
        rt_.stop();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port) + path;
    }
    // Polls until `cond` holds; the limit only bounds a test that fails.
    bool wait_for(const std::function<bool()>& cond) { return wait_until(cond, std::chrono::seconds(30)); }

    Runtime rt_;
    TestApp app_;
    Server server_;
};

}  // namespace kirvo::serving::test
