#pragma once
// A wake-up for one waiter at a time on one thread; a wake before the wait is kept. Completion
// handlers of the wait run from the event loop, never inside the caller of `wake`, so protocol
// callbacks may wake waiters freely.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"

namespace kirvo::router {

class Wakeup {
public:
    explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex) {}
    void wake() {
        woken_ = true;
        timer_.cancel();
    }
    // True when woken; false when the wait itself was cancelled (the waiter's cancellation).
    boost::asio::awaitable<bool> wait() {
        if (!woken_) {
            timer_.expires_at(boost::asio::steady_timer::time_point::max());
            (void)co_await timer_.async_wait(core::use_nothrow);
        }
        const bool got = woken_;
        woken_ = false;
        co_return got;
    }

private:
    boost::asio::steady_timer timer_;
    bool woken_ = false;
};

}  // namespace kirvo::router
