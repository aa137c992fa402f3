#pragma once
// File work shared by the reads and the writes of cache entries; used inside the cache module
// only. Entry files and directories are private to the worker user.

#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace kirvo::cache::files {

// An owned descriptor, closed on every way out.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int take() noexcept { return std::exchange(fd_, -1); }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now; 0 or the errno of a failed close (a write error the kernel reported late).
    int close() noexcept;

private:
    int fd_;
};

// `Io` error "{what} {path}: {system message}".
core::KirvoError file_error(std::string_view what, const std::string& path, int err);

// Creates `dir` and its missing ancestors (mode 0700); 0 or an errno.
int make_private_dirs(const std::string& dir);

// A name beside `path` that no other writer of this or another worker uses.
std::string temp_path_beside(const std::string& path);

// Writes all of `bytes`; 0 or an errno (a write that accepts nothing counts as EIO).
int write_all(int fd, std::string_view bytes);

// Writes `bytes` to a new file beside `path` and renames it into place, so that readers find
// either the file that was there or the complete new one. The temporary file is removed when
// anything fails.
core::Status replace_file(const std::string& path, std::string_view bytes);

// The thread's reuse of the entry `id` (see `CacheStore::lookup_now`) ends: it was rewritten.
void forget_recent_entry(std::string_view id);

}  // namespace kirvo::cache::files
