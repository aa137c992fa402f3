/*
 * Puts the configured headers on a response in a fixed order: the HTTP/3 advertisement, the
 * default security headers, the site's entries, the route's entries and last the CORS headers. The
 * order matters because the site's headers mode decides what happens when a later step meets a
 * name that is already there. The response status filters the security defaults and the entries
 * not marked as always, but neither the advertisement nor CORS.
 */
#include "router/header_policy.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/listen_addr.hpp"
#include "core/text.hpp"
#include "router/cors_headers.hpp"

namespace kirvo::router {

namespace {

struct SecurityHeader {
    std::string_view name;
    std::string_view value;
};

// These literals skip the name and value checks that configured entries go through, so an edit
// here must keep them valid.
constexpr std::array<SecurityHeader, 4> SECURITY_HEADERS{{
    {"x-frame-options", "SAMEORIGIN"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "strict-origin-when-cross-origin"},
    {"content-security-policy", "default-src 'self'; frame-ancestors 'self'; object-src 'none'; base-uri 'self'"},
}};

bool listen_enables_http3(const config::ListenConfig& l) {
    // HTTP/3 runs over QUIC, which has TLS built in, so a listener without it cannot offer the
    // protocol whatever its list says.
    if (!l.ssl) return false;
    // An empty list means plain HTTP/1 only.
    return std::any_of(l.protocols.begin(), l.protocols.end(), [](const std::string& p) {
        return core::iequals(p, "h3") || core::iequals(p, "http3");
    });
}

void apply_entries(std::span<const config::HeaderConfig> entries, std::uint16_t status, config::HeadersMode mode,
                   core::HeaderMap& headers) {
    const bool listed = is_listed_header_status(status);
    for (const auto& e : entries) {
        if (!e.always && !listed) continue;
        // A malformed entry is passed over silently and the remaining ones still apply.
        if (!is_valid_header_name(e.name) || !core::is_valid_built_header_value(e.value)) continue;
        apply_header_value(headers, e.name, e.value, mode);
    }
}

}  // namespace

bool is_listed_header_status(std::uint16_t status) noexcept {
    // An answer such as 404 or 500 falls to the default branch, so it gets no security defaults
    // and only the entries marked as always.
    switch (status) {
        case 200: case 204: case 301: case 302: case 303: case 304: case 307: case 308:
            return true;
        default:
            return false;
    }
}

bool is_valid_header_name(std::string_view name) noexcept {
    return core::is_token(name);
}

void apply_header_value(core::HeaderMap& headers, std::string_view name, std::string value,
                        config::HeadersMode mode) {
    switch (mode) {
        case config::HeadersMode::Overwrite:
            headers.set(name, std::move(value));
            break;
        case config::HeadersMode::AppendOnly:
            // The presence test sees headers added by earlier entries too: of two entries with the
            // same name, the first is kept. A header that came with the response likewise blocks
            // the configured one.
            if (!headers.contains(name)) headers.append(name, std::move(value));
            break;
        case config::HeadersMode::Default:
        default:
            headers.append(name, std::move(value));
            break;
    }
}

std::optional<std::string> http3_alt_svc_value(std::span<const config::ListenConfig> listen) {
    // Every answer names the port alone: the client reaches the UDP side at the address it
    // already uses, never at a wildcard address.
    for (const auto& l : listen) {
        if (!listen_enables_http3(l)) continue;
        const std::optional<std::uint16_t> port = core::socket_addr_port(core::normalize_listen_addr(l.address));
        if (!port) return std::nullopt;
        // Port 443 gives h3=":443"; ma=86400, where ma is the lifetime in seconds, here one day.
        return "h3=\":" + std::to_string(*port) + "\"; ma=86400";
    }
    return std::nullopt;
}

void apply_site_headers_with_route(const SiteHeaderPolicy& site,
                                   std::span<const config::HeaderConfig> route_add_header,
                                   const std::optional<config::CorsConfig>& route_cors,
                                   const core::HeaderMap& request_headers, core::HeaderMap& response_headers,
                                   bool preflight, std::uint16_t status) {
    // There are two levels here. When the outer one is set, the value was worked out beforehand,
    // and an empty inner one means there is nothing to advertise. Only when the outer one is unset
    // are the listeners searched for this response.
    if (site.alt_svc) {
        if (*site.alt_svc) response_headers.set("alt-svc", **site.alt_svc);
    } else if (auto alt_svc = http3_alt_svc_value(site.listen)) {
        response_headers.set("alt-svc", std::move(*alt_svc));
    }

    if (site.default_security_headers && is_listed_header_status(status)) {
        for (const auto& h : SECURITY_HEADERS) {
            // A site entry of the same name (whatever its `always` flag) takes the header over.
            bool set_by_site = std::any_of(site.add_header.begin(), site.add_header.end(),
                                           [&](const config::HeaderConfig& e) { return core::iequals(e.name, h.name); });
            if (set_by_site) continue;
            apply_header_value(response_headers, h.name, std::string(h.value), site.headers_mode);
        }
    }

    apply_entries(site.add_header, status, site.headers_mode, response_headers);
    // Applied after the site's entries, so under Overwrite the route's value replaces the site's,
    // while under AppendOnly the site's value stays.
    apply_entries(route_add_header, status, site.headers_mode, response_headers);

    // A route policy replaces the site's as a whole, without merging. One that is present but
    // disabled therefore switches CORS off for the route, because apply_cors_headers returns at
    // once.
    const std::optional<config::CorsConfig>* cors = route_cors ? &route_cors : site.cors;
    if (cors && *cors) apply_cors_headers(**cors, request_headers, response_headers, preflight);
}

}  // namespace kirvo::router
