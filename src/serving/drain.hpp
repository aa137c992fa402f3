#pragma once
// A running group of service tasks, its live-connection count and the guard each connection
// holds, so that a worker can drain the group and then stop it.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "serving/notifier.hpp"

namespace kirvo::serving {

class DrainTracker {
public:
    std::size_t active() const noexcept { return active_.load(); }

    // How long, at most, a keep-alive connection waits between requests once a drain has
    // started: a client may have sent its next request already, and it gets an answer (that
    // closes the connection) rather than a closed connection.
    static constexpr std::chrono::seconds kLastRequestWait{5};

    // Whether a drain has started: connections then tell their clients to go away.
    bool draining() const noexcept { return draining_.load(std::memory_order_acquire); }
    // Starts the drain once and tells every registered connection. A connection waiting
    // between requests waits until `last_request_deadline()` at most: `wait` from now, capped
    // at `kLastRequestWait`.
    void start_drain(std::chrono::steady_clock::duration wait = kLastRequestWait);
    // Meaningful once `draining()`.
    std::chrono::steady_clock::time_point last_request_deadline() const noexcept {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_request_by_.load(std::memory_order_relaxed)));
    }
    // `cb` (which must only post) runs when the drain starts, at once when it already has.
    [[nodiscard]] Notifier::Registration on_drain(Notifier::Callback cb);

    // True when the count is zero now or reaches zero within `limit`, false at the limit.
    boost::asio::awaitable<bool> wait_for_zero(std::chrono::steady_clock::duration limit);

private:
    friend class DrainGuard;
    std::atomic<std::size_t> active_{0};
    std::atomic<bool> draining_{false};
    std::atomic<std::chrono::steady_clock::rep> last_request_by_{0};
    Notifier idle_;
    Notifier drain_started_;
};

// Counts one live connection for as long as it exists.
class DrainGuard {
public:
    explicit DrainGuard(std::shared_ptr<DrainTracker> tracker);
    DrainGuard(DrainGuard&& o) noexcept = default;
    DrainGuard& operator=(DrainGuard&&) = delete;
    DrainGuard(const DrainGuard&) = delete;
    DrainGuard& operator=(const DrainGuard&) = delete;
    ~DrainGuard();

    DrainTracker& tracker() const { return *tracker_; }

private:
    std::shared_ptr<DrainTracker> tracker_;
};

class ActiveServices {
public:
    ActiveServices(ShutdownSender shutdown, std::vector<TaskHandle> tasks, std::shared_ptr<DrainTracker> drain);
    ActiveServices(ActiveServices&&) noexcept = default;
    ActiveServices& operator=(ActiveServices&&) noexcept = default;
    // Releases the shutdown sender first (every task sees the order to stop), then the task
    // handles (the tasks go on until they end), then the tracker.
    ~ActiveServices();

    // Starts the drain, then waits up to `limit` for the live-connection count to reach zero.
    // A limit of zero only reports whether it is zero now. Connections waiting between
    // requests wait for a last one no longer than the limit.
    boost::asio::awaitable<bool> wait_for_drain(std::chrono::steady_clock::duration limit);

    // Gives the order to stop and waits for every task, in start order. Connections are left
    // alone. The group is empty afterwards.
    boost::asio::awaitable<void> stop();

    const std::shared_ptr<DrainTracker>& drain() const { return drain_; }
    std::size_t task_count() const { return tasks_.size(); }

private:
    ShutdownSender shutdown_;
    std::vector<TaskHandle> tasks_;
    std::shared_ptr<DrainTracker> drain_;
};

}  // namespace kirvo::serving
