/*
 * Loads an override file in two steps, opening and checking it, then reading its bytes. The
 * OpenedFile passed between them owns the descriptor and closes it when destroyed.
 */
#include "htkirvo/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace kirvo::htkirvo {

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        size_ = o.size_;
        path_ = std::move(o.path_);
        // The source gives up the descriptor, or both objects would close it.
        o.fd_ = -1;
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<OpenedFile> open_override_file(const std::string& path) {
    // A name cut short at a NUL byte would name another file.
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The status comes from the descriptor, so the file checked is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return OpenedFile(fd, static_cast<std::uint64_t>(st.st_size), path);
}

std::optional<std::string> read_opened(const OpenedFile& file) {
    std::string out;
    // The size is only a hint; the loop reads until pread returns 0, even if the file has grown or
    // shrunk.
    out.reserve(static_cast<std::size_t>(file.size()));
    char buf[16384];
    off_t offset = 0;
    for (;;) {
        // An explicit offset leaves the descriptor's position alone, so the same file can be read
        // again from the start.
        const ssize_t n = ::pread(file.fd(), buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    if (!core::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::string> read_override_file(const std::string& path) {
    std::optional<OpenedFile> file = open_override_file(path);
    if (!file) return std::nullopt;
    return read_opened(*file);
}

}  // namespace kirvo::htkirvo
