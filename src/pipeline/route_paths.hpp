#pragma once
// Choosing a location again inside one site (after a rewrite or an internal redirect), the
// path a location serves once its prefix is stripped, and the joining of URI paths.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uri_paths.hpp"
#include "router/route.hpp"
#include "router/site.hpp"

namespace kirvo::pipeline {

// The path unchanged when `prefix` is empty or "/", or is not a byte prefix of it; "/" when
// they are equal; otherwise the rest after the prefix, as it stands (no "/" is put in front).
std::string strip_path_prefix(std::string_view path, std::string_view prefix);

using core::join_uri_paths;

// For a route that strips its prefix (prefix and exact kinds only): the stripped path and the
// location path; otherwise the path unchanged and nothing.
std::pair<std::string, std::optional<std::string>> map_route_path(std::string_view path, const router::Route& route);

// The location of `routes` that serves `path`: the first exact match; else the longest
// matching prefix when it has priority ("^~" or the strict kind; of equally long prefixes a
// later one with priority replaces an earlier one without); else the first expression that
// matches anywhere in the path; else the longest prefix. Null when none matches.
const router::Route* find_route_in_site(const std::vector<router::Route>& routes, std::string_view path);

// The same for a shared site: the result shares ownership of the site.
std::shared_ptr<const router::Route> find_route_in_site(const std::shared_ptr<const router::Site>& site,
                                                        std::string_view path);

}  // namespace kirvo::pipeline
