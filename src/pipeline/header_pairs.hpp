#pragma once
// Header lists as the cache store keeps them.

#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/headers.hpp"

namespace kirvo::pipeline {

// The (lower-case name, value) pairs of a map in its order, every value of a repeated name
// included; values that are not made only of TAB and 0x20..0x7E are left out.
std::vector<std::pair<std::string, std::string>> collect_header_pairs(const core::HeaderMap& headers);

// The ASCII-lower-cased copies of the names.
std::set<std::string> lowercase_header_set(std::span<const std::string> names);

}  // namespace kirvo::pipeline
