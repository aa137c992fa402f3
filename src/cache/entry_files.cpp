/*
 * Wraps the POSIX calls behind cache entries: descriptor ownership, directory creation, complete
 * writes and replacement by rename. The low-level helpers return plain errno values, which become
 * an `Io` error where the step and the path can be named. replace_file shows how they fit
 * together: temporary name, write_all, close, then rename.
 */
#include "cache/entry_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

namespace kirvo::cache::files {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        (void)close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { (void)close(); }

int Fd::close() noexcept {
    if (fd_ < 0) return 0;
    // fd_ is emptied before the call, so that a second close or the destructor cannot close a
    // number the kernel may have given out again.
    const int rc = ::close(std::exchange(fd_, -1));
    // After EINTR the descriptor is gone all the same (Linux); only a real error counts.
    return rc != 0 && errno != EINTR ? errno : 0;
}

core::KirvoError file_error(std::string_view what, const std::string& path, int err) {
    return core::KirvoError::io(core::IoError::custom(
        err, fmt::format("{} {}: {}", what, path, core::IoError::from_errno(err).message)));
}

int make_private_dirs(const std::string& dir) {
    // For /a/b/c the prefixes are /a, /a/b and the whole path; searching from 1 skips the leading
    // slash.
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string prefix = pos == std::string::npos ? dir : dir.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
            // Saved before stat can overwrite errno. EEXIST is accepted for a directory, which
            // also covers another process creating it first.
            const int err = errno;
            struct stat st {};
            if (err != EEXIST) return err;
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
        }
        if (pos == std::string::npos) return 0;
    }
}

std::string temp_path_beside(const std::string& path) {
    static std::atomic<std::uint64_t> counter{0};
    return fmt::format("{}.{}.{}.tmp", path, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
}

int write_all(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before a byte was written: the same remainder is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

core::Status replace_file(const std::string& path, std::string_view bytes) {
    const std::string tmp = temp_path_beside(path);
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return file_error("failed to create cache file", tmp, errno);
    int err = write_all(fd.get(), bytes);
    // Closed before the rename, so that an error reported at close leaves the old file in place.
    if (err == 0) err = fd.close();
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return file_error("failed to write cache file", path, err);
    }
    return {};
}

}  // namespace kirvo::cache::files
