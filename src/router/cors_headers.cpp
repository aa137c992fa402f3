/*
 * Decides whether a request's origin is allowed and, if it is, writes the response headers that
 * grant access. The decision tries a wildcard entry, then an exact entry, then a suffix test on
 * the host taken out of the origin. That result gates everything else, so a refused origin leaves
 * the response headers untouched.
 */
#include "router/cors_headers.hpp"

#include <boost/url/parse.hpp>

#include "core/text.hpp"

namespace kirvo::router {

namespace {

// A usable built value: TAB or at least 0x20, never 0x7F.
bool usable(std::string_view v) noexcept { return core::is_valid_built_header_value(v); }

void insert_joined(core::HeaderMap& headers, std::string_view name, const std::vector<std::string>& items) {
    // An empty list leaves the header out. The joined text is checked as one value, so a single
    // unusable item drops the whole header.
    if (items.empty()) return;
    std::string joined = core::join(items, ", ");
    if (usable(joined)) headers.set(name, std::move(joined));
}

bool is_proper_subdomain(std::string_view host, std::string_view suffix) noexcept {
    // The size test comes first so that the index cannot wrap below zero. With suffix
    // "example.com" (11), host "a.example.com" (13) has its dot at index 1 and matches, while
    // "badexample.com" (14) has "d" at index 2 and does not.
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> cors_origin_host(std::string_view origin) {
    auto parsed = boost::urls::parse_uri(origin);
    if (parsed && parsed->has_authority()) return core::to_ascii_lower(parsed->encoded_host());
    std::size_t sep = origin.find("://");
    // An origin such as "null" ends here without a host, so only a wildcard or exact entry can
    // allow it.
    if (sep == std::string_view::npos) return std::nullopt;
    std::size_t start = sep + 3;
    std::size_t slash = origin.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    return core::to_ascii_lower(origin.substr(start, slash - start));
}

std::optional<std::string> cors_allowed_origin(const config::CorsConfig& cors, std::optional<std::string_view> origin) {
    // The full list is searched for the wildcard first, so it wins wherever it stands and also
    // answers a request without an origin.
    for (const auto& entry : cors.allowed_origins)
        if (entry == "*") return origin ? std::string(*origin) : std::string("*");
    if (!origin) return std::nullopt;
    for (const auto& entry : cors.allowed_origins)
        if (core::iequals(entry, *origin)) return std::string(*origin);
    std::optional<std::string> host = cors_origin_host(*origin);
    if (!host) return std::nullopt;
    for (const auto& entry : cors.allowed_origin_suffixes) {
        std::string_view bare = entry;
        while (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
        // An entry made of dots alone is empty by now; as a suffix it would match any host that
        // ends in a dot.
        if (bare.empty()) continue;
        if (is_proper_subdomain(*host, core::to_ascii_lower(bare))) return std::string(*origin);
    }
    return std::nullopt;
}

void apply_cors_headers(const config::CorsConfig& cors, const core::HeaderMap& request_headers,
                        core::HeaderMap& response_headers, bool preflight) {
    if (!cors.enabled) return;
    std::optional<std::string> allowed = cors_allowed_origin(cors, request_headers.get_text("origin"));
    if (!allowed) return;

    if (usable(*allowed)) response_headers.set("access-control-allow-origin", std::move(*allowed));
    response_headers.append("vary", "Origin");
    if (cors.allow_credentials) response_headers.set("access-control-allow-credentials", "true");
    insert_joined(response_headers, "access-control-allow-methods", cors.allowed_methods);
    if (preflight) {
        response_headers.append("vary", "Access-Control-Request-Headers");
        response_headers.append("vary", "Access-Control-Request-Method");
        if (!cors.allowed_headers.empty()) {
            insert_joined(response_headers, "access-control-allow-headers", cors.allowed_headers);
        } else if (auto requested = request_headers.get_text("access-control-request-headers")) {
            response_headers.set("access-control-allow-headers", std::string(*requested));
        }
        if (cors.max_age) response_headers.set("access-control-max-age", std::to_string(*cors.max_age));
    } else {
        insert_joined(response_headers, "access-control-expose-headers", cors.exposed_headers);
    }
}

}  // namespace kirvo::router
