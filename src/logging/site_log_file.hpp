#pragma once
// One open per-site log file with its write buffer; owned by the site-log writer thread.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "logging/log_file.hpp"

namespace kirvo::logging {

class SiteLogFile {
public:
    SiteLogFile(std::string path, LogFile file, std::size_t buffer_size);

    const std::string& path() const { return path_; }
    bool has_buffered() const { return !buf_.empty(); }

    // Adds the line and one line feed. A buffer that cannot take them is written out first; a
    // line that does not fit an empty buffer goes to the file directly, with its line feed in
    // the same write.
    core::Status append(std::string_view line);

    // Writes the buffer out. On failure what was not written stays buffered.
    core::Status flush();

    // Flushes, then opens the path again and continues in the new file (the old one closes).
    core::Status reopen();

private:
    std::string path_;
    LogFile file_;
    std::size_t cap_;
    std::string buf_;
};

}  // namespace kirvo::logging
