/*
 * Builds a file-system path below a root and decides whether it still lies there once symbolic
 * links are followed. safe_join_path runs the two steps in order: build_joined_path works on the
 * text alone, then contained_in_root asks the file system and compares canonical forms with
 * path_within. The first step cannot see links, so its result proves nothing until the second has
 * passed.
 */
#include "static/safe_join.hpp"

#include <sys/stat.h>

#include "static/canonical_root_cache.hpp"

namespace kirvo::router {

namespace {


// Removes the last component; false when none is left to remove.
bool drop_last_component(std::string& p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return false;
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    // A slash at index 0 is kept, so "/a" becomes "/", while "/srv/a" becomes "/srv".
    p.resize(slash == 0 ? 1 : slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return true;
}

bool within_canonical_root(std::string_view canonical_root, std::string_view path) {
    if (auto c = canonicalize(path)) return path_within(*c, canonical_root);
    // Missing (as a rule): the nearest existing ancestor decides.
    std::string p(path);
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            auto c = canonicalize(p);
            return c && path_within(*c, canonical_root);
        }
        // Each round shortens p, so the loop ends; a path with no existing ancestor is refused.
        if (!drop_last_component(p)) return false;
    }
}

}  // namespace

std::string build_joined_path(std::string_view root, std::string_view relative) {
    std::string out;
    out.reserve(root.size() + relative.size() + 1);
    out.append(root);
    std::size_t i = 0;
    while (i < relative.size()) {
        std::size_t j = relative.find('/', i);
        if (j == std::string_view::npos) j = relative.size();
        std::string_view seg = relative.substr(i, j - i);
        if (!seg.empty() && seg != "." && seg != "..") {
            if (!out.empty() && out.back() != '/') out.push_back('/');
            out.append(seg);
        }
        i = j + 1;
    }
    return out;
}

bool path_within(std::string_view path, std::string_view base) noexcept {
    if (path.substr(0, base.size()) != base) return false;
    if (path.size() == base.size()) return true;
    // With base "/" and path "/srv", path[1] is 's', so the base's own trailing slash must count
    // as the boundary. The index is in range because path is longer than base here.
    return base.ends_with('/') || path[base.size()] == '/';
}

bool same_components(std::string_view a, std::string_view b) noexcept {
    if (a.starts_with('/') != b.starts_with('/')) return false;
    auto next = [](std::string_view& s) {
        while (s.starts_with('/')) s.remove_prefix(1);
        std::size_t j = s.find('/');
        std::string_view seg = s.substr(0, j);
        s.remove_prefix(j == std::string_view::npos ? s.size() : j);
        return seg;
    };
    for (;;) {
        std::string_view x = next(a);
        std::string_view y = next(b);
        if (x != y) return false;
        // Two equal empty components mean both paths ended together; had one ended first, the
        // comparison above would have failed.
        if (x.empty()) return true;
    }
}

bool contained_in_root(std::string_view root, std::string_view path) {
    if (core::has_nul(path)) return false;
    CanonicalRootCache& cache = canonical_root_cache();
    auto found = cache.get(root);
    if (!found.root) return false;
    if (within_canonical_root(found.root->canonical, path)) return true;
    if (found.fresh) return false;
    // The root may have moved since it was cached: look again before refusing.
    auto again = cache.refresh(root);
    // The same entry would only repeat the failed comparison.
    if (!again || again == found.root) return false;
    return within_canonical_root(again->canonical, path);
}

std::optional<std::string> safe_join_path(std::string_view root, std::string_view relative) {
    if (core::has_nul(root) || core::has_nul(relative)) return std::nullopt;
    std::string joined = build_joined_path(root, relative);
    if (!contained_in_root(root, joined)) return std::nullopt;
    return joined;
}

}  // namespace kirvo::router
