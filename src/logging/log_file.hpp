#pragma once
// Log files opened for appending: every write lands at the end, so several processes can
// share one file and their lines interleave only at write boundaries.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kirvo::logging {

// An open log file descriptor, closed with the object.
class LogFile {
public:
    LogFile() = default;
    explicit LogFile(int fd) noexcept : fd_(fd) {}
    LogFile(LogFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LogFile& operator=(LogFile&& o) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // One write system call (retried only when a signal interrupted it).
    core::Result<std::size_t> write_some(std::string_view bytes) const;
    // Writes every byte, however many calls it takes.
    core::Status write_all(std::string_view bytes) const;
    // Writes `a` then `b` as one gathered write where the system allows it.
    core::Status write_all2(std::string_view a, std::string_view b) const;

private:
    int fd_ = -1;
};

// Opens `path` for appending, creating it when missing with bits 0666 (before the umask). A
// symbolic link or anything but a regular file at `path` is refused (never followed, never
// waited on). Error: the underlying kind, text "failed to open log file {path}: {error}", where
// the error of a refusal is "refusing to follow a symbolic link" or "not a regular file".
core::Result<LogFile> open_log_file(const std::string& path);

// Creates `dir` and its missing parents with bits 0777 (before the umask).
// Error: the underlying kind, text "failed to create log directory {dir}: {error}".
core::Status create_log_dir(const std::string& dir);

// One open process log file shared by every thread; the mutex serialises the writes and lets
// the file be replaced in place.
class LogFileHandle {
public:
    static core::Result<std::shared_ptr<LogFileHandle>> open(std::string path);

    const std::string& path() const { return path_; }

    // Writes the whole of `bytes` under the lock, so a line never interleaves with another
    // thread's. Failures are returned; the event log drops them.
    core::Status write_all(std::string_view bytes);

    // Opens the path again and puts the new file in place of the old one; when the open
    // fails the old file stays.
    core::Status reopen();

    // Gives the open file to `uid` and `gid` (the file itself, never what the path names now).
    core::Status hand_to(uid_t uid, gid_t gid);

private:
    LogFileHandle(std::string path, LogFile file) : path_(std::move(path)), file_(std::move(file)) {}
    std::string path_;
    std::mutex mu_;
    LogFile file_;
};

}  // namespace kirvo::logging
