/*
 * Winds down a group of service tasks in two separate steps. Draining publishes a deadline, then a
 * flag, then runs the registered callbacks, and waits for the guards' shared count to fall to
 * zero. Stopping signals the tasks and waits for them, whatever that count is.
 */
#include "serving/drain.hpp"

#include <algorithm>

namespace kirvo::serving {

namespace asio = boost::asio;

void DrainTracker::start_drain(std::chrono::steady_clock::duration wait) {
    if (draining()) return;
    // A wait of 30 s gives a deadline 5 s from now, and a negative one gives now.
    const auto by = std::chrono::steady_clock::now() + std::clamp<std::chrono::steady_clock::duration>(
                                                            wait, std::chrono::steady_clock::duration::zero(),
                                                            kLastRequestWait);
    // Set before the flag: whoever sees the drain sees its deadline.
    last_request_by_.store(by.time_since_epoch().count(), std::memory_order_relaxed);
    // Two callers can both pass the check above; the exchange lets just one of them notify.
    if (draining_.exchange(true, std::memory_order_acq_rel)) return;
    drain_started_.notify_all();
}

Notifier::Registration DrainTracker::on_drain(Notifier::Callback cb) {
    auto reg = drain_started_.add(cb);
    // Checked after registering, so a drain that starts in between is not missed, though `cb` may
    // then run twice.
    if (draining()) cb();
    return reg;
}

asio::awaitable<bool> DrainTracker::wait_for_zero(std::chrono::steady_clock::duration limit) {
    std::function<bool()> zero = [this] { return active_.load() == 0; };
    co_return co_await wait_notified(idle_, zero, limit);
}

DrainGuard::DrainGuard(std::shared_ptr<DrainTracker> tracker) : tracker_(std::move(tracker)) {
    tracker_->active_.fetch_add(1);
}

DrainGuard::~DrainGuard() {
    // A moved-from guard holds no tracker and must not count down.
    if (!tracker_) return;
    // `fetch_sub` returns the old value, so 1 means this was the last connection.
    if (tracker_->active_.fetch_sub(1) == 1) tracker_->idle_.notify_all();
}

ActiveServices::ActiveServices(ShutdownSender shutdown, std::vector<TaskHandle> tasks,
                               std::shared_ptr<DrainTracker> drain)
    : shutdown_(std::move(shutdown)), tasks_(std::move(tasks)), drain_(std::move(drain)) {}

ActiveServices::~ActiveServices() {
    shutdown_.reset();
    tasks_.clear();
    drain_.reset();
}

asio::awaitable<bool> ActiveServices::wait_for_drain(std::chrono::steady_clock::duration limit) {
    // This copy keeps the tracker alive across the wait, even if `stop` empties the member
    // meanwhile.
    auto drain = drain_;
    if (!drain) co_return true;
    drain->start_drain(limit);
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return drain->active() == 0;
    if (drain->active() == 0) co_return true;
    co_return co_await drain->wait_for_zero(limit);
}

asio::awaitable<void> ActiveServices::stop() {
    ShutdownSender shutdown = std::move(shutdown_);
    std::vector<TaskHandle> tasks = std::move(tasks_);
    std::shared_ptr<DrainTracker> drain = std::move(drain_);
    if (shutdown.has_receivers()) shutdown.send(true);
    for (const auto& t : tasks) co_await t.wait();
    shutdown.reset();
    drain.reset();
}

}  // namespace kirvo::serving
