/*
 * Reads a whole file into memory through POSIX calls and returns it only if it is valid UTF-8.
 */
#include "router/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace kirvo::router {

core::Result<std::string> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came; try again.
            if (errno == EINTR) continue;
            // close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return core::KirvoError::io_errno(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the full text, since a character can straddle two 16384-byte reads.
    if (!core::is_valid_utf8(out))
        return core::KirvoError::io(core::IoError::custom(EILSEQ, "stream did not contain valid UTF-8"));
    return out;
}

}  // namespace kirvo::router
