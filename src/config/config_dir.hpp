#pragma once
// Directories of configuration files (sites-enabled, l4-proxies): listing, the ".conf" rule
// and the names given to the blocks of a file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

struct ConfigDirEntry {
    std::string path;       // directory joined with the entry name
    std::string file_name;  // the entry name as listed
};

// The entries of `dir` in listing order (not sorted, "." and ".." left out). Nothing when the
// directory does not exist or its status cannot be read. A directory that cannot be listed
// gives Io "failed to read {what} directory {dir}: {system error}" (what: "sites",
// "streams") with the errno kind; an entry that cannot be read gives its Io error unchanged.
core::Result<std::optional<std::vector<ConfigDirEntry>>> list_config_dir(const std::string& dir,
                                                                         std::string_view what);

// The extension (after the last dot; none when the only dot starts the name) is exactly "conf".
bool has_conf_extension(std::string_view file_name) noexcept;

// The file name without its last dot and extension; `fallback` when that is not valid UTF-8.
std::string file_stem_or(std::string_view file_name, std::string_view fallback);

// The name of the n-th block of a file (n from 1): the stem, then stem "-" n.
std::string block_name(std::string_view stem, std::size_t n);

}  // namespace kirvo::config
