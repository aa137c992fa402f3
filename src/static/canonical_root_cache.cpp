/*
 * Resolves root directories to their real path, an open directory handle and its device and inode,
 * and remembers the results at two levels. A lookup tries the calling thread's own list without a
 * lock, then the shared map under a shared lock, and computes the entry last. Each change to the
 * map raises a generation number, and a thread that sees a new number at its next lookup drops its
 * list.
 */
#include "static/canonical_root_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace kirvo::router {

namespace {

// Null means that the path did not resolve. If it resolves but cannot be opened as a directory, as
// with a regular file, the entry is still returned with a null `dir`, which users must allow for.
std::shared_ptr<const CanonicalRoot> compute_entry(std::string_view root) {
    auto canonical = canonicalize(root);
    if (!canonical) return nullptr;
    auto entry = std::make_shared<CanonicalRoot>();
    entry->canonical = std::move(*canonical);
    int fd = ::open(entry->canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            entry->dir = std::make_shared<const core::FileHandle>(fd);
            entry->dev = st.st_dev;
            entry->ino = st.st_ino;
        } else {
            ::close(fd);
        }
    }
    return entry;
}

// The entries one thread used, valid while the cache's generation is unchanged.
struct LocalRoots {
    // The list is per thread, not per cache, so it records whose entries it holds; null makes a
    // thread's first lookup start afresh.
    const CanonicalRootCache* owner = nullptr;
    std::uint64_t generation = ~std::uint64_t{0};
    std::vector<std::pair<std::string, std::shared_ptr<const CanonicalRoot>>> entries;
};

// At this size the whole list is cleared, which also bounds the linear search in `get`.
constexpr std::size_t LOCAL_LIMIT = 64;

LocalRoots& local_roots() {
    thread_local LocalRoots local;
    return local;
}

}  // namespace

std::optional<std::string> canonicalize(std::string_view path) {
    // realpath would stop at the NUL and resolve a shorter path than the one given.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string p(path);
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Spellings that differ only in extra slashes share a key: "/srv//www/" gives "/srv/www", and "//"
// gives "/". "." and ".." are kept.
std::string CanonicalRootCache::key_of(std::string_view root) {
    std::string key;
    key.reserve(root.size());
    if (!root.empty() && root.front() == '/') key.push_back('/');
    std::size_t i = 0;
    while (i < root.size()) {
        std::size_t j = root.find('/', i);
        if (j == std::string_view::npos) j = root.size();
        if (j > i) {
            if (!key.empty() && key.back() != '/') key.push_back('/');
            key.append(root.substr(i, j - i));
        }
        i = j + 1;
    }
    return key;
}

std::shared_ptr<const CanonicalRoot> CanonicalRootCache::lookup_shared(const std::string& key) {
    std::shared_lock lock(mu_);
    auto it = roots_.find(key);
    return it == roots_.end() ? nullptr : it->second;
}

// A null entry removes the key. The result is the generation this change produced.
std::uint64_t CanonicalRootCache::store(const std::string& key, std::shared_ptr<const CanonicalRoot> entry) {
    std::unique_lock lock(mu_);
    if (entry) {
        roots_[key] = std::move(entry);
    } else {
        roots_.erase(key);
    }
    return generation_.fetch_add(1, std::memory_order_release) + 1;
}

CanonicalRootCache::Lookup CanonicalRootCache::get(std::string_view root) {
    LocalRoots& local = local_roots();
    // Read before the map: a store in between can only leave a newer entry under an older number,
    // which the next lookup drops.
    const std::uint64_t gen = generation_.load(std::memory_order_acquire);
    if (local.owner != this || local.generation != gen) {
        local.entries.clear();
        local.owner = this;
        local.generation = gen;
    }
    for (const auto& [text, entry] : local.entries) {
        if (text == root) return {entry, false};
    }

    const std::string key = key_of(root);
    Lookup out;
    out.root = lookup_shared(key);
    if (!out.root) {
        // Computed outside the lock; two threads meeting a new root may both do it.
        out.root = compute_entry(root);
        // A failure is not stored, so the next call tries again.
        if (!out.root) return out;
        out.fresh = true;
        // The store moved the generation on; this thread's copy starts again with the entry.
        // A store by another thread after this one leaves the copy behind the generation.
        local.entries.clear();
        local.generation = store(key, out.root);
    }
    if (local.entries.size() >= LOCAL_LIMIT) local.entries.clear();
    local.entries.emplace_back(std::string(root), out.root);
    return out;
}

// Recomputes even when an entry is cached; a root that no longer resolves is removed and null is
// returned.
std::shared_ptr<const CanonicalRoot> CanonicalRootCache::refresh(std::string_view root) {
    auto entry = compute_entry(root);
    const std::string key = key_of(root);
    if (entry) {
        // An unchanged root keeps its entry, so that repeated refusals do not make every
        // thread drop its copies.
        auto old = lookup_shared(key);
        if (old && old->canonical == entry->canonical && (old->dir != nullptr) == (entry->dir != nullptr) &&
            old->dev == entry->dev && old->ino == entry->ino) {
            return old;
        }
    }
    store(key, entry);
    return entry;
}

void CanonicalRootCache::clear() {
    std::unique_lock lock(mu_);
    roots_.clear();
    // Without this, threads would go on answering from their own lists.
    generation_.fetch_add(1, std::memory_order_release);
}

CanonicalRootCache& canonical_root_cache() {
    static CanonicalRootCache cache;
    return cache;
}

}  // namespace kirvo::router
