/*
 * Delivers wake-ups as callbacks kept under a mutex, and builds on them a coroutine wait with a
 * time limit, a one-way stop signal and a handle on a spawned task's end. The signalling side sets
 * its flag first and calls `notify_all` after; the waiting side registers first and tests the flag
 * after, so a signal arriving in between is still seen.
 */
#include "serving/notifier.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"
#include "logging/log.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

// ---- Notifier ----

Notifier::Registration& Notifier::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        reset();
        owner_ = o.owner_;
        it_ = o.it_;
        // With its owner cleared, `o` will not erase the same list entry a second time.
        o.owner_ = nullptr;
    }
    return *this;
}

void Notifier::Registration::reset() {
    if (!owner_) return;
    // Waits for a running `notify_all`, so once this returns the callback is neither running nor
    // called again. The notifier must still exist here.
    std::lock_guard lock(owner_->mutex_);
    owner_->callbacks_.erase(it_);
    owner_ = nullptr;
}

Notifier::Registration Notifier::add(Callback cb) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(std::move(cb));
    return Registration(this, std::prev(callbacks_.end()));
}

// Callbacks run under the lock, so they must not add or remove registrations of this same
// notifier.
void Notifier::notify_all() {
    std::lock_guard lock(mutex_);
    for (auto& cb : callbacks_) cb();
}

// True when `ready` held at the start or a notification came, false when the limit ran out first.
// After a notification `ready` is not tested again, so callers loop.
asio::awaitable<bool> wait_notified(Notifier& n, std::function<bool()> ready,
                                    std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    struct Waiter {
        asio::steady_timer timer;
        bool woken = false;
        explicit Waiter(const asio::any_io_executor& e) : timer(e) {}
    };
    auto w = std::make_shared<Waiter>(ex);
    auto reg = n.add([w, ex] {
        // The notifying side only posts: the flag and the timer are touched on `ex`. The handler
        // shares `w` because it may run after this coroutine has ended.
        asio::post(ex, [w] {
            w->woken = true;
            w->timer.cancel();
        });
    });
    if (ready()) co_return true;
    // Saturate: a "forever" limit must not overflow the clock.
    constexpr auto cap = std::chrono::hours(24 * 365 * 100);
    // With a nanosecond clock the cap is about 3.2e18, which leaves room below the 64-bit limit of
    // 9.2e18 for the current time.
    w->timer.expires_after(limit > cap ? std::chrono::steady_clock::duration(cap) : limit);
    if (!w->woken) (void)co_await w->timer.async_wait(core::use_nothrow);
    co_return w->woken;
}

// ---- Shutdown signal ----

struct ShutdownReceiver::State {
    std::mutex mutex;
    bool changed = false;
    bool sender_gone = false;
    std::atomic<int> receivers{0};
    Notifier notifier;

    bool stopped() {
        std::lock_guard lock(mutex);
        return changed || sender_gone;
    }
};

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {
    if (state_) state_->receivers.fetch_add(1);
}

// Delegates so that a copy is counted too, matching the decrement in its destructor.
ShutdownReceiver::ShutdownReceiver(const ShutdownReceiver& o) : ShutdownReceiver(o.state_) {}

ShutdownReceiver::~ShutdownReceiver() {
    if (state_) state_->receivers.fetch_sub(1);
}

bool ShutdownReceiver::stopped() const { return !state_ || state_->stopped(); }

// Without a state the receiver counts as stopped and `cb` runs at once. A stop that lands between
// registering and the test runs `cb` twice, so it must tolerate repeated calls.
Notifier::Registration ShutdownReceiver::on_stop(Notifier::Callback cb) const {
    if (!state_) {
        cb();
        return {};
    }
    auto reg = state_->notifier.add(cb);
    if (state_->stopped()) cb();
    return reg;
}

asio::awaitable<void> ShutdownReceiver::wait() const {
    if (!state_) co_return;
    auto st = state_;
    // Named, not a temporary: temporaries inside a co_await expression are not safe on every
    // compiler this builds with.
    std::function<bool()> ready = [st] { return st->stopped(); };
    while (!st->stopped()) (void)co_await wait_notified(st->notifier, ready, std::chrono::hours(24 * 365));
}

ShutdownSender::ShutdownSender() : state_(std::make_shared<ShutdownReceiver::State>()) {}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& o) noexcept {
    if (this != &o) {
        reset();
        state_ = std::move(o.state_);
    }
    return *this;
}

ShutdownSender::~ShutdownSender() { reset(); }

ShutdownReceiver ShutdownSender::subscribe() const { return ShutdownReceiver(state_); }

bool ShutdownSender::has_receivers() const { return state_ && state_->receivers.load() > 0; }

void ShutdownSender::send(bool value) {
    if (!state_) return;
    {
        // Released before notifying, since a callback may call `stopped()`, which takes this
        // mutex.
        std::lock_guard lock(state_->mutex);
        (void)value;  // any send is a change of the watched value
        state_->changed = true;
    }
    state_->notifier.notify_all();
}

// Losing the sender stops its receivers just as `send` does; they keep the state alive through
// their own references.
void ShutdownSender::reset() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
    }
    state_->notifier.notify_all();
    state_.reset();
}

// ---- Task handles ----

struct TaskHandle::State {
    std::atomic<bool> done{false};
    Notifier notifier;
};

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

bool TaskHandle::done() const { return state_->done.load(); }

void TaskHandle::finish() {
    state_->done.store(true);
    state_->notifier.notify_all();
}

asio::awaitable<void> TaskHandle::wait() const {
    // The frame's own reference keeps the state alive if the handle goes away during the wait.
    auto st = state_;
    std::function<bool()> ready = [st] { return st->done.load(); };
    while (!st->done.load()) (void)co_await wait_notified(st->notifier, ready, std::chrono::hours(24 * 365));
}

namespace {

void log_escaped(const std::string& what, std::exception_ptr e) {
    if (!e) return;
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text = ex.what();
    } catch (...) {
    }
    logging::error("kirvo", "task ended by an exception", {{"task", what}, {"error", text}});
}

}  // namespace

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what) {
    TaskHandle handle;
    // The handle is finished after a failure too, so waiters learn that the task ended, not
    // whether it succeeded.
    asio::co_spawn(ex, std::move(task), [handle, what = std::move(what)](std::exception_ptr e) mutable {
        log_escaped(what, e);
        handle.finish();
    });
    return handle;
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string what) {
    asio::co_spawn(ex, std::move(task), [what = std::move(what)](std::exception_ptr e) { log_escaped(what, e); });
}

}  // namespace kirvo::serving
