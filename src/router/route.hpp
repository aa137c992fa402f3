#pragma once
// One location of a site as the routing table holds it: how it matches, what serves it, its
// rules and every setting it inherits from its site, resolved at build time. Copies share the
// compiled expressions and the upstream pools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/cors_config.hpp"
#include "config/header_config.hpp"
#include "config/route_config.hpp"
#include "config/values.hpp"
#include "router/condition.hpp"
#include "router/regex.hpp"
#include "router/upstream_pool.hpp"

namespace kirvo::router {

using config::MatchKind;

struct LocationMatcher {
    std::string path;            // as written, also for the expression kinds
    std::optional<Regex> regex;  // exactly for Regex and RegexInsensitive
    MatchKind match_kind = MatchKind::Prefix;

    bool is_prefix() const noexcept { return match_kind == MatchKind::Prefix || match_kind == MatchKind::PrefixStrict; }
    bool is_regex() const noexcept {
        return match_kind == MatchKind::Regex || match_kind == MatchKind::RegexInsensitive;
    }
};

// What serves a location; the variants in this order, named by `mode()`.
struct RouteBackend {
    struct Proxy {
        UpstreamPool pool;
    };
    struct Grpc {
        UpstreamPool pool;
    };
    struct Manual {};  // only return and rewrite rules can answer
    struct Static {
        std::string root;
    };
    struct Php {
        std::string root;
        config::PhpFpmConfig php;
    };
    using Variant = std::variant<Proxy, Grpc, Manual, Static, Php>;

    Variant value{Manual{}};

    // "proxy", "grpc", "manual", "static", "php".
    std::string_view mode() const noexcept;
    // The pool of a proxy or gRPC back end, else null.
    const UpstreamPool* pool() const noexcept;
    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
};

struct RewriteRule {
    Regex regex;
    std::string replacement;  // captures and variables
    std::optional<Condition> condition;
    std::uint16_t status = 0;  // 302 "redirect", 301 "permanent", else 0
    bool redirect = false;
    std::uint8_t flag = 0;  // 0 none, 1 "last", 2 "break"; 0 whenever `redirect`
};

struct ReturnRule {
    std::optional<std::string> location;  // template sent as the Location header
    std::optional<std::string> body;
    std::optional<Condition> condition;
    std::uint16_t status = 302;
};

inline constexpr std::uint8_t REWRITE_FLAG_NONE = 0;
inline constexpr std::uint8_t REWRITE_FLAG_LAST = 1;
inline constexpr std::uint8_t REWRITE_FLAG_BREAK = 2;

inline constexpr std::uint8_t PROXY_PROTOCOL_V1 = 0;
inline constexpr std::uint8_t PROXY_PROTOCOL_V2 = 1;
inline constexpr std::uint8_t PROXY_PROTOCOL_NONE = 2;

inline constexpr std::string_view DEFAULT_CLIENT_BODY_TEMP_PATH = "/var/lib/kirvo/client-body";
inline constexpr std::uint64_t DEFAULT_CLIENT_BODY_BUFFER_SIZE = 16384;
inline constexpr std::uint64_t DEFAULT_PROXY_TIMEOUT_SECS = 60;

struct Route {
    LocationMatcher matcher;
    bool prefix_priority = false;  // a longest-prefix match beats expression routes
    RouteBackend backend;
    std::vector<std::string> try_files;
    std::optional<std::string> fallback_file;
    std::optional<config::CacheConfig> proxy_cache_config;
    std::optional<config::FastcgiCacheConfig> fastcgi_cache_config;
    std::optional<config::CorsConfig> cors;
    std::optional<config::HealthCheckConfig> health_check;
    std::vector<RewriteRule> rewrite;
    std::vector<ReturnRule> returns;
    std::optional<std::string> hash_key;
    std::vector<config::ProxyHeaderConfig> proxy_set_header;
    std::optional<config::ProxyRedirectConfig> proxy_redirect;
    std::vector<std::string> proxy_next_upstream;
    std::optional<std::vector<std::string>> proxy_ssl_protocols;
    std::vector<std::string> index;
    std::vector<std::pair<std::string, std::string>> fastcgi_param;
    std::vector<std::pair<std::string, std::string>> fastcgi_env;
    std::optional<Regex> fastcgi_split_path_info;
    std::vector<std::string> fastcgi_next_upstream;
    std::vector<std::string> fastcgi_pass_header;
    std::vector<std::string> fastcgi_hide_header;
    std::vector<std::string> fastcgi_ignore_headers;
    std::optional<UpstreamPool> fastcgi_pool;
    std::vector<config::LimitReqConfig> limit_req;
    std::vector<config::LimitConnConfig> limit_conn;
    std::string client_body_temp_path{DEFAULT_CLIENT_BODY_TEMP_PATH};
    std::uint64_t client_body_buffer_size = DEFAULT_CLIENT_BODY_BUFFER_SIZE;
    std::uint64_t client_body_temp_file_write_size = 2 * DEFAULT_CLIENT_BODY_BUFFER_SIZE;
    config::ClientBodyInFileOnly client_body_in_file_only = config::ClientBodyInFileOnly::Off;
    std::vector<config::HeaderConfig> add_header;
    std::optional<std::uint64_t> upstream_connection_limit;
    std::optional<std::uint64_t> proxy_next_upstream_timeout;  // seconds
    std::optional<std::uint64_t> sendfile_max_chunk;           // bytes
    std::optional<std::uint64_t> fastcgi_next_upstream_timeout;  // seconds
    std::optional<config::Expires> expires;
    std::optional<config::BufferConfig> buffers;
    std::optional<std::uint32_t> proxy_next_upstream_tries;
    std::optional<std::uint32_t> fastcgi_next_upstream_tries;
    std::uint64_t proxy_connect_timeout = DEFAULT_PROXY_TIMEOUT_SECS;  // seconds
    std::uint64_t proxy_send_timeout = DEFAULT_PROXY_TIMEOUT_SECS;
    std::uint64_t proxy_read_timeout = DEFAULT_PROXY_TIMEOUT_SECS;
    bool autoindex = false;
    bool strip_prefix = false;
    bool proxy_pass_trailing_slash = false;
    bool auto_dir_redirect = true;
    bool proxy_request_buffering = true;
    bool proxy_ssl_verify = true;
    bool reuse_upstream_connections = true;
    bool fastcgi_request_buffering = true;
    bool fastcgi_buffering = true;
    bool fastcgi_intercept_errors = false;
    bool fastcgi_keep_conn = false;
    bool fastcgi_catch_stderr = false;
    bool cache_control = false;
    std::uint8_t proxy_protocol = PROXY_PROTOCOL_NONE;
    config::WebsocketMode proxy_websocket = config::WebsocketMode::Auto;
    config::ProxyHttpVersion proxy_http_version = config::ProxyHttpVersion::Http11;
};

}  // namespace kirvo::router
