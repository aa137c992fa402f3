#pragma once
// The canonical form of every document root, computed once and shared by all threads, with a
// directory descriptor of it that lets a request open a file below the root in one system call.
//
// Readers go through a small per-thread copy of the entries they used; a global generation
// number tells them when an entry was replaced, so the shared lock is taken only on a miss.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/body.hpp"

namespace kirvo::router {

struct CanonicalRoot {
    std::string canonical;  // absolute, every symbolic link resolved
    // The canonical directory opened with O_PATH; null when it could not be opened (the root
    // is no directory), which leaves every lookup below it to the path comparison.
    std::shared_ptr<const core::FileHandle> dir;
    dev_t dev = 0;
    ino_t ino = 0;
};

class CanonicalRootCache {
public:
    struct Lookup {
        std::shared_ptr<const CanonicalRoot> root;  // null: the root cannot be canonicalised
        bool fresh = false;                         // computed by this call, not taken from the cache
    };

    // The entry of `root`, computed and stored when missing. Nothing is stored for a root that
    // cannot be canonicalised.
    Lookup get(std::string_view root);
    // Canonicalises `root` again and replaces its entry (removes it when that fails).
    std::shared_ptr<const CanonicalRoot> refresh(std::string_view root);
    // Forgets every entry.
    void clear();

    // The key of a root: its components joined by single "/", so /srv/site and /srv/site/ meet.
    static std::string key_of(std::string_view root);

private:
    std::shared_ptr<const CanonicalRoot> lookup_shared(const std::string& key);
    // Stores (or, for null, removes) an entry; returns the generation it made.
    std::uint64_t store(const std::string& key, std::shared_ptr<const CanonicalRoot> entry);

    std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const CanonicalRoot>> roots_;
    std::atomic<std::uint64_t> generation_{0};
};

// The process-wide cache (CANONICAL_ROOTS).
CanonicalRootCache& canonical_root_cache();

// realpath(3): the absolute path with every symbolic link resolved; nothing when some part is
// missing or the text holds a NUL byte.
std::optional<std::string> canonicalize(std::string_view path);

}  // namespace kirvo::router
