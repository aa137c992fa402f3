#include "static/open_file_cache.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/recent_table.hpp"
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
};

struct ThreadCache {
    core::RecentTable<Entry> table{kMaxEntries, g_window_ns};
    std::string key;  // reused for look-ups

    // The root entry's address and the relative path: a root replaced by a fresh entry never
    // meets the old one's files.
    std::string_view make_key(const CanonicalRoot* root, std::string_view rel) {
        key.assign(reinterpret_cast<const char*>(&root), sizeof root);
        key.append(rel);
        return key;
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

}  // namespace

void bind_open_file_cache(boost::asio::any_io_executor executor) { thread_cache().table.bind(std::move(executor)); }

void release_open_file_cache() { thread_cache().table.release(); }

std::size_t open_file_cache_size() noexcept { return thread_cache().table.size(); }

std::optional<RecentFile> recent_file(const std::shared_ptr<const CanonicalRoot>& root, std::string_view rel,
                                      std::int64_t now_ns) {
    ThreadCache& cache = thread_cache();
    const Entry* found = cache.table.find(cache.make_key(root.get(), rel), now_ns);
    if (!found || found->root != root) return std::nullopt;
    return found->opened;
}

std::shared_ptr<const core::FileHandle> remember_file(const std::shared_ptr<const CanonicalRoot>& root,
                                                      std::string_view rel, int fd, const struct stat& st,
                                                      std::int64_t now_ns) {
    ThreadCache& cache = thread_cache();
    if (cache.table.window() <= 0) return std::make_shared<const core::FileHandle>(fd);
    std::shared_ptr<const core::FileHandle> handle = make_handle(fd, st);
    cache.table.remember(cache.make_key(root.get(), rel), Entry{root, RecentFile{handle, st}}, now_ns);
    return handle;
}

void set_open_file_reuse_window(std::chrono::nanoseconds window) noexcept {
    g_window_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace kirvo::router
