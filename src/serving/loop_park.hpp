#pragma once
// A single waiter's wake-up that can resume the waiter inside the caller's frame.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kirvo::serving {

// Where a connection's loop waits between turns. A finished read or write resumes it at once,
// inside that completion: the turn it starts (what was read handled, the answers that are ready
// written) runs to its end before the event loop moves on. Queued instead, the turns of all the
// connections made ready by one poll would wait until every one of them had read, so that no
// answer left before the last read of the wave. Wakes from anywhere else (a handler done, a
// drain, a timer) come from inside other work and queue the resumption.
//
// The parked waiter sits in a slot of its own, reused from one wait to the next. Each wait also
// starts a timer wait that never expires by itself: it is how a queued wake and the waiter's
// cancellation reach the waiter, and what the event loop destroys when it is torn down with the
// waiter parked, which then frees the waiter (otherwise the waiter, which usually owns this
// park, would keep itself alive).
class LoopPark {
    using Handler = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

public:
    explicit LoopPark(const boost::asio::any_io_executor& ex) : timer_(ex), slot_(std::make_shared<Slot>()) {}

    // Queues the loop's resumption (or has its next wait return at once).
    void notify() {
        slot_->pending = true;
        timer_.cancel();
    }

    // Resumes the waiting loop here and now. Only from a completion handler's own frame, never
    // from code the loop's turn is running.
    void resume_now() {
        slot_->pending = true;
        if (!slot_->parked) return;
        // What is left of the timer's wait finds the slot empty.
        timer_.cancel();
        slot_->resume();
    }

    // Completes when woken (or when the caller's cancellation fires).
    auto wait() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this](Handler handler) {
                if (slot_->pending) {
                    slot_->pending = false;
                    boost::asio::post(timer_.get_executor(), std::move(handler));
                    return;
                }
                slot_->parked.emplace(std::move(handler));
                timer_.expires_at(boost::asio::steady_timer::time_point::max());
                timer_.async_wait(Resumer(slot_, ++slot_->generation));
            },
            boost::asio::use_awaitable);
    }

private:
    // Outlives the park while a timer wait still refers to it.
    struct Slot {
        void resume() {
            pending = false;
            Handler h = std::move(*parked);
            parked.reset();
            std::move(h)();
        }
        std::optional<Handler> parked;
        // Tells the timer wait of the current parking from those of earlier ones.
        std::uint64_t generation = 0;
        bool pending = false;
    };

    // The timer's completion: resumes the waiter unless `resume_now` already did or a later wait
    // took over. Destroyed without having run (the event loop torn down), it frees the waiter.
    // It carries the waiter's cancellation slot, so that cancelling the waiter ends its wait.
    class Resumer {
    public:
        Resumer(std::shared_ptr<Slot> slot, std::uint64_t generation)
            : slot_(std::move(slot)), generation_(generation) {}
        Resumer(Resumer&&) noexcept = default;
        Resumer& operator=(Resumer&&) = delete;
        ~Resumer() {
            if (!current()) return;
            // Moved out first: freeing the waiter may free the park, never the slot held here.
            std::optional<Handler> orphan = std::move(slot_->parked);
            slot_->parked.reset();
        }

        using cancellation_slot_type = boost::asio::cancellation_slot;
        cancellation_slot_type get_cancellation_slot() const noexcept {
            return current() ? boost::asio::get_associated_cancellation_slot(*slot_->parked)
                             : cancellation_slot_type();
        }

        void operator()(const boost::system::error_code&) {
            std::shared_ptr<Slot> slot = std::move(slot_);
            if (slot && slot->generation == generation_ && slot->parked) slot->resume();
        }

    private:
        bool current() const noexcept { return slot_ && slot_->generation == generation_ && slot_->parked; }

        std::shared_ptr<Slot> slot_;
        std::uint64_t generation_;
    };

    boost::asio::steady_timer timer_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace kirvo::serving
