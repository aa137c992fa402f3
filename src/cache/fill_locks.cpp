#include "cache/fill_locks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace kirvo::cache {

namespace asio = boost::asio;

// One waiting request. Its timer lives on the waiter's own thread: a release on another thread
// only posts the wake-up there.
struct FillLockTable::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool woken = false;
};

void CacheLockGuard::release() noexcept {
    if (!table_) return;
    table_->release(key_);
    table_.reset();
    key_.clear();
}

asio::awaitable<CacheLockGuard> FillLockTable::acquire(std::string key, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto waiter = std::make_shared<Waiter>(ex);
        {
            std::lock_guard lock(mutex_);
            auto [it, inserted] = held_.try_emplace(key);
            if (inserted) co_return CacheLockGuard(std::move(key), shared_from_this());
            // Registered before the table is let go: a release right after still wakes us.
            it->second.push_back(waiter);
        }
        waiter->timer.expires_at(deadline);
        (void)co_await waiter->timer.async_wait(core::use_nothrow);
        if (waiter->woken) continue;
        // The wait ran out or the request went away: go on without the lock. The table keeps
        // only a weak reference, so nothing of this waiter stays behind.
        co_return CacheLockGuard{};
    }
}

void FillLockTable::release(const std::string& key) noexcept {
    std::vector<std::weak_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        if (it == held_.end()) return;
        waiters = std::move(it->second);
        held_.erase(it);
    }
    for (const std::weak_ptr<Waiter>& w : waiters) {
        std::shared_ptr<Waiter> waiter = w.lock();
        if (!waiter) continue;
        const auto ex = waiter->timer.get_executor();
        // The waiter is touched (and, when its request has gone, destroyed) on its own thread.
        asio::post(ex, [waiter = std::move(waiter)] {
            waiter->woken = true;
            waiter->timer.cancel();
        });
    }
}

bool FillLockTable::is_held(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return held_.contains(key);
}

std::size_t FillLockTable::waiters(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(key);
    if (it == held_.end()) return 0;
    std::size_t n = 0;
    for (const auto& w : it->second) n += w.expired() ? 0 : 1;
    return n;
}

}  // namespace kirvo::cache
