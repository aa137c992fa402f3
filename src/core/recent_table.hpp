#pragma once
// What a runtime thread looked up in the last moments (files opened, cache entries read), kept
// for a short reuse window so that a hot item costs no system call per request. The window is
// short enough that nothing replaced or removed meanwhile is served in a way a client could
// observe. While the table holds entries, a timer on the thread's event loop drops them once
// their window has passed, so an idle thread keeps no descriptor and no bytes.

#include <time.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kirvo::core {

// Monotonic nanoseconds from the coarse clock: cheap enough for every request, precise to a few
// milliseconds, which is all the reuse windows need.
inline std::int64_t coarse_now_ns() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One per thread (a `thread_local` of its owner). `window_ns` is read at each use, so that
// tests can change it; 0 or less turns reuse off.
template <class Value>
class RecentTable {
public:
    RecentTable(std::size_t max_entries, const std::atomic<std::int64_t>& window_ns)
        : max_entries_(max_entries), window_ns_(window_ns) {}
    RecentTable(const RecentTable&) = delete;
    RecentTable& operator=(const RecentTable&) = delete;

    std::int64_t window() const noexcept { return window_ns_.load(std::memory_order_relaxed); }

    // The value remembered under `key` within the window before `now_ns`; an older one is dropped.
    Value* find(std::string_view key, std::int64_t now_ns) {
        const std::int64_t w = window();
        if (w <= 0) return nullptr;
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (now_ns - it->second.stored_ns >= w) {
            entries_.erase(it);
            return nullptr;
        }
        return &it->second.value;
    }

    // Keeps `value` under `key` from `now_ns` (nothing when reuse is off).
    void remember(std::string_view key, Value value, std::int64_t now_ns) {
        const std::int64_t w = window();
        if (w <= 0) return;
        if (entries_.size() >= max_entries_) {
            std::erase_if(entries_, [&](const auto& kv) { return now_ns - kv.second.stored_ns >= w; });
            if (entries_.size() >= max_entries_) entries_.clear();
        }
        entries_.insert_or_assign(std::string(key), Slot{std::move(value), now_ns});
        arm_sweep(w);
    }

    void erase(std::string_view key) {
        if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
    }

    // Ties the table to the executor of the thread's event loop (see above). Without it, entries
    // leave only when later look-ups make room.
    void bind(boost::asio::any_io_executor executor) {
        sweep_armed_ = false;
        sweeper_.emplace(std::move(executor));
        if (!entries_.empty()) arm_sweep(window());
    }
    // Drops every entry and the timer; called before the event loop goes away.
    void release() {
        sweeper_.reset();
        sweep_armed_ = false;
        entries_.clear();
    }
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Slot {
        Value value;
        std::int64_t stored_ns = 0;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // Drops what has outlived its window; comes back for the rest when the oldest of it expires.
    void sweep() {
        sweep_armed_ = false;
        const std::int64_t w = window();
        const std::int64_t now = coarse_now_ns();
        std::erase_if(entries_, [&](const auto& kv) { return w <= 0 || now - kv.second.stored_ns >= w; });
        if (entries_.empty()) return;
        std::int64_t oldest = now;
        for (const auto& kv : entries_) oldest = std::min(oldest, kv.second.stored_ns);
        arm_sweep(oldest + w - now);
    }

    void arm_sweep(std::int64_t delay_ns) {
        if (!sweeper_ || sweep_armed_) return;
        // The coarse clock lags by up to a few milliseconds: never come back sooner than 1 ms.
        sweeper_->expires_after(std::chrono::nanoseconds(std::max<std::int64_t>(delay_ns, 1'000'000)));
        sweep_armed_ = true;
        sweeper_->async_wait([this](boost::system::error_code ec) {
            if (ec) return;  // cancelled: the table was released
            sweep();
        });
    }

    std::size_t max_entries_;
    const std::atomic<std::int64_t>& window_ns_;
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> entries_;
    std::optional<boost::asio::steady_timer> sweeper_;
    bool sweep_armed_ = false;
};

}  // namespace kirvo::core
