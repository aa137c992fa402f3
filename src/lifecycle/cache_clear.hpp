#pragma once
// `-c SITE|ALL`: removes cached responses without reading the configuration.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kirvo::lifecycle {

// A name that is one plain path component: not empty, not "." or "..", without "/".
bool is_plain_site_name(std::string_view name);

// Empties `cache_root` for "all" (any letter case), creating it when missing; otherwise removes
// the site's directory directly below the root when it exists. Symbolic links met on the way
// are removed themselves, never followed; the root keeps its owner and mode.
core::Status clear_cache(const std::string& site, const std::string& cache_root);

// Removes everything inside the open directory `dir_fd`, never following symbolic links.
core::Status empty_directory_at(int dir_fd);

// Removes the entry `name` of the open directory `dir_fd` with everything below it; a symbolic
// link is removed itself. A missing entry is not an error.
core::Status remove_tree_at(int dir_fd, const char* name);

}  // namespace kirvo::lifecycle
