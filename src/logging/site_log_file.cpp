/*
 * Collects a site's lines in memory and writes them out in large pieces, keeping whatever a failed
 * write left over; it has no lock, so one thread must own each object.
 */
#include "logging/site_log_file.hpp"

namespace kirvo::logging {

SiteLogFile::SiteLogFile(std::string path, LogFile file, std::size_t buffer_size)
    : path_(std::move(path)), file_(std::move(file)), cap_(buffer_size) {
    buf_.reserve(cap_);
}

core::Status SiteLogFile::append(std::string_view line) {
    // Counts the line feed: with a capacity of 10 and 6 bytes buffered, a 3-byte line still fits,
    // while a 4-byte one forces a flush first.
    const std::size_t need = line.size() + 1;
    if (buf_.size() + need > cap_) KIRVO_TRY_VOID(flush());
    if (need > cap_) return file_.write_all2(line, "\n");
    buf_.append(line);
    buf_ += '\n';
    return {};
}

core::Status SiteLogFile::flush() {
    std::size_t done = 0;
    while (done < buf_.size()) {
        auto n = file_.write_some(std::string_view(buf_).substr(done));
        if (!n.ok() || *n == 0) {
            buf_.erase(0, done);
            if (!n.ok()) return std::move(n).error();
            return core::KirvoError::io(core::IoError{EIO, "failed to write the buffered data"});
        }
        done += *n;
    }
    buf_.clear();
    return {};
}

core::Status SiteLogFile::reopen() {
    KIRVO_TRY_VOID(flush());
    KIRVO_TRY(LogFile fresh, open_log_file(path_));
    file_ = std::move(fresh);
    return {};
}

}  // namespace kirvo::logging
