#pragma once
// Single-thread timing tools of a connection: a wake-up event and the watchdog that
// enforces a connection's stored deadline with one timer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kirvo::serving {

using Clock = std::chrono::steady_clock;

// now + d, saturating at the clock's end.
Clock::time_point deadline_after(Clock::duration d) noexcept;

// A wake-up for one waiter on the same thread. A notify before the wait is not lost.
class LocalEvent {
public:
    explicit LocalEvent(const boost::asio::any_io_executor& ex);
    void notify();
    // True when notified; false when the wait was cancelled through the caller's cancellation.
    boost::asio::awaitable<bool> wait();
    bool pending() const noexcept { return pending_; }

private:
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

// Calls `on_expire` once the stored deadline passes. Moving the deadline later costs nothing;
// moving it earlier re-arms the timer. Single thread; `stop()` before the owner goes away.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
public:
    static std::shared_ptr<Watchdog> create(const boost::asio::any_io_executor& ex,
                                            std::function<void()> on_expire);
    explicit Watchdog(const boost::asio::any_io_executor& ex, std::function<void()> on_expire);

    void set_deadline(Clock::time_point t);
    void clear() noexcept { deadline_ = Clock::time_point::max(); }
    Clock::time_point deadline() const noexcept { return deadline_; }
    void stop();

private:
    void arm(Clock::time_point t);
    void fire();

    boost::asio::steady_timer timer_;
    std::function<void()> on_expire_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
};

}  // namespace kirvo::serving
