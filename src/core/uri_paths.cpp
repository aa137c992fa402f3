#include "core/uri_paths.hpp"

namespace kirvo::core {

std::string join_uri_paths(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (base.empty() && path.empty()) return "/";
    std::string out;
    out.reserve(base.size() + 1 + path.size());
    if (base.empty()) {
        out += '/';
        out += path;
        return out;
    }
    out += base;
    if (path.empty()) return out;
    out += '/';
    out += path;
    return out;
}

}  // namespace kirvo::core
