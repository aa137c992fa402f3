#pragma once
// Joining URI paths, shared by the pipeline (backend paths, location prefixes) and the health
// checker (probe paths under a backend's path).

#include <string>
#include <string_view>

namespace kirvo::core {

// `base` without its trailing "/" and `path` without its leading "/", joined by one "/";
// both empty give "/", an empty base gives "/" + path, an empty path gives the base.
std::string join_uri_paths(std::string_view base, std::string_view path);

}  // namespace kirvo::core
