#include "static/open_file_cache.hpp"

#include <time.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>

#include "static/canonical_root_cache.hpp"
#include "static/open_beneath.hpp"

namespace kirvo::router {

namespace {

std::atomic<std::int64_t> g_window_ns{2'000'000};

// Enough for the hot set of a busy site; entries past their window are dropped first.
constexpr std::size_t kMaxEntries = 128;

struct Entry {
    std::shared_ptr<const CanonicalRoot> root;  // kept so that its address is never reused meanwhile
    RecentFile opened;
    std::int64_t opened_ns = 0;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ThreadCache {
    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries;
    std::string key;  // reused for look-ups
    std::optional<boost::asio::steady_timer> sweeper;
    bool sweep_armed = false;

    // The root entry's address and the relative path: a root replaced by a fresh entry never
    // meets the old one's files.
    std::string_view make_key(const CanonicalRoot* root, std::string_view rel) {
        key.assign(reinterpret_cast<const char*>(&root), sizeof root);
        key.append(rel);
        return key;
    }

    void make_room(std::int64_t now, std::int64_t window) {
        if (entries.size() < kMaxEntries) return;
        std::erase_if(entries, [&](const auto& kv) { return now - kv.second.opened_ns >= window; });
        if (entries.size() >= kMaxEntries) entries.clear();
    }
};

ThreadCache& thread_cache() {
    thread_local ThreadCache cache;
    return cache;
}

// The whole file when it is small and reads whole at the size its status gives; otherwise the
// descriptor alone (a file changing meanwhile is then read as it is when sent).
std::shared_ptr<const core::FileHandle> make_handle(int fd, const struct stat& st) {
    if (S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) <= kHeldFileBytes) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        if (core::pread_exact(fd, bytes.data(), bytes.size(), 0) == 0)
            return std::make_shared<const core::FileHandle>(fd, std::move(bytes));
    }
    return std::make_shared<const core::FileHandle>(fd);
}

void arm_sweep(ThreadCache& cache, std::int64_t delay_ns);

// Drops what has outlived its window; comes back for the rest when the oldest of it expires.
void sweep(ThreadCache& cache) {
    cache.sweep_armed = false;
    const std::int64_t window = g_window_ns.load(std::memory_order_relaxed);
    const std::int64_t now = coarse_now_ns();
    std::erase_if(cache.entries, [&](const auto& kv) { return window <= 0 || now - kv.second.opened_ns >= window; });
    if (cache.entries.empty()) return;
    std::int64_t oldest = now;
    for (const auto& kv : cache.entries) oldest = std::min(oldest, kv.second.opened_ns);
    arm_sweep(cache, oldest + window - now);
}

void arm_sweep(ThreadCache& cache, std::int64_t delay_ns) {
    if (!cache.sweeper || cache.sweep_armed) return;
    // The coarse clock lags by up to a few milliseconds: never come back sooner than 1 ms.
    cache.sweeper->expires_after(std::chrono::nanoseconds(std::max<std::int64_t>(delay_ns, 1'000'000)));
    cache.sweep_armed = true;
    cache.sweeper->async_wait([](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the cache was released
        sweep(thread_cache());
    });
}

}  // namespace

void bind_open_file_cache(boost::asio::any_io_executor executor) {
    ThreadCache& cache = thread_cache();
    cache.sweep_armed = false;
    cache.sweeper.emplace(std::move(executor));
    if (!cache.entries.empty()) arm_sweep(cache, g_window_ns.load(std::memory_order_relaxed));
}

void release_open_file_cache() {
    ThreadCache& cache = thread_cache();
    cache.sweeper.reset();
    cache.sweep_armed = false;
    cache.entries.clear();
}

std::size_t open_file_cache_size() noexcept { return thread_cache().entries.size(); }

std::optional<RecentFile> recent_file(const std::shared_ptr<const CanonicalRoot>& root, std::string_view rel,
                                      std::int64_t now_ns) {
    const std::int64_t window = g_window_ns.load(std::memory_order_relaxed);
    if (window <= 0) return std::nullopt;
    ThreadCache& cache = thread_cache();
    auto it = cache.entries.find(cache.make_key(root.get(), rel));
    if (it == cache.entries.end()) return std::nullopt;
    if (now_ns - it->second.opened_ns >= window || it->second.root != root) {
        cache.entries.erase(it);
        return std::nullopt;
    }
    return it->second.opened;
}

std::shared_ptr<const core::FileHandle> remember_file(const std::shared_ptr<const CanonicalRoot>& root,
                                                      std::string_view rel, int fd, const struct stat& st,
                                                      std::int64_t now_ns) {
    const std::int64_t window = g_window_ns.load(std::memory_order_relaxed);
    if (window <= 0) return std::make_shared<const core::FileHandle>(fd);
    std::shared_ptr<const core::FileHandle> handle = make_handle(fd, st);
    ThreadCache& cache = thread_cache();
    cache.make_room(now_ns, window);
    cache.entries.insert_or_assign(std::string(cache.make_key(root.get(), rel)), Entry{root, RecentFile{handle, st}, now_ns});
    arm_sweep(cache, window);
    return handle;
}

void set_open_file_reuse_window(std::chrono::nanoseconds window) noexcept {
    g_window_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace kirvo::router
