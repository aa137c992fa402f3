#pragma once
// The response header policy of a site: the HTTP/3 advertisement, the default security headers,
// the `add_header` lines of the site and the location, and CORS. It reads only configuration
// and request headers and keeps no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/cors_config.hpp"
#include "config/header_config.hpp"
#include "config/listen_config.hpp"
#include "config/site_config.hpp"
#include "core/headers.hpp"

namespace kirvo::router {

// Statuses for which headers without `always` and the security headers are added.
bool is_listed_header_status(std::uint16_t status) noexcept;

// A valid header field name (an HTTP token).
bool is_valid_header_name(std::string_view name) noexcept;

// Puts one header into `headers` by the site's mode: `Default` appends after existing values,
// `Overwrite` replaces them, `AppendOnly` adds only when the name is not there yet.
void apply_header_value(core::HeaderMap& headers, std::string_view name, std::string value,
                        config::HeadersMode mode);

// `h3="ADDR"; ma=86400` for the first TLS listen entry that enables HTTP/3; nothing without one.
std::optional<std::string> http3_alt_svc_value(std::span<const config::ListenConfig> listen);

// The site fields the policy reads.
struct SiteHeaderPolicy {
    std::span<const config::ListenConfig> listen;
    bool default_security_headers = false;
    config::HeadersMode headers_mode = config::HeadersMode::Default;
    std::span<const config::HeaderConfig> add_header;
    const std::optional<config::CorsConfig>* cors = nullptr;
    // The `alt-svc` value made once from `listen` (a built site); without it, it is made here.
    const std::optional<std::string>* alt_svc = nullptr;

    // Any record with these member names (a site, a site configuration).
    template <class SiteT>
    static SiteHeaderPolicy of(const SiteT& site) {
        SiteHeaderPolicy p{site.listen, site.default_security_headers, site.headers_mode, site.add_header, &site.cors};
        if constexpr (requires { site.alt_svc; }) p.alt_svc = &site.alt_svc;
        return p;
    }
};

// Applies the whole policy to a response: `alt-svc`, security headers, site entries, location
// entries, CORS (the location's policy replaces the site's whole). `preflight` is set only on
// the answer to a CORS preflight. Never fails; unusable names and values are left out.
void apply_site_headers_with_route(const SiteHeaderPolicy& site,
                                   std::span<const config::HeaderConfig> route_add_header,
                                   const std::optional<config::CorsConfig>& route_cors,
                                   const core::HeaderMap& request_headers, core::HeaderMap& response_headers,
                                   bool preflight, std::uint16_t status);

template <class SiteT>
    requires(!std::is_same_v<SiteT, SiteHeaderPolicy>)
void apply_site_headers_with_route(const SiteT& site, std::span<const config::HeaderConfig> route_add_header,
                                   const std::optional<config::CorsConfig>& route_cors,
                                   const core::HeaderMap& request_headers, core::HeaderMap& response_headers,
                                   bool preflight, std::uint16_t status) {
    apply_site_headers_with_route(SiteHeaderPolicy::of(site), route_add_header, route_cors, request_headers,
                                  response_headers, preflight, status);
}

}  // namespace kirvo::router
