#pragma once
// The HTML templates of the error, default and directory-listing pages.

#include <optional>
#include <string>

#include "core/error.hpp"

namespace kirvo::config {

struct Pages {
    std::optional<std::string> error_html;      // error.html
    std::optional<std::string> default_html;    // default.html
    std::optional<std::string> autoindex_html;  // autoindex.html

    bool operator==(const Pages&) const = default;
};

// Reads the three templates of /etc/kirvo/pages; all are required.
core::Result<Pages> load_pages();

// The same for any directory. The first template that cannot be read or is not UTF-8 fails
// with ConfigError "missing {file} in {dir}: {error}"; the others are not read.
core::Result<Pages> load_pages_from(const std::string& dir);

}  // namespace kirvo::config
