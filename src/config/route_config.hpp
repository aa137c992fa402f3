#pragma once
// One `location` block as read from a server block: the record the routing table turns into a
// route. Parsing fills only what the block says; inheritance of site values happens later.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/cors_config.hpp"
#include "config/header_config.hpp"
#include "config/rule_config.hpp"
#include "config/values.hpp"

namespace kirvo::config {

enum class MatchKind : std::uint8_t { Prefix = 0, PrefixStrict = 1, Exact = 2, Regex = 3, RegexInsensitive = 4 };

// A count and a buffer size, as `proxy_buffers 8 4k` gives them.
struct BufferCountSize {
    std::uint64_t count = 0;
    std::uint64_t size = 0;  // bytes

    bool operator==(const BufferCountSize&) const = default;
};

// Body-size and buffer settings; created by the first of its directives with a valid value.
struct BufferConfig {
    std::optional<std::uint64_t> client_max_body_size;
    std::optional<std::uint64_t> proxy_buffer_size;
    std::optional<BufferCountSize> proxy_buffers;
    std::optional<std::uint64_t> proxy_busy_buffers_size;
    std::optional<BufferCountSize> fastcgi_buffers;
    std::optional<std::uint64_t> fastcgi_buffer_size;
    std::optional<std::uint64_t> fastcgi_busy_buffers_size;
    std::optional<std::uint64_t> fastcgi_temp_file_write_size;
    std::optional<std::uint64_t> fastcgi_max_temp_file_size;
    std::optional<bool> proxy_buffering;

    bool operator==(const BufferConfig&) const = default;
};

enum class ProxyHttpVersion : std::uint8_t { Other = 0, Http11 = 1, Http2 = 2 };
enum class WebsocketMode : std::uint8_t { Off = 0, On = 1, Auto = 2 };

// `proxy_redirect`: `Off` leaves backend Location headers alone; `Replace` swaps a prefix.
struct ProxyRedirectConfig {
    enum class Kind : std::uint8_t { Off, Replace };
    Kind kind = Kind::Off;
    std::string from;  // Replace only
    std::string to;    // Replace only

    bool operator==(const ProxyRedirectConfig&) const = default;
};

// The proxy response cache of a route.
struct CacheConfig {
    std::optional<std::uint64_t> proxy_cache_valid;  // seconds
    std::optional<std::uint64_t> stale_secs;         // no directive sets it
    std::vector<std::string> proxy_cache_bypass;
    std::vector<std::string> proxy_cache_use_stale;
    bool proxy_cache = true;
    bool proxy_cache_lock = false;
    std::optional<bool> proxy_cache_revalidate;

    bool operator==(const CacheConfig&) const = default;
};

// Active health check of a route's backends; never filled from configuration.
struct HealthCheckConfig {
    std::string path;
    std::uint64_t interval = 0;  // seconds
    std::uint64_t timeout = 0;   // seconds
    bool enabled = false;

    bool operator==(const HealthCheckConfig&) const = default;
};

// Ready-made PHP backend settings; never filled from configuration.
struct PhpFpmConfig {
    std::optional<std::string> index;
    std::optional<std::string> socket;   // Unix socket path
    std::optional<std::string> address;  // host and port
    std::uint64_t connect_timeout = 0;   // seconds
    std::uint64_t send_timeout = 0;
    std::uint64_t read_timeout = 0;

    bool operator==(const PhpFpmConfig&) const = default;
};

struct FastcgiCacheValidity {
    std::vector<std::uint16_t> statuses;
    std::uint64_t ttl = 0;  // seconds
    bool any = false;       // applies to every status

    bool operator==(const FastcgiCacheValidity&) const = default;
};

// The FastCGI response cache of a route; created by the first cache directive that applies.
struct FastcgiCacheConfig {
    std::vector<FastcgiCacheValidity> fastcgi_cache_valid;
    std::vector<std::string> fastcgi_cache_bypass;
    std::vector<std::string> fastcgi_no_cache;
    std::vector<std::string> fastcgi_cache_use_stale;
    std::vector<std::string> fastcgi_ignore_headers;
    std::vector<std::string> fastcgi_cache_methods;
    std::optional<std::string> fastcgi_cache_key;
    std::uint32_t fastcgi_cache_min_uses = 1;
    bool fastcgi_cache = true;
    bool fastcgi_cache_lock = false;
    bool fastcgi_cache_background_update = false;
    std::optional<bool> fastcgi_cache_revalidate;

