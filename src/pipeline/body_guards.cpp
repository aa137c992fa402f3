/*
 * Wraps body streams in guards that end or fail them early: an abort switch that may be thrown
 * from another thread, an idle time-out, and for uploads a minimum rate as well. Each wrapper owns
 * the stream below it and is itself a body stream, so guards can be stacked. An abort makes the
 * body look finished, whereas the time-out and rate guards fail it with a timed-out error. The
 * aborting side and the reader meet only in a small shared state under a mutex.
 */
#include "pipeline/body_guards.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "core/async.hpp"
#include "core/body_wrappers.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using ChunkResult = core::Result<std::optional<core::BodyChunk>>;

namespace detail {

// Shared by one wrapped stream and its handles. `fired` goes from false to true and is not reset;
// `waiting` is null outside a read.
struct AbortState {
    std::mutex mutex;
    bool fired = false;
    // The reader's wake-up timer while a read is waiting; touched only on the reader's
    // executor apart from the look-up under the mutex.
    asio::steady_timer* waiting = nullptr;
};

}  // namespace detail

namespace {

class AbortableBodyStream final : public core::BodyStream {
public:
    AbortableBodyStream(core::BodyStreamPtr inner, std::shared_ptr<detail::AbortState> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    asio::awaitable<ChunkResult> next() override {
        using namespace asio::experimental::awaitable_operators;
        if (ended_ || is_fired()) co_return std::optional<core::BodyChunk>{};
        // The expiry lies at the end of the clock's range, so in practice the wait ends only by
        // being cancelled.
        asio::steady_timer wake(co_await asio::this_coro::executor, Clock::time_point::max());
        {
            std::lock_guard lock(state_->mutex);
            // Checked again under the lock that publishes the timer. A `fire` that came after the
            // first check found no timer to cancel, and without this test the read would wait on
            // regardless.
            if (state_->fired) co_return std::optional<core::BodyChunk>{};
            state_->waiting = &wake;
        }
        // Cleared on every way out of this frame, also when it is destroyed mid-wait.
        struct Unmark {
            detail::AbortState& s;
            ~Unmark() {
                // The guard is declared after `wake` and so destroyed before it: the pointer is
                // cleared while the timer still exists.
                std::lock_guard lock(s.mutex);
                s.waiting = nullptr;
            }
        } unmark{*state_};
        // Whichever side finishes first cancels the other: index 0 is the inner read's result,
        // index 1 the wake-up by `fire`.
        auto which = co_await (inner_->next() || wake.async_wait(core::use_nothrow));
        if (which.index() == 1) {
            // The inner read was cancelled half-way: it is never read again.
            ended_ = true;
            co_return std::optional<core::BodyChunk>{};
        }
        co_return std::move(std::get<0>(which));
    }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const core::HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    bool is_fired() const {
        std::lock_guard lock(state_->mutex);
        return state_->fired;
    }

    core::BodyStreamPtr inner_;
    std::shared_ptr<detail::AbortState> state_;
    bool ended_ = false;
};

// The rate half of the upload guard; the stall half is an idle time-out under it.
class UploadRateBodyStream final : public core::BodyStream {
public:
    UploadRateBodyStream(core::BodyStreamPtr inner, double min_rate, UploadClock clock)
        : inner_(std::move(inner)), min_rate_(min_rate), clock_(std::move(clock)), window_start_(clock_()) {}

