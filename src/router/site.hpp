#pragma once
// One server block as the routing table holds it: identity, listening, TLS material, site
// policy and its routes. Built once per worker and never changed; copies share the compiled
// expressions and upstream pools of their routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/cors_config.hpp"
#include "config/header_config.hpp"
#include "config/listen_config.hpp"
#include "config/site_config.hpp"
#include "config/tls_security_config.hpp"
#include "config/values.hpp"
#include "core/cidr.hpp"
#include "router/listener.hpp"
#include "router/route.hpp"
#include "router/vars.hpp"

namespace kirvo::router {

// Client networks a site lets in and keeps out. The word "all" is kept apart from the
// networks: `deny all` refuses only what the allow list does not let in, and `allow all`
// admits only what no deny network holds, so `allow 10.0.0.1; deny all;` admits 10.0.0.1.
struct AccessRules {
    std::vector<core::IpNetwork> allow;
    std::vector<core::IpNetwork> deny;
    bool allow_all = false;
    bool deny_all = false;
};

struct Site {
    std::string name;
    // Normalised, lower-cased server names; no "_" and no empty names.
    std::vector<std::string> server_name;
    std::optional<config::SslConfig> ssl;
    std::vector<config::HeaderConfig> add_header;
    std::vector<config::ProxyHeaderConfig> proxy_set_header;
    std::optional<config::CorsConfig> cors;
    // The site's listen entries, or its default one; each carries the site's QUIC and HTTP/3
    // tuning when it has none of its own.
    std::vector<config::ListenConfig> listen;
    std::vector<Route> routes;
    std::vector<config::LimitReqConfig> limit_req;
    std::vector<config::LimitConnConfig> limit_conn;
    std::vector<MapDefinition> maps;
    std::optional<config::BasicAuthConfig> basic_auth;
    std::optional<AccessRules> access;  // absent when neither list has an entry
    // Page texts (read at build time) in place of the configured paths.
    std::optional<config::SiteErrorPages> error_page;
    std::optional<std::string> root;
    std::vector<std::string> index;
    std::optional<config::RateLimitConfig> rate_limit;
    std::optional<std::uint64_t> connection_limit;
    std::optional<std::uint64_t> client_connection_limit;
    std::optional<config::SlowClientsConfig> slow_clients;
    std::optional<config::GracefulDegradationConfig> graceful_degradation;
    std::optional<config::SiteTimeouts> timeouts;
    std::optional<std::uint64_t> client_max_body_size;
    std::optional<std::uint64_t> sendfile_max_chunk;
    std::optional<config::GzipConfig> gzip;
    bool catch_all = false;  // a server_name entry was "_"
    bool https_redirect = false;
    bool default_site = false;
    bool ssl_reject_handshake = false;
    bool default_security_headers = false;
    bool trace_requests = false;
    bool trace_fastcgi = false;
    bool htkirvo = false;
    config::HeadersMode headers_mode = config::HeadersMode::Default;
    config::PathNormalization path_normalization = config::PathNormalization::Default;

    // Derived by the build: the normalised key of every entry of `listen`, in order, so that
    // selection compares endpoints without normalising them per request.
    std::vector<ListenerKey> listen_keys;
    // Derived by the build: the `alt-svc` value of `listen` (http3_alt_svc_value), which every
    // answer of the site carries.
    std::optional<std::string> alt_svc;
};

}  // namespace kirvo::router
