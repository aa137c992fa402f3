#pragma once
// Opening a path that was built below a document root, with its containment proved.
//
// The fast road is one openat2(RESOLVE_BENEATH) from the canonical root's descriptor: when it
// succeeds, every step of the resolution stayed inside the root. When the kernel refuses (an
// absolute symbolic link, a ".." that leaves the root, a kernel without openat2) or the open
// fails for another reason, the full canonicalise-and-compare of `contained_in_root` decides,
// so the answer is the same on both roads.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/body.hpp"
#include "core/recent_table.hpp"

namespace kirvo::router {

using core::coarse_now_ns;

struct CanonicalRoot;

struct OpenedPath {
    enum class Kind : std::uint8_t {
        Found,    // exists inside the root; `st` is its status (symbolic links followed)
        Missing,  // its status cannot be read (it may or may not lie inside the root)
        Refused,  // lies outside the root, or the root cannot be canonicalised
    };

    Kind kind = Kind::Missing;
    std::string path;  // the path as built (not its canonical form)
    // Open for reading when it is a regular file or a directory and the open succeeded.
    std::shared_ptr<const core::FileHandle> file;
    int open_error = 0;  // errno of a failed open of a found path
    struct stat st {};

    bool found() const noexcept { return kind == Kind::Found; }
    bool is_regular() const noexcept { return found() && S_ISREG(st.st_mode); }
    bool is_directory() const noexcept { return found() && S_ISDIR(st.st_mode); }
};

enum class MissingDetail : std::uint8_t {
    // A path that does not exist may be reported Missing without proving where it lies (the
    // callers that treat "refused" and "missing" alike save the canonicalisation).
    Loose,
    // A missing path is Refused when it lies outside the root.
    Exact,
};

// Opens `path`, a path that begins with `root` byte for byte (built by `build_joined_path`
// or a subpath of one). Blocking calls on the calling thread.
OpenedPath open_in_root(std::string_view root, std::string path, MissingDetail detail);

// Opens a path that no root confines (an absolute index name configured by the operator).
OpenedPath open_unconfined(std::string path);

// The openings of one request (one root), so that the same path asked twice (the
// directory-redirect test, then the walk) costs its system calls once, and the root is
// checked once. An opening is handed out by reference and stays where it is for the life of
// the memo, so a path asked twice is neither copied nor counted again.
class OpenMemo {
public:
    const OpenedPath& open_in_root(std::string_view root, std::string path, MissingDetail detail);

private:
    struct Entry {
        OpenedPath opened;
        MissingDetail detail;
    };
    std::forward_list<Entry> entries_;
    // The root's cache entry once this request proved the root still resolves to it.
    std::shared_ptr<const CanonicalRoot> verified_root_;
};

// How long a thread trusts its last proof that a root still resolves to its cached directory
// (2 ms by default; tests that switch roots set 0).
void set_root_recheck_interval(std::chrono::nanoseconds interval) noexcept;

// Switches the openat2 road off (tests compare both roads; a kernel without openat2 does it
// by itself).
void set_open_beneath_enabled(bool enabled) noexcept;
bool open_beneath_enabled() noexcept;

}  // namespace kirvo::router