    asio::awaitable<ChunkResult> next() override {
        // A failure is kept and repeated, so the inner stream is not read again after an error.
        if (failure_) co_return *failure_;
        ChunkResult r = co_await inner_->next();
        if (!r.ok()) {
            failure_ = r.error();
            co_return r;
        }
        // The end of the body is passed on without a rate check, so a short last window cannot
        // fail an upload that is complete.
        if (!r.value()) co_return r;
        const std::uint64_t n = r.value()->size();
        // Stops at the maximum instead of wrapping round, which would make a fast upload look
        // slow.
        window_bytes_ = window_bytes_ > UINT64_MAX - n ? UINT64_MAX : window_bytes_ + n;
        const Clock::time_point now = clock_();
        const double elapsed =
            now > window_start_ ? std::chrono::duration<double>(now - window_start_).count() : 0.0;
        // Windows under one second are not judged and keep adding up. With a minimum of 1000, 1500
        // bytes after 2 s give 750 and fail; 3000 bytes give 1500 and a new window starts. The
        // test runs only when a chunk arrives, so silence is left to the stall guard.
        if (elapsed >= 1.0) {
            if (min_rate_ > static_cast<double>(window_bytes_) / elapsed) {
                failure_ = core::KirvoError::io(core::IoError::timed_out("request upload too slow"));
                co_return *failure_;
            }
            window_start_ = now;
            window_bytes_ = 0;
        }
        co_return r;
    }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const core::HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    core::BodyStreamPtr inner_;
    double min_rate_;
    UploadClock clock_;
    // Declared after `clock_` because its initializer calls it, and members are built in
    // declaration order. The first window thus opens at wrapping, not at the first read.
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
    std::optional<core::KirvoError> failure_;
};

}  // namespace

std::chrono::milliseconds limit_from_secs(std::uint64_t secs) noexcept {
    constexpr std::uint64_t MAX_SECS = std::uint64_t{100} * 365 * 24 * 3600;
    // The cap is 3,153,600,000 s, which is 3,153,600,000,000 ms and fits easily in 64 bits. Larger
    // values could overflow in the conversion, so they become zero, which callers take as no
    // limit.
    if (secs > MAX_SECS) return std::chrono::milliseconds::zero();
    return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void AbortHandle::fire() const {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    // With no read waiting there is nothing to wake: the next `next` sees `fired` and ends the
    // body.
    if (state_->waiting == nullptr) return;
    // The timer belongs to the reader's thread: cancel it there. The posted handler keeps only
    // the state alive, and finds the timer again under the mutex, so a reader that finished or
    // went away meanwhile is left alone.
    asio::post(state_->waiting->get_executor(), [s = state_] {
        // `post` does not run the handler inside the call, so locking here cannot deadlock with
        // the lock `fire` holds.
        std::lock_guard inner(s->mutex);
        if (s->waiting != nullptr) s->waiting->cancel();
    });
}

bool AbortHandle::fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
}

std::pair<core::BodyStreamPtr, AbortHandle> wrap_body_with_abort(core::BodyStreamPtr body) {
    auto state = std::make_shared<detail::AbortState>();
    core::BodyStreamPtr wrapped = std::make_unique<AbortableBodyStream>(std::move(body), state);
    return {std::move(wrapped), AbortHandle(std::move(state))};
}

core::BodyStreamPtr wrap_body_with_timeout(core::BodyStreamPtr body, std::chrono::milliseconds timeout) {
    // A zero `timeout` is not filtered out here; `limit_body_reads` returns before calling in that
    // case.
    return std::make_unique<core::IdleTimeoutBodyStream>(std::move(body), timeout, [] {
        return core::KirvoError::io(core::IoError::timed_out("proxy read timeout"));
    });
}

core::BodyStreamPtr wrap_body_with_upload_guard(core::BodyStreamPtr body, std::uint64_t min_rate,
                                                std::uint64_t stall_secs) {
    // Zero does not switch either guard off: it is raised to 1 byte per second and to a 1 s stall
    // limit.
    return wrap_body_with_upload_guard(std::move(body), static_cast<double>(min_rate == 0 ? 1 : min_rate),
                                       limit_from_secs(stall_secs == 0 ? 1 : stall_secs), [] { return Clock::now(); });
}

core::BodyStreamPtr wrap_body_with_upload_guard(core::BodyStreamPtr body, double min_rate,
                                                std::chrono::milliseconds stall, UploadClock clock) {
    if (stall > std::chrono::milliseconds::zero())
        body = std::make_unique<core::IdleTimeoutBodyStream>(std::move(body), stall, [] {
            return core::KirvoError::io(core::IoError::timed_out("request upload stalled"));
        });
    // The rate guard goes outermost, so it also remembers a stall error and repeats it on later
    // reads.
    return std::make_unique<UploadRateBodyStream>(std::move(body), min_rate, std::move(clock));
}

}  // namespace kirvo::pipeline
