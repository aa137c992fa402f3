#pragma once
// Generic wrappers around body streams: a byte limit and a per-chunk idle timeout.

#include <chrono>
#include <cstdint>
#include <functional>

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

}  // namespace kirvo::core
