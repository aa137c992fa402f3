#pragma once
// Cross-thread wake-ups between tasks that live on different runtime threads: a broadcast
// notifier, the shutdown signal of a service group and awaitable task handles.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace kirvo::serving {

// Wakes every task waiting at the moment of `notify_all` (a task that starts waiting later is
// not woken by an earlier call). Callbacks run under the notifier's lock and must only post
// work to an executor.
class Notifier {
public:
    using Callback = std::function<void()>;

    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& o) noexcept : owner_(o.owner_), it_(o.it_) { o.owner_ = nullptr; }
        Registration& operator=(Registration&& o) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class Notifier;
        Registration(Notifier* owner, std::list<Callback>::iterator it) : owner_(owner), it_(it) {}
        Notifier* owner_ = nullptr;
        std::list<Callback>::iterator it_;
    };

    Notifier() = default;
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // The registration must not outlive the notifier.
    [[nodiscard]] Registration add(Callback cb);
    void notify_all();

private:
    std::mutex mutex_;
    std::list<Callback> callbacks_;
};

// Waits on the calling coroutine's executor until `n` notifies, `ready()` holds (checked once,
// after registering, so a notification between the caller's own check and the wait is not
// lost) or `limit` passes. True when woken or ready, false at the limit.
boost::asio::awaitable<bool> wait_notified(Notifier& n, std::function<bool()> ready,
                                           std::chrono::steady_clock::duration limit);

// The order to stop of a service group: one sender, any number of receivers. A receiver sees
// the order when the value changed or the sender is gone.
class ShutdownSender;
class ShutdownReceiver {
public:
    ShutdownReceiver() = default;
    ShutdownReceiver(const ShutdownReceiver& o);
    ShutdownReceiver(ShutdownReceiver&& o) noexcept = default;
    ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
    ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept = default;
    ~ShutdownReceiver();

    bool stopped() const;
    // Calls `cb` (which must only post) once the order is given; at once when already given.
    [[nodiscard]] Notifier::Registration on_stop(Notifier::Callback cb) const;
    // Completes once the order is given.
    boost::asio::awaitable<void> wait() const;

private:
    friend class ShutdownSender;
    struct State;
    explicit ShutdownReceiver(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

class ShutdownSender {
public:
    ShutdownSender();
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& o) noexcept;
    ShutdownSender(const ShutdownSender&) = delete;
    ShutdownSender& operator=(const ShutdownSender&) = delete;
    ~ShutdownSender();

    ShutdownReceiver subscribe() const;
    bool has_receivers() const;
    void send(bool value);
    // Drops the sending side: every receiver sees the order to stop.
    void reset();

private:
    std::shared_ptr<ShutdownReceiver::State> state_;
};

// The end of a long-running task, awaitable from any thread.
class TaskHandle {
public:
    TaskHandle();
    bool done() const;
    void finish();
    boost::asio::awaitable<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Starts `task` on `ex`; an exception that escapes it is logged (target `kirvo`, naming `what`),
// never rethrown. The handle reports its end.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                      std::string what);

// Starts a detached task whose escaped exception is logged instead of lost.
void spawn_detached(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                    std::string what);

}  // namespace kirvo::serving
