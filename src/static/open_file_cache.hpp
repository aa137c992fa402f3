#pragma once
// Files a thread opened below a document root in the last moments, so that a hot file costs no
// system call per request. An entry is reused only within a short window (2 ms by default, on
// the coarse monotonic clock): too short for a replaced, deleted or re-linked file to be served
// stale in any way a client could observe, long enough that a busy thread opens each hot file
// a few hundred times a second instead of tens of thousands. Small files are held with their
// bytes, so that they are sent from memory with the response head in one write.

#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/body.hpp"

namespace kirvo::router {

struct CanonicalRoot;

struct RecentFile {
    std::shared_ptr<const core::FileHandle> file;
    struct stat st {};
};

// Files up to this size are held with their bytes.
inline constexpr std::uint64_t kHeldFileBytes = 16384;

// The file opened at `rel` below `root` within the window before `now_ns`, if any.
std::optional<RecentFile> recent_file(const std::shared_ptr<const CanonicalRoot>& root, std::string_view rel,
                                      std::int64_t now_ns);

// Remembers what opening `rel` below `root` gave. A small regular file is read into memory here
// (when it reads whole at the size its status gives); the handle returned is the one to use.
std::shared_ptr<const core::FileHandle> remember_file(const std::shared_ptr<const CanonicalRoot>& root,
                                                      std::string_view rel, int fd, const struct stat& st,
                                                      std::int64_t now_ns);

// The reuse window (tests that change files between requests set 0, which turns reuse off).
void set_open_file_reuse_window(std::chrono::nanoseconds window) noexcept;

// Ties the calling thread's cache to the executor of its event loop: while the cache holds
// entries, a timer drops them when their window has passed, so an idle thread keeps no
// descriptor (a deleted file's space is given back, a volume can be unmounted). Without it,
// entries leave only when later requests make room.
void bind_open_file_cache(boost::asio::any_io_executor executor);
// Drops the calling thread's entries and its timer; called before the event loop goes away.
void release_open_file_cache();
// Entries the calling thread holds.
std::size_t open_file_cache_size() noexcept;

}  // namespace kirvo::router
