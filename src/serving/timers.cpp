/*
 * Builds both tools on a steady timer, with the state kept in plain fields and the timer used only
 * to wake something up. That is why they belong to a single thread.
 */
#include "serving/timers.hpp"

#include "core/async.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

Clock::time_point deadline_after(Clock::duration d) noexcept {
    auto now = Clock::now();
    // Comparing with the room left avoids overflow in now + d.
    if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + d;
}

LocalEvent::LocalEvent(const asio::any_io_executor& ex) : timer_(ex) {}

void LocalEvent::notify() {
    // Set before the cancel, because the waiter judges by this flag and not by the timer's result.
    pending_ = true;
    timer_.cancel();
}

asio::awaitable<bool> LocalEvent::wait() {
    if (!pending_) {
        timer_.expires_at(Clock::time_point::max());
        (void)co_await timer_.async_wait(core::use_nothrow);
    }
    bool got = pending_;
    pending_ = false;
    co_return got;
}

std::shared_ptr<Watchdog> Watchdog::create(const asio::any_io_executor& ex, std::function<void()> on_expire) {
    return std::make_shared<Watchdog>(ex, std::move(on_expire));
}

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_expire)
    : timer_(ex), on_expire_(std::move(on_expire)) {}

void Watchdog::set_deadline(Clock::time_point t) {
    deadline_ = t;
    // A later deadline leaves the timer alone: armed for 10 s and moved to 25 s, it fires at 10 s
    // and fire() re-arms it for 25 s.
    if (!stopped_ && t < armed_) arm(t);
}

void Watchdog::arm(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);  // cancels the wait in progress; its completion is ignored
    timer_.async_wait([self = shared_from_this(), gen = ++generation_](const boost::system::error_code&) {
        if (gen != self->generation_ || self->stopped_) return;
        self->fire();
    });
}

void Watchdog::fire() {
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) {
        // Cleared first, so that a deadline set by the callback is kept.
        deadline_ = Clock::time_point::max();
        if (on_expire_) on_expire_();
        return;
    }
    arm(deadline_);
}

void Watchdog::stop() {
    stopped_ = true;
    on_expire_ = nullptr;
    ++generation_;
    timer_.cancel();
}

}  // namespace kirvo::serving
