#pragma once
// File-name patterns of `include`: "*" and "?" within one path component, bracketed classes
// ("[a-z]", "[!x]"), "**" for any number of directories. Case-sensitive; "*" also matches
// names that begin with a dot.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

// The paths matching `pattern`, in the order of a depth-first walk taking the names of each
// directory in ascending byte order. Directories that cannot be read are skipped; a
// pattern that matches nothing gives an empty list. A malformed pattern gives a ConfigError
// "Pattern syntax error near position {}: {}" (the position counts characters).
core::Result<std::vector<std::string>> glob_paths(std::string_view pattern);

// Whether one file name matches one component pattern (no "/"); false for a bad pattern.
bool glob_name_matches(std::string_view component_pattern, std::string_view name);

}  // namespace kirvo::config
