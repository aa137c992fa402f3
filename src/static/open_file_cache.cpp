#include "static/open_file_cache.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include "static/canonical_root_cache.hpp"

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

}  // namespace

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
    return handle;
}

void set_open_file_reuse_window(std::chrono::nanoseconds window) noexcept {
    g_window_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace kirvo::router