    bool operator==(const FastcgiCacheConfig&) const = default;
};

struct RouteConfig {
    // Matching.
    std::string path;
    std::optional<std::string> modifier;  // "=", "~", "~*", "^~" as written; checked by the router
    MatchKind match_kind = MatchKind::Prefix;  // used when there is no modifier
    bool prefix_priority = false;

    // Files.
    std::optional<std::string> root;  // inherited from the server or parent when not given
    bool strip_prefix = false;
    std::vector<std::string> index;
    std::vector<std::string> try_files;
    std::optional<std::string> fallback_file;
    std::optional<bool> autoindex;
    bool auto_dir_redirect = true;
    std::optional<std::uint64_t> sendfile_max_chunk;  // bytes; inherited from the server

    // Response headers.
    std::vector<HeaderConfig> add_header;
    std::optional<CorsConfig> cors;
    std::optional<Expires> expires;
    bool cache_control = false;

    // Limits and request bodies.
    std::vector<LimitReqConfig> limit_req;
    std::vector<LimitConnConfig> limit_conn;
    std::optional<BufferConfig> buffers;
    std::optional<std::uint64_t> client_body_buffer_size;
    std::optional<std::uint64_t> client_body_temp_file_write_size;
    std::optional<std::string> client_body_temp_path;
    std::optional<ClientBodyInFileOnly> client_body_in_file_only;

    // Return and rewrite rules, plain and conditional in file order.
    std::vector<ReturnConfig> returns;
    std::vector<RewriteRuleConfig> rewrite;
    // The final location "/" that holds the server block's own return and rewrite rules.
    bool server_rules = false;

    // Reverse proxy and gRPC.
    std::vector<std::string> backends;  // never filled from configuration
    std::optional<std::vector<std::string>> proxy_pass;
    std::optional<std::vector<std::string>> grpc_pass;
    std::optional<std::string> lb;
    std::optional<std::string> hash_key;
    std::optional<HealthCheckConfig> health_check;
    std::optional<std::string> proxy_protocol;
    std::optional<std::uint64_t> upstream_connection_limit;
    bool reuse_upstream_connections = true;
    ProxyHttpVersion proxy_http_version = ProxyHttpVersion::Http11;
    WebsocketMode proxy_websocket = WebsocketMode::Auto;
    std::vector<ProxyHeaderConfig> proxy_set_header;
    std::optional<ProxyRedirectConfig> proxy_redirect;
    std::optional<bool> proxy_request_buffering;
    std::optional<std::uint64_t> proxy_connect_timeout;  // seconds
    std::optional<std::uint64_t> proxy_send_timeout;
    std::optional<std::uint64_t> proxy_read_timeout;
    std::vector<std::string> proxy_next_upstream;
    std::optional<std::uint32_t> proxy_next_upstream_tries;
    std::optional<std::uint64_t> proxy_next_upstream_timeout;
    std::optional<bool> proxy_ssl_verify;
    std::optional<std::vector<std::string>> proxy_ssl_protocols;
    std::optional<CacheConfig> proxy_cache_config;

    // FastCGI.
    std::optional<std::vector<std::string>> fastcgi_pass;
    std::optional<PhpFpmConfig> php_fpm;  // never filled from configuration
    std::optional<std::string> fastcgi_index;
    std::optional<std::string> fastcgi_split_path_info;
    std::vector<std::pair<std::string, std::string>> fastcgi_param;
    std::vector<std::pair<std::string, std::string>> fastcgi_env;
    std::vector<std::string> fastcgi_pass_header;
    std::vector<std::string> fastcgi_hide_header;
    std::vector<std::string> fastcgi_ignore_headers;
    std::vector<std::string> fastcgi_next_upstream;
    std::optional<std::uint32_t> fastcgi_next_upstream_tries;
    std::optional<std::uint64_t> fastcgi_connect_timeout;  // seconds
    std::optional<std::uint64_t> fastcgi_send_timeout;
    std::optional<std::uint64_t> fastcgi_read_timeout;
    std::optional<std::uint64_t> fastcgi_next_upstream_timeout;
    std::optional<bool> fastcgi_request_buffering;
    std::optional<bool> fastcgi_buffering;
    std::optional<bool> fastcgi_intercept_errors;
    std::optional<bool> fastcgi_keep_conn;
    std::optional<bool> fastcgi_catch_stderr;
    std::optional<FastcgiCacheConfig> fastcgi_cache_config;

    bool operator==(const RouteConfig&) const = default;
};

}  // namespace kirvo::config
