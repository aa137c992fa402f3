#pragma once
// One `server` block of a site file: the record the routing table turns into a site.
// Server-level return and rewrite rules live in a final location "/" of `location`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/cors_config.hpp"
#include "config/header_config.hpp"
#include "config/listen_config.hpp"
#include "config/route_config.hpp"
#include "config/tls_security_config.hpp"
#include "config/tuning_config.hpp"
#include "config/values.hpp"

namespace kirvo::config {

struct MapValueConfig {
    std::string key;
    std::string value;

    bool operator==(const MapValueConfig&) const = default;
};

// One `map` block: SOURCE and TARGET without leading "$".
struct MapConfig {
    std::string source;
    std::string variable;
    std::optional<std::string> default_value;
    std::vector<MapValueConfig> entries;  // file order

    bool operator==(const MapConfig&) const = default;
};

// Page paths of `error_page`; the files are read later by the routing table.
struct SiteErrorPages {
    std::optional<std::string> default_page;  // used for every error status
    std::map<std::uint16_t, std::string> pages;

    bool operator==(const SiteErrorPages&) const = default;
};

struct RateLimitConfig {
    std::uint64_t rate = 0;
    std::uint64_t burst = 0;

    bool operator==(const RateLimitConfig&) const = default;
};

struct SlowClientsConfig {
    std::uint64_t min_rate = 0;
    std::uint64_t stall_secs = 5;

    bool operator==(const SlowClientsConfig&) const = default;
};

struct GracefulDegradationConfig {
    std::uint64_t max = 0;
    std::uint16_t status = 503;

    bool operator==(const GracefulDegradationConfig&) const = default;
};

// Exists once either directive was given; the other member then holds its default.
struct SiteTimeouts {
    std::uint64_t keepalive_timeout = 15;    // seconds
    std::uint64_t client_body_timeout = 25;  // seconds

    bool operator==(const SiteTimeouts&) const = default;
};

struct UpstreamTlsConfig {
    std::optional<std::vector<std::string>> protocols;  // no directive sets it
    std::optional<bool> verify;

    bool operator==(const UpstreamTlsConfig&) const = default;
};

enum class HeadersMode : std::uint8_t { Default = 0, Overwrite = 1, AppendOnly = 2 };
enum class PathNormalization : std::uint8_t { Default = 0, Nginx = 1, Off = 2 };

// Created by `gzip` or `gzip_comp_level`; a level alone means compression is on.
struct GzipConfig {
    std::optional<std::uint32_t> gzip_comp_level;  // not range-checked here
    bool gzip = true;

    bool operator==(const GzipConfig&) const = default;
};

// Address rules as written; the routing table validates and expands them.
struct AccessControlConfig {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::string> allow_file;
    std::vector<std::string> allow_lists;
    std::vector<std::string> deny_lists;

    bool operator==(const AccessControlConfig&) const = default;
};

// The password is a secret: never put it into an event or log line.
struct BasicAuthConfig {
    std::string username;
    std::string password;
    std::optional<std::string> realm;

    bool operator==(const BasicAuthConfig&) const = default;
};

struct SiteConfig {
    // Identity, listening, files.
    std::string name;
    std::vector<std::string> server_name;
    std::vector<ListenConfig> listen;
    bool default_site = false;
    std::vector<RouteConfig> location;
    std::optional<std::string> root;
    std::vector<std::string> index = default_index_files();
    std::optional<SiteErrorPages> error_page;
    std::vector<MapConfig> map;
    std::vector<std::pair<std::string, std::string>> env;

    // TLS.
    std::vector<std::string> ssl_certificate;
    std::vector<std::string> ssl_certificate_key;
    std::optional<TlsSecurityConfig> ssl_security;
    std::optional<SslConfig> ssl;  // no directive fills it
    bool ssl_reject_handshake = false;

    // Limits, timeouts, request bodies.
    std::vector<LimitReqConfig> limit_req;
    std::vector<LimitConnConfig> limit_conn;
    std::optional<RateLimitConfig> rate_limit;
    std::optional<std::uint64_t> connection_limit;
    std::optional<std::uint64_t> client_connection_limit;
    std::optional<SlowClientsConfig> slow_clients;
    std::optional<GracefulDegradationConfig> graceful_degradation;
    std::optional<SiteTimeouts> timeouts;
    std::optional<std::uint64_t> client_max_body_size = std::uint64_t{52428800};  // 50 MiB
    std::optional<std::uint64_t> client_body_buffer_size;
    std::optional<std::uint64_t> client_body_temp_file_write_size;
    std::optional<std::string> client_body_temp_path;
    std::optional<ClientBodyInFileOnly> client_body_in_file_only;
    std::optional<std::uint64_t> sendfile_max_chunk;

    // Defaults that proxy locations of the site inherit.
    std::vector<ProxyHeaderConfig> proxy_set_header;
    std::optional<std::uint64_t> proxy_connect_timeout;  // seconds
    std::optional<std::uint64_t> proxy_send_timeout;
    std::optional<std::uint64_t> proxy_read_timeout;
    std::vector<std::string> proxy_next_upstream;
    std::optional<std::uint32_t> proxy_next_upstream_tries;
    std::optional<std::uint64_t> proxy_next_upstream_timeout;
    std::optional<bool> proxy_request_buffering;
    std::optional<bool> proxy_ssl_verify;
    std::optional<std::vector<std::string>> proxy_ssl_protocols;
    UpstreamTlsConfig upstream_tls;
    bool trace_requests = false;
    bool trace_fastcgi = false;

    // Response headers, access and policy.
    std::vector<HeaderConfig> add_header;
    HeadersMode headers_mode = HeadersMode::Default;
    bool default_security_headers = false;
    std::optional<CorsConfig> cors;
    std::optional<Expires> expires;
    bool cache_control = false;
    std::optional<GzipConfig> gzip;
    bool https_redirect = false;
    PathNormalization path_normalization = PathNormalization::Default;
    bool htkirvo = false;
    std::optional<AccessControlConfig> access;
    std::optional<BasicAuthConfig> basic_auth;
    std::optional<QuicTuning> quic_tuning;
    std::optional<Http3Tuning> http3_tuning;

    // "index.html", "index.htm", "index.php": also the routing table's fallback index list.
    static std::vector<std::string> default_index_files() { return {"index.html", "index.htm", "index.php"}; }

    bool operator==(const SiteConfig&) const = default;
};

// The default index list of a site, in order.
inline std::vector<std::string> default_index_files() { return SiteConfig::default_index_files(); }

}  // namespace kirvo::config
