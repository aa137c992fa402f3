/*
 * Picks the location that serves a path within one site and works out the path that location sees.
 * find_route_in_site scans the routes once, remembering the best candidate of each kind, and ranks
 * them after the loop; the overload for a shared site wraps the result so that it keeps the site
 * alive. map_route_path applies strip_path_prefix according to the route's kind.
 */
#include "pipeline/route_paths.hpp"

namespace kirvo::pipeline {

std::string strip_path_prefix(std::string_view path, std::string_view prefix) {
    // The prefix is compared byte by byte, with no regard to segment borders: stripping "/app/"
    // from "/app/x" gives "x".
    if (prefix.empty() || prefix == "/" || !path.starts_with(prefix)) return std::string(path);
    if (path.size() == prefix.size()) return "/";
    return std::string(path.substr(prefix.size()));
}

std::pair<std::string, std::optional<std::string>> map_route_path(std::string_view path, const router::Route& route) {
    const router::MatchKind kind = route.matcher.match_kind;
    // Expression routes are left out, as their pattern is no literal prefix that could be cut off.
    const bool strips = route.strip_prefix && (kind == router::MatchKind::Prefix ||
                                               kind == router::MatchKind::PrefixStrict ||
                                               kind == router::MatchKind::Exact);
    if (!strips) return {std::string(path), std::nullopt};
    // The location path is returned even when nothing was cut, as with the prefix "/".
    return {strip_path_prefix(path, route.matcher.path), route.matcher.path};
}

const router::Route* find_route_in_site(const std::vector<router::Route>& routes, std::string_view path) {
    const router::Route* exact = nullptr;
    const router::Route* best_prefix = nullptr;
    bool best_priority = false;
    const router::Route* first_regex = nullptr;
    for (const router::Route& r : routes) {
        const std::string& rp = r.matcher.path;
        switch (r.matcher.match_kind) {
            case router::MatchKind::Exact:
                if (exact == nullptr && path == rp) exact = &r;
                break;
            case router::MatchKind::Prefix:
            case router::MatchKind::PrefixStrict: {
                if (!(rp == "/" || path.starts_with(rp))) break;
                const bool priority = r.prefix_priority || r.matcher.match_kind == router::MatchKind::PrefixStrict;
                // A longer prefix brings its own priority along, so a longer one without priority
                // cancels that of a shorter one. At equal length the first route stays unless only
                // the later one has priority.
                if (best_prefix == nullptr || rp.size() > best_prefix->matcher.path.size()) {
                    best_prefix = &r;
                    best_priority = priority;
                } else if (rp.size() == best_prefix->matcher.path.size() && !best_priority && priority) {
                    best_prefix = &r;
                    best_priority = true;
                }
                break;
            }
            case router::MatchKind::Regex:
            case router::MatchKind::RegexInsensitive:
                // Once an expression has matched, later ones are not run, so their order in the
                // list decides.
                if (first_regex == nullptr && r.matcher.regex && r.matcher.regex->search(path)) first_regex = &r;
                break;
        }
        if (exact != nullptr) return exact;  // the first exact match decides at once
    }
    // For "/img/a.png", a prefix "/img/" with priority beats an expression matching ".png";
    // without priority the expression wins.
    if (best_prefix != nullptr && best_priority) return best_prefix;
    if (first_regex != nullptr) return first_regex;
    return best_prefix;
}

std::shared_ptr<const router::Route> find_route_in_site(const std::shared_ptr<const router::Site>& site,
                                                        std::string_view path) {
    if (!site) return nullptr;
    const router::Route* r = find_route_in_site(site->routes, path);
    if (r == nullptr) return nullptr;
    // Shares the site's reference count while pointing at a route inside it, so the route lives as
    // long as this pointer.
    return std::shared_ptr<const router::Route>(site, r);
}

}  // namespace kirvo::pipeline
