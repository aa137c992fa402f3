#pragma once
// Fill locks of one worker: while one request fills a missing or expired entry, the others that
// want the same entry wait for it instead of asking the backend too. The table is shared by the
// worker's runtime threads; its mutex is held only for one lookup or removal, never across a
// wait, and a release wakes every waiter on its own thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kirvo::cache {

class FillLockTable;

// Holds one fill lock, or nothing (the wait for it ran out). Releases on every way out: the end
// of the fill, an error, or the request's task being dropped.
class CacheLockGuard {
public:
    CacheLockGuard() = default;
    CacheLockGuard(std::string key, std::shared_ptr<FillLockTable> table)
        : key_(std::move(key)), table_(std::move(table)) {}
    CacheLockGuard(CacheLockGuard&& o) noexcept = default;
    CacheLockGuard& operator=(CacheLockGuard&& o) noexcept {
        if (this != &o) {
            release();
            key_ = std::move(o.key_);
            table_ = std::move(o.table_);
        }
        return *this;
    }
    CacheLockGuard(const CacheLockGuard&) = delete;
    CacheLockGuard& operator=(const CacheLockGuard&) = delete;
    ~CacheLockGuard() { release(); }

    bool held() const noexcept { return table_ != nullptr; }
    void release() noexcept;

private:
    std::string key_;
    std::shared_ptr<FillLockTable> table_;
};

class FillLockTable : public std::enable_shared_from_this<FillLockTable> {
public:
    // Returns holding the lock of `key`, or not holding it once `limit` has passed (the caller
    // then goes on without it) or when the caller's task was cancelled.
    boost::asio::awaitable<CacheLockGuard> acquire(std::string key, std::chrono::steady_clock::duration limit);

    bool is_held(const std::string& key) const;
    std::size_t waiters(const std::string& key) const;

private:
    friend class CacheLockGuard;
    struct Waiter;
    void release(const std::string& key) noexcept;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::weak_ptr<Waiter>>> held_;
};

}  // namespace kirvo::cache
