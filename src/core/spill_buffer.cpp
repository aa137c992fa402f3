/*
 * Collects appended bytes in one string and moves them to a nameless temporary file once they
 * outgrow the limit. From then on the string only gathers the next piece to write, so file order
 * is append order. Taking the body flushes that last piece before handing the file over, and the
 * buffer starts again in memory.
 */
#include "core/spill_buffer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

namespace kirvo::core {

namespace {

KirvoError io_error(int code) { return KirvoError::io(IoError::from_errno(code)); }

// Makes a file under a fresh name and removes the name at once: for file systems without
// unnamed files (an overlay, say).
Result<int> open_and_unlink(const std::string& dir) {
    static std::atomic<std::uint64_t> counter{0};
    const int pid = static_cast<int>(::getpid());
    for (int attempt = 0;; ++attempt) {
        const std::string path = fmt::format("{}{}spill-{}-{}", dir, dir.ends_with('/') ? "" : "/", pid,
                                             counter.fetch_add(1, std::memory_order_relaxed));
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(path.c_str());
            return fd;
        }
        // Only a name already taken is worth another try, with the next counter value; the 1001st
        // failure is returned.
        if (errno != EEXIST || attempt >= 1000) return io_error(errno);
    }
}

Result<int> open_in(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These errors mean the kernel or file system has no O_TMPFILE; a missing directory (ENOENT)
    // goes back to the caller instead, which creates it.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return open_and_unlink(dir);
    return io_error(errno);
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(errno);
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<int> open_unnamed_temp_file(const std::string& dir) {
    Result<int> fd = open_in(dir);
    if (fd.ok() || fd.error().io_error() == nullptr || fd.error().io_error()->code != ENOENT) return fd;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return io_error(ec.value());
    return open_in(dir);
}

SpillBuffer::SpillBuffer(std::size_t memory_limit, std::string dir)
    : memory_limit_(memory_limit == 0 ? 1 : memory_limit), dir_(std::move(dir)) {}

Status SpillBuffer::write_pending() {
    if (memory_.empty()) return {};
    Status st = write_all(file_->fd(), memory_);
    memory_.clear();
    return st;
}

Status SpillBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return {};
    // With a limit of 100 and 60 bytes held, 40 more stay in memory; 50 more open the file, and
    // all 110 are written at once below. Opening comes first, so its failure leaves the contents
    // and size unchanged.
    if (!file_ && memory_.size() + bytes.size() > memory_limit_) {
        Result<int> fd = open_unnamed_temp_file(dir_);
        if (!fd.ok()) return std::move(fd).error();
        file_ = std::make_shared<FileHandle>(*fd);
    }
    memory_.append(bytes);
    size_ += bytes.size();
    if (file_ && memory_.size() >= memory_limit_) return write_pending();
    return {};
}

Result<Body> SpillBuffer::take_body() {
    const std::uint64_t size = std::exchange(size_, 0);
    if (!file_) {
        if (size == 0) return Body{};
        return Body(std::exchange(memory_, std::string()));
    }
    if (Status st = write_pending(); !st.ok()) return std::move(st).error();
    std::shared_ptr<const FileHandle> file = std::move(file_);
    file_.reset();
    return Body(FileRange{std::move(file), 0, size});
}

}  // namespace kirvo::core
