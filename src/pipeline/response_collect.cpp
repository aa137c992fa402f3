/*
 * Buffers a response body up to a cap, giving the caller a sendable response and a shared copy of
 * the bytes. collect_answer branches on how the body is held: bytes and file ranges are measured
 * before anything is copied, while a stream is read chunk by chunk through collect_stream_in_time
 * and collect_stream. When a stream passes the cap, PrefixedBodyStream puts the bytes already
 * taken in front of what is left.
 */
#include "pipeline/response_collect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>

#include "core/async.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

// The bytes read ahead for the cache, then the rest of the backend's body.
class PrefixedBodyStream final : public core::BodyStream {
public:
    PrefixedBodyStream(std::string prefix, std::shared_ptr<core::BodyStream> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (!prefix_sent_) {
            // The prefix is moved out on the first call, so the flag makes every later call go to
            // the rest of the stream.
            prefix_sent_ = true;
            co_return std::optional<core::BodyChunk>(core::BodyChunk{std::move(prefix_)});
        }
        co_return co_await rest_->next();
    }
    const core::HeaderMap* trailers() const override { return rest_->trailers(); }

private:
    std::string prefix_;
    bool prefix_sent_ = false;
    std::shared_ptr<core::BodyStream> rest_;
};

struct Collected {
    std::string bytes;
    bool complete = false;  // false: more than the cap arrived, the rest is still in the stream
};

// The cap is checked after a chunk is appended, so an incomplete result can exceed it by part of a
// chunk. With a cap of 10, chunks of 6 and 4 bytes make exactly 10 and reading goes on; the end of
// the stream then completes it, while one more byte returns it incomplete.
asio::awaitable<core::Result<Collected>> collect_stream(core::BodyStream& body, std::uint64_t cap) {
    Collected out;
    for (;;) {
        core::Result<std::optional<core::BodyChunk>> chunk = co_await body.next();
        if (!chunk.ok()) co_return std::move(chunk).error();
        if (!chunk->has_value()) {
            out.complete = true;
            co_return out;
        }
        core::Result<std::string> bytes = core::chunk_bytes(std::move(**chunk));
        if (!bytes.ok()) co_return std::move(bytes).error();
        out.bytes += *bytes;
        if (out.bytes.size() > cap) co_return out;
    }
}

asio::awaitable<core::Result<Collected>> collect_stream_in_time(core::BodyStream& body, std::uint64_t cap,
                                                                std::uint64_t timeout_secs) {
    using namespace asio::experimental::awaitable_operators;
    if (timeout_secs == 0) co_return co_await collect_stream(body, cap);
    // One timer covers the whole body, not each chunk. The limit of 365 days keeps a huge setting
    // from overflowing the clock's duration.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 365ull * 24 * 3600)));
    // Whichever finishes first cancels the other. A stream error is an ordinary result of the
    // first operand, so it arrives as index 0 and is handed on; index 1 means the timer ran out.
    auto won = co_await (collect_stream(body, cap) || timer.async_wait(core::use_nothrow));
    if (won.index() == 1) co_return core::KirvoError::config("response body timeout");
    co_return std::move(std::get<0>(won));
}

}  // namespace

asio::awaitable<core::Result<CollectedAnswer>> collect_answer(core::Response response, std::uint64_t cap,
                                                              std::uint64_t timeout_secs, asio::thread_pool& blocking) {
    std::string bytes;
    if (const std::string* b = response.body.bytes()) {
        if (b->size() > cap) co_return CollectedAnswer{std::move(response), nullptr};
        bytes = *b;
    } else if (const core::FileRange* f = response.body.file()) {
        if (f->length > cap) co_return CollectedAnswer{std::move(response), nullptr};
        // Copied so that the read on the thread pool does not point into the response.
        const core::FileRange range = *f;
        auto read = [range]() -> core::Result<std::string> {
            std::string out(static_cast<std::size_t>(range.length), '\0');
            const int err = core::read_file_at(*range.file, out.data(), out.size(), range.offset);
            // A positive result is passed on as the errno; any other non-zero one becomes EIO.
            if (err != 0) return core::KirvoError::io_errno(err > 0 ? err : EIO);
            return out;
        };
        core::Result<std::string> got = co_await core::run_blocking(blocking, read);
        if (!got.ok()) co_return std::move(got).error();
        bytes = std::move(got).value();
    } else if (const core::Body::Stream* stream = response.body.stream(); stream && *stream) {
        // `stream` points into response.body, which is replaced below, so this copy of the pointer
        // keeps the source alive.
        const std::shared_ptr<core::BodyStream> body = *stream;
        core::Result<Collected> got = co_await collect_stream_in_time(*body, cap, timeout_secs);
        if (!got.ok()) co_return std::move(got).error();
        if (!got->complete) {
            response.body =
                core::Body(core::Body::Stream(std::make_shared<PrefixedBodyStream>(std::move(got->bytes), body)));
            co_return CollectedAnswer{std::move(response), nullptr};
        }
        bytes = std::move(got->bytes);
    }
    CollectedAnswer out;
    out.response.status = response.status;
    out.response.headers = std::move(response.headers);
    out.response.headers.remove("transfer-encoding");
    // The complete body is framed by its length, so Transfer-Encoding must go. The size is taken
    // before `bytes` is moved away.
    out.response.headers.set("content-length", std::to_string(bytes.size()));
    out.body = std::make_shared<const std::string>(std::move(bytes));
    // The response gets its own copy; the shared string stays unchanged for the caller.
    out.response.body = core::Body(std::string(*out.body));
    co_return out;
}

}  // namespace kirvo::pipeline
