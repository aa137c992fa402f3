#include "serving/hangup_delay.hpp"

#include <boost/asio/query.hpp>

namespace kirvo::serving {

namespace asio = boost::asio;

void DelayedWatchStart::schedule(const asio::any_io_executor& ex) {
    if (owner_) return;
    if (home_ == nullptr) home_ = &HangupDelays::of(ex);
    home_->add(*this, ex);
}

void DelayedWatchStart::cancel() noexcept {
    if (owner_) owner_->remove(*this);
}

HangupDelays::HangupDelays(asio::execution_context& owner) : asio::execution_context::service(owner) {}

HangupDelays::~HangupDelays() = default;

HangupDelays& HangupDelays::of(const asio::any_io_executor& ex) {
    return asio::use_service<HangupDelays>(asio::query(ex, asio::execution::context));
}

void HangupDelays::shutdown() {
    shut_ = true;
    while (head_) remove(*head_);
    timer_.reset();
}

void HangupDelays::add(DelayedWatchStart& w, const asio::any_io_executor& ex) {
    if (shut_) return;
    w.owner_ = this;
    w.tick_ = tick_;
    w.next_ = nullptr;
    w.prev_ = tail_;
    if (tail_) tail_->next_ = &w;
    else head_ = &w;
    tail_ = &w;
    if (armed_) return;
    if (!timer_) timer_.emplace(ex);
    arm();
}

void HangupDelays::arm() {
    timer_->expires_after(kPeriod);
    armed_ = true;
    timer_->async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;  // the loop is going away
        on_tick();
    });
}

void HangupDelays::remove(DelayedWatchStart& w) noexcept {
    if (w.prev_) w.prev_->next_ = w.next_;
    else head_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    else tail_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.owner_ = nullptr;
}

void HangupDelays::on_tick() {
    armed_ = false;
    // Those that joined before the previous tick have waited a whole period. The list is in the
    // order of joining; a fired entry may schedule or cancel others (one scheduled now counts
    // from this tick), so the head is read afresh.
    const std::uint32_t now = tick_;
    while (head_ && head_->tick_ != now) {
        DelayedWatchStart& w = *head_;
        remove(w);
        w.fire_(w.arg_);
    }
    ++tick_;
    if (!head_ || shut_) return;
    arm();
}

}  // namespace kirvo::serving
