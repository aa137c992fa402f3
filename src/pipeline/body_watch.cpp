/*
 * Passes a body stream through unchanged and records its first error in a cell shared with a
 * `BodyFailure`. Stream and record hold the same shared pointer, so the record can still be read
 * after the stream was handed on and destroyed. Waiting and non-waiting reads both report through
 * `note`.
 */
#include "pipeline/body_watch.hpp"

#include <cerrno>

namespace kirvo::pipeline {

namespace {

bool cancelled(const core::KirvoError& e) noexcept {
    const core::IoError* io = e.io_error();
    return io != nullptr && io->code == ECANCELED;
}

class WatchedBodyStream final : public core::BodyStream {
public:
    WatchedBodyStream(core::BodyStreamPtr inner, std::shared_ptr<std::optional<core::KirvoError>> failure)
        : inner_(std::move(inner)), failure_(std::move(failure)) {}

    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        // `next_now` has already noted whatever it returns, so this path must not note it again.
        if (auto ready = next_now()) co_return std::move(*ready);
        auto r = co_await inner_->next();
        note(r);
        co_return r;
    }
    std::optional<core::Result<std::optional<core::BodyChunk>>> next_now() override {
        auto r = inner_->next_now();
        if (r) note(*r);
        return r;
    }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const core::HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    void note(const core::Result<std::optional<core::BodyChunk>>& r) {
        // A read cancelled by the backend side giving up is not the client's doing.
        if (!r.ok() && !failure_->has_value() && !cancelled(r.error())) *failure_ = r.error();
    }

    core::BodyStreamPtr inner_;
    std::shared_ptr<std::optional<core::KirvoError>> failure_;
};

}  // namespace

std::pair<core::BodyStreamPtr, BodyFailure> watch_body_failure(core::BodyStreamPtr body) {
    auto failure = std::make_shared<std::optional<core::KirvoError>>();
    // Without a body the record still exists and stays empty, so callers can ask `failed()`
    // without first checking for a body.
    if (!body) return {nullptr, BodyFailure(std::move(failure))};
    core::BodyStreamPtr watched = std::make_unique<WatchedBodyStream>(std::move(body), failure);
    return {std::move(watched), BodyFailure(std::move(failure))};
}

}  // namespace kirvo::pipeline
