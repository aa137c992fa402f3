#pragma once
// When an exchange's hang-up watch begins. Most answers are out within a moment; a watch that
// began at once would cost each of them a read that finds nothing (and on TLS a wait that is
// registered anew). So a watch begins only once its exchange has gone on for a while: each event
// loop keeps the exchanges that wait to be watched in one list, oldest first, and one timer
// ticks while that list is not empty. An exchange begins to watch at the second tick after it
// joined, between one and two periods after it began; leaving the list before costs nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <optional>

#include "serving/timers.hpp"

namespace kirvo::serving {

class HangupDelays;

// One exchange's place in the list. Single thread: the event loop's own.
class DelayedWatchStart {
public:
    using Fire = void (*)(void* arg);
    DelayedWatchStart(Fire fire, void* arg) noexcept : fire_(fire), arg_(arg) {}
    ~DelayedWatchStart() { cancel(); }
    DelayedWatchStart(const DelayedWatchStart&) = delete;
    DelayedWatchStart& operator=(const DelayedWatchStart&) = delete;

    // Joins the list of the event loop behind `ex`, the same loop on every call (no-op while
    // already in it); `fire(arg)` is called once the period has passed, unless `cancel` came
    // first. A loop that is shutting down takes nothing: the watch then never begins, as its
    // connection is going away.
    void schedule(const boost::asio::any_io_executor& ex);
    void cancel() noexcept;
    bool scheduled() const noexcept { return owner_ != nullptr; }

private:
    friend class HangupDelays;
    Fire fire_;
    void* arg_;
    HangupDelays* owner_ = nullptr;
    // The list of the loop it joins: a connection stays on one loop for its life, so the loop's
    // list is looked up once (the lookup takes the event loop's service lock).
    HangupDelays* home_ = nullptr;
    DelayedWatchStart* prev_ = nullptr;
    DelayedWatchStart* next_ = nullptr;
    std::uint32_t tick_ = 0;  // the tick during which it joined
};

class HangupDelays final : public boost::asio::execution_context::service {
public:
    using key_type = HangupDelays;
    static inline boost::asio::execution_context::id id;

    explicit HangupDelays(boost::asio::execution_context& owner);
    ~HangupDelays() override;

    static HangupDelays& of(const boost::asio::any_io_executor& ex);

    // The tick: a hang-up is noticed at most two periods after its exchange began (or at once
    // when it comes later than that).
    static constexpr Clock::duration kPeriod = std::chrono::milliseconds(20);

private:
    friend class DelayedWatchStart;
    void shutdown() override;
    void add(DelayedWatchStart& w, const boost::asio::any_io_executor& ex);
    void remove(DelayedWatchStart& w) noexcept;
    void arm();
    void on_tick();

    DelayedWatchStart* head_ = nullptr;
    DelayedWatchStart* tail_ = nullptr;
    std::optional<boost::asio::steady_timer> timer_;
    std::uint32_t tick_ = 0;
    bool armed_ = false;
    bool shut_ = false;
};

}  // namespace kirvo::serving
