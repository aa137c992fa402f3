#include "core/body_wrappers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/async.hpp"

namespace kirvo::core {

// The jobs of a tee on the blocking pool. Named types (not lambdas): a coroutine frame that
// holds a type without linkage draws a warning from g++.
struct TeeWrite {
    std::shared_ptr<TeeSink> sink;
    std::vector<BodyChunk> chunks;
    bool finish = false;
    std::uint64_t total = 0;
    Status operator()() const {
        if (!chunks.empty()) KIRVO_TRY_VOID(sink->append(chunks));
        if (finish) return sink->finish(total);
        return {};
    }
};

struct TeeRelease {
    std::shared_ptr<TeeSink> sink;
    void operator()() { sink.reset(); }
};

LimitedBodyStream::LimitedBodyStream(BodyStreamPtr inner, std::uint64_t limit,
                                     std::function<KirvoError()> make_error)
    : inner_(std::move(inner)), limit_(limit), make_error_(std::move(make_error)) {}

boost::asio::awaitable<Result<std::optional<BodyChunk>>> LimitedBodyStream::next() {
    auto r = co_await inner_->next();
    if (r.ok() && r.value()) {
        std::uint64_t n = r.value()->size();
        total_ = (total_ > UINT64_MAX - n) ? UINT64_MAX : total_ + n;
        if (total_ > limit_)
            co_return make_error_ ? make_error_() : KirvoError::config("request body too large");
    }
    co_return r;
}

IdleTimeoutBodyStream::IdleTimeoutBodyStream(BodyStreamPtr inner, std::chrono::milliseconds idle,
                                             std::function<KirvoError()> make_error)
    : inner_(std::move(inner)), idle_(idle), make_error_(std::move(make_error)) {}

boost::asio::awaitable<Result<std::optional<BodyChunk>>> IdleTimeoutBodyStream::next() {
    using namespace boost::asio::experimental::awaitable_operators;
    // After a time-out the inner stream was cancelled mid-read: it is never read again.
    if (failed_) co_return make_error_ ? make_error_() : KirvoError::io(IoError::timed_out("body read timeout"));
    // Bytes already here need no timer (and no race of two operations).
    if (auto ready = inner_->next_now()) co_return std::move(*ready);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, idle_);
    auto which = co_await (inner_->next() || timer.async_wait(use_nothrow));
    if (which.index() == 0) co_return std::move(std::get<0>(which));
    failed_ = true;
    co_return make_error_ ? make_error_() : KirvoError::io(IoError::timed_out("body read timeout"));
}

}  // namespace kirvo::core

namespace kirvo::core {

TeeBodyStream::TeeBodyStream(std::shared_ptr<BodyStream> inner, std::shared_ptr<TeeSink> sink,
                             boost::asio::thread_pool& pool, std::uint64_t cap)
    : inner_(std::move(inner)), sink_(std::move(sink)), pool_(pool), cap_(cap) {}

TeeBodyStream::~TeeBodyStream() { drop_sink(); }

void TeeBodyStream::keep(const BodyChunk& chunk) {
    const std::uint64_t n = chunk.size();
    total_ = total_ > UINT64_MAX - n ? UINT64_MAX : total_ + n;
    if (!sink_) return;
    if (total_ > cap_) {
        drop_sink();
        return;
    }
    if (n == 0) return;
    batch_bytes_ += static_cast<std::size_t>(n);
    // Bytes gather in one buffer per batch; a file segment is kept as a reference to its file.
    const std::string* bytes = chunk.bytes();
    if (bytes != nullptr && !batch_.empty() && batch_.back().bytes() != nullptr) {
        std::get<std::string>(batch_.back().data).append(*bytes);
        return;
    }
    if (bytes != nullptr) {
        // Room for a batch, or for what is left of a smaller body.
        const std::uint64_t rest = std::min<std::uint64_t>(inner_->size_hint().value_or(TEE_BATCH), TEE_BATCH);
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(bytes->size() + rest, TEE_BATCH));
        std::string buf;
        buf.reserve(std::max(bytes->size(), room));
        buf.append(*bytes);
        batch_.push_back(BodyChunk{std::move(buf)});
        return;
    }
    batch_.push_back(chunk);
}

void TeeBodyStream::drop_sink() noexcept {
    batch_.clear();
    batch_bytes_ = 0;
    if (!sink_) return;
    try {
        boost::asio::post(pool_, TeeRelease{std::move(sink_)});
    } catch (...) {
    }
    sink_.reset();
}

boost::asio::awaitable<void> TeeBodyStream::write_batch(bool finish) {
    TeeWrite job{sink_, std::move(batch_), finish, total_};
    batch_.clear();
    batch_bytes_ = 0;
    Status written = KirvoError::io(IoError::custom(EIO, "background task failed"));
    try {
        written = co_await run_blocking(pool_, std::move(job));
    } catch (const std::exception&) {
    }
    if (!sink_) co_return;
    if (!written.ok() || finish) sink_->settled(written);
    if (!written.ok())
        drop_sink();
    else if (finish)
        sink_.reset();
}

boost::asio::awaitable<Result<std::optional<BodyChunk>>> TeeBodyStream::next() {
    if (ended_) co_return std::optional<BodyChunk>{};
    // The batch the last chunk filled is written now, after that chunk went on its way.
    if (sink_ && batch_bytes_ >= TEE_BATCH) co_await write_batch(false);
    Result<std::optional<BodyChunk>> r = co_await inner_->next();
    if (!r.ok()) {
        drop_sink();
        co_return r;
    }
    if (!r.value()) {
        ended_ = true;
        if (sink_) co_await write_batch(true);
        co_return r;
    }
    keep(*r.value());
    // The last bytes of a body of known length: the sink is finished before they go on, so
    // that whoever has the whole body finds it stored.
    if (sink_ && inner_->size_hint() == std::uint64_t{0}) co_await write_batch(true);
    co_return r;
}

}  // namespace kirvo::core
