/*
 * Makes the early routing decisions: which site a host selects, which index file stands for a
 * directory, and whether a listener accepts an HTTP version. find_index_file maps the routing path
 * to a directory below the location's root and probes names there; index_routing_path then forms
 * the path for the chosen name.
 */
#include "pipeline/routing.hpp"

#include <algorithm>

#include "pipeline/route_paths.hpp"
#include "static/open_beneath.hpp"
#include "static/safe_join.hpp"

namespace kirvo::pipeline {

std::shared_ptr<const router::Site> pre_routing_site(const router::Router& router, std::string_view host, bool tls,
                                                     std::string_view listener) {
    // The host tables compare ignoring ASCII case: no lower-cased copy is needed.
    const std::span<const std::size_t> candidates =
        router.candidate_sites(router::normalize_host(router::normalize_host(host)), tls, listener);
    if (candidates.empty()) return nullptr;
    // Shares ownership of the whole site table, so the chosen site stays valid while the caller
    // holds the pointer.
    return std::shared_ptr<const router::Site>(router.sites, &(*router.sites)[candidates.front()]);
}

std::optional<std::string> find_index_file(std::string_view routing_path, const router::Route& route) {
    using Backend = router::RouteBackend;
    const std::string* root = nullptr;
    const std::optional<std::string>* php_index = nullptr;
    if (const auto* s = route.backend.get_if<Backend::Static>()) {
        root = &s->root;
    } else if (const auto* p = route.backend.get_if<Backend::Php>()) {
        root = &p->root;
        php_index = &p->php.index;
    } else {
        // Other backends have no root directory to look in.
        return std::nullopt;
    }

    // Opened inside the root like every file the request may reach: an index name that is a
    // link out of the root is no index.
    const std::string mapped = map_route_path(routing_path, route).first;
    router::OpenMemo memo;
    std::string dir = router::build_joined_path(*root, mapped);
    if (!memo.open_in_root(*root, dir, router::MissingDetail::Loose).is_directory()) return std::nullopt;
    // Without the slash, "/srv/www" and "index.html" would join to "/srv/wwwindex.html".
    if (!dir.ends_with('/')) dir += '/';

    auto is_index = [&](const std::string& name) {
        return memo.open_in_root(*root, dir + name, router::MissingDetail::Loose).is_regular();
    };
    // The PHP index goes first only if the list lacks it; otherwise its place in the list counts.
    // With the list "index.html", "index.php" and the PHP index "index.php", an existing
    // index.html wins.
    if (php_index != nullptr && *php_index &&
        std::find(route.index.begin(), route.index.end(), **php_index) == route.index.end() && is_index(**php_index))
        return **php_index;
    for (const std::string& name : route.index)
        if (is_index(name)) return name;
    return std::nullopt;
}

std::string index_routing_path(std::string_view routing_path, std::string_view index) {
    while (!routing_path.empty() && routing_path.back() == '/') routing_path.remove_suffix(1);
    // "/docs//" with "index.html" becomes "/docs/index.html"; "/" is trimmed to nothing and
    // becomes "/index.html".
    std::string out(routing_path);
    out += '/';
    out += index;
    return out;
}

bool listener_enables(const router::Router& router, std::string_view listener, bool tls, core::HttpVersion version) {
    const router::ListenerProtocols p = router.protocols_for(listener, tls);
    switch (version) {
        case core::HttpVersion::Http2: return p.http2;
        case core::HttpVersion::Http3: return p.http3;
        default: return p.http1;
    }
}

}  // namespace kirvo::pipeline
