/*
 * Opens log files for appending, writes bytes to them in full and creates the directories they
 * live in. A descriptor that passes the checks in open_log_file belongs to exactly one LogFile,
 * and moving the object passes it on. LogFileHandle puts a mutex around such a file, so writing,
 * replacing it and changing its owner exclude one another. Failed system calls come back as errors
 * built from their errno.
 */
#include "logging/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace kirvo::logging {

namespace {
// Puts the context in front of the system's own error text and keeps the code, so callers can
// still tell the kinds of failure apart.
core::KirvoError io_with_context(int code, std::string_view context) {
    core::IoError e = core::IoError::from_errno(code);
    std::string text(context);
    text += e.message;
    return core::KirvoError::io(core::IoError{code, std::move(text)});
}
}  // namespace

LogFile& LogFile::operator=(LogFile&& o) noexcept {
    // Without this check a self-move would close the descriptor the object is about to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

core::Result<std::size_t> LogFile::write_some(std::string_view bytes) const {
    for (;;) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        // May be fewer bytes than asked for; write_all and SiteLogFile::flush loop over the rest.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return core::KirvoError::io_errno(errno);
    }
}

core::Status LogFile::write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
        KIRVO_TRY(const std::size_t n, write_some(bytes));
        // No progress and no errno: going round again could loop forever, so it becomes an error.
        if (n == 0) return core::KirvoError::io(core::IoError{EIO, "failed to write whole buffer"});
        bytes.remove_prefix(n);
    }
    return {};
}

core::Status LogFile::write_all2(std::string_view a, std::string_view b) const {
    // With a 5-byte `a` and a 1-byte `b`, a result of 3 leaves 2 bytes of `a` for another round; 5
    // empties `a` and leaves `b` to write_all below; 6 finishes both.
    while (!a.empty()) {
        iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        const ssize_t n = ::writev(fd_, iov, b.empty() ? 1 : 2);
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::KirvoError::io_errno(errno);
        }
        if (n == 0) return core::KirvoError::io(core::IoError{EIO, "failed to write whole buffer"});
        auto done = static_cast<std::size_t>(n);
        if (done >= a.size()) {
            b.remove_prefix(done - a.size());
            a = {};
        } else {
            a.remove_prefix(done);
        }
    }
    return write_all(b);
}

core::Result<LogFile> open_log_file(const std::string& path) {
    // Root opens log files in a directory the worker user owns: a link planted there must not
    // lead root's writes to another file, and a FIFO planted there must not hang the open (it
    // fails at once without a reader). Only a regular file is a log file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        if (err == ELOOP)
            return core::KirvoError::io(
                core::IoError::custom(err, "failed to open log file " + path + ": refusing to follow a symbolic link"));
        if (err == ENXIO)
            return core::KirvoError::io(core::IoError::custom(err, "failed to open log file " + path +
                                                                       ": not a regular file"));
        return io_with_context(err, "failed to open log file " + path + ": ");
    }
    struct stat st {};
    // Catches what the open itself lets through, such as a FIFO that has a reader. Asking the
    // descriptor rather than the path checks the very file that was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return core::KirvoError::io(
            core::IoError::custom(EINVAL, "failed to open log file " + path + ": not a regular file"));
    }
    return LogFile(fd);
}

namespace {
// mkdir -p: the path itself first, its parents only when they are missing. 0 or an errno.
int make_dirs(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int err = errno;
    // For /a/b/c with only /a present, the first mkdir fails, the recursion makes /a/b, and the
    // second mkdir then succeeds. Trailing slashes go first, or the parent of /a/b/ would come out
    // as /a/b again.
    if (err == ENOENT) {
        std::string parent = path;
        while (!parent.empty() && parent.back() == '/') parent.pop_back();
        const std::size_t slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            if (const int perr = make_dirs(parent.substr(0, slash))) return perr;
            if (::mkdir(path.c_str(), 0777) == 0) return 0;
            err = errno;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;  // exists, or made by another process
    return err;
}
}  // namespace

core::Status create_log_dir(const std::string& dir) {
    if (const int err = make_dirs(dir)) return io_with_context(err, "failed to create log directory " + dir + ": ");
    return {};
}

core::Result<std::shared_ptr<LogFileHandle>> LogFileHandle::open(std::string path) {
    KIRVO_TRY(LogFile file, open_log_file(path));
    return std::shared_ptr<LogFileHandle>(new LogFileHandle(std::move(path), std::move(file)));
}

core::Status LogFileHandle::write_all(std::string_view bytes) {
    std::lock_guard lk(mu_);
    return file_.write_all(bytes);
}

core::Status LogFileHandle::reopen() {
    // Opened before the lock is taken, so writers are not held up by the open and a failure leaves
    // the current file untouched.
    KIRVO_TRY(LogFile fresh, open_log_file(path_));
    std::lock_guard lk(mu_);
    file_ = std::move(fresh);  // the old descriptor closes here, under the lock
    return {};
}

core::Status LogFileHandle::hand_to(uid_t uid, gid_t gid) {
    // Keeps reopen from closing this descriptor while fchown uses it.
    std::lock_guard lk(mu_);
    if (::fchown(file_.fd(), uid, gid) != 0) return io_with_context(errno, "failed to hand log file " + path_ + " over: ");
    return {};
}

}  // namespace kirvo::logging
