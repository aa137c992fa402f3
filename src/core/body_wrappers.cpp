#include "core/body_wrappers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace kirvo::core {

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
