/*
 * Reads the three page templates from one directory into a Pages record, stopping at the first
 * that fails.
 */
#include "config/pages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

// The whole file as text, or the system's message for why it could not be read.
core::Result<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved before `close`, which may overwrite `errno` and hide the real cause.
            int err = errno;
            ::close(fd);
            return core::KirvoError::io_errno(err);
        }
        // Zero means end of file; a short read merely leads to another round, so the file size is
        // never needed.
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character can be split across two 16384-byte
    // reads.
    if (!core::is_valid_utf8(data))
        return core::KirvoError::io(core::IoError::custom(EILSEQ, "stream did not contain valid UTF-8"));
    return data;
}

core::Result<std::string> read_template(const std::string& dir, std::string_view file) {
    auto text = read_text_file(dir + "/" + std::string(file));
    if (!text.ok())
        return core::KirvoError::config("missing " + std::string(file) + " in " + dir + ": " + text.error().text());
    return std::move(text).value();
}

}  // namespace

core::Result<Pages> load_pages_from(const std::string& dir) {
    Pages pages;
    KIRVO_TRY(pages.error_html, read_template(dir, "error.html"));
    KIRVO_TRY(pages.default_html, read_template(dir, "default.html"));
    KIRVO_TRY(pages.autoindex_html, read_template(dir, "autoindex.html"));
    return pages;
}

core::Result<Pages> load_pages() { return load_pages_from(std::string(core::PAGES_DIR)); }

}  // namespace kirvo::config
