#pragma once
// Generic wrappers around body streams: a byte limit, a per-chunk idle timeout, and a copy of
// the passing bytes into a sink (a file) while they stream on.

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/body.hpp"

namespace kirvo::core {

// Yields the inner stream's chunks until more than `limit` bytes have passed; then yields the
// error `make_error()` (by default ConfigError "request body too large"). A body of exactly the
// limit passes.
class LimitedBodyStream final : public BodyStream {
public:
    LimitedBodyStream(BodyStreamPtr inner, std::uint64_t limit,
                      std::function<KirvoError()> make_error = nullptr);
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next() override;
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const HeaderMap* trailers() const override { return inner_->trailers(); }
    std::uint64_t total() const noexcept { return total_; }

private:
    BodyStreamPtr inner_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::function<KirvoError()> make_error_;
};

// Limits every wait for the next chunk to `idle`, counted afresh per chunk; when it runs out
// the stream yields `make_error()` (an I/O error of the timed-out kind by default).
class IdleTimeoutBodyStream final : public BodyStream {
public:
    IdleTimeoutBodyStream(BodyStreamPtr inner, std::chrono::milliseconds idle,
                          std::function<KirvoError()> make_error = nullptr);
    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next() override;
    std::optional<Result<std::optional<BodyChunk>>> next_now() override {
        if (failed_) return std::nullopt;
        return inner_->next_now();
    }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    BodyStreamPtr inner_;
    std::chrono::milliseconds idle_;
    std::function<KirvoError()> make_error_;
    bool failed_ = false;
};

// Where a `TeeBodyStream` copies the bytes it passes on (a file being written). `append` and
// `finish` do file work, so the tee calls them on the blocking pool, one at a time and in order.
// A sink let go before a successful `finish` throws away what it was given.
class TeeSink {
public:
    virtual ~TeeSink() = default;
    virtual Status append(std::span<const BodyChunk> chunks) = 0;
    // After the stream's clean end, with the number of bytes it gave.
    virtual Status finish(std::uint64_t total) = 0;
    // On the stream's own thread, once `finish` has run or an `append` has failed: the outcome.
    virtual void settled(const Status& outcome) = 0;
};

// Passes the inner stream's chunks on unchanged and copies them into `sink`, a batch of up to
// `TEE_BATCH` bytes at a time written on `pool` when the next chunk is asked for: whatever the
// body's size, only a batch is held beside the chunk in flight. The sink is let go (on the pool:
// letting go may mean file work), and what it holds thrown away, when the inner stream fails,
// when more than `cap` bytes pass, or when the tee is dropped before the end; the chunks flow
// on regardless. At the clean end the sink is finished before the end is passed on (before the
// last chunk, when the inner stream's size hint tells that it is the last). It offers
// nothing through `next_now`: each chunk may mean a trip to the pool, and the end always does.
class TeeBodyStream final : public BodyStream {
public:
    static constexpr std::size_t TEE_BATCH = 256 * 1024;

    TeeBodyStream(std::shared_ptr<BodyStream> inner, std::shared_ptr<TeeSink> sink, boost::asio::thread_pool& pool,
                  std::uint64_t cap);
    ~TeeBodyStream() override;
    TeeBodyStream(const TeeBodyStream&) = delete;
    TeeBodyStream& operator=(const TeeBodyStream&) = delete;

    boost::asio::awaitable<Result<std::optional<BodyChunk>>> next() override;
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    void keep(const BodyChunk& chunk);
    void drop_sink() noexcept;
    boost::asio::awaitable<void> write_batch(bool finish);

    std::shared_ptr<BodyStream> inner_;
    std::shared_ptr<TeeSink> sink_;
    boost::asio::thread_pool& pool_;
    std::uint64_t cap_;
    std::uint64_t total_ = 0;
    std::vector<BodyChunk> batch_;
    std::size_t batch_bytes_ = 0;
    bool ended_ = false;  // the end was passed on
};

}  // namespace kirvo::core
