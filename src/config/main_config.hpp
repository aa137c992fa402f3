#pragma once
// The main configuration file: process-wide settings, trusted proxies, listener tuning, the
// MIME pairs and the named upstream, zone and per-port protocol definitions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/cors_config.hpp"
#include "config/tuning_config.hpp"
#include "config/upstream_config.hpp"
#include "core/cidr.hpp"
#include "core/error.hpp"

namespace kirvo::config {

// Options of the listening sockets.
struct SocketTuningConfig {
    std::uint64_t tcp_listener_rcvbuf = 4194304;
    std::uint64_t tcp_listener_sndbuf = 4194304;
    std::uint64_t udp_listener_rcvbuf = 8388608;
    std::uint64_t udp_listener_sndbuf = 8388608;
    std::uint32_t listen_backlog = 16384;
    bool tcp_fastopen = true;
    std::uint32_t tcp_fastopen_queue = 4096;
    bool tcp_defer_accept = true;
    std::uint32_t tcp_defer_accept_secs = 1;
    bool operator==(const SocketTuningConfig&) const = default;
};

// QUIC and HTTP/3 settings of one port (`http-protocols { PORT { ... } }`).
struct HttpProtocolOverride {
    std::optional<QuicTuning> quic_tuning;
    std::optional<Http3Tuning> http3_tuning;
    bool operator==(const HttpProtocolOverride&) const = default;
};

struct MainConfig {
    std::optional<std::uint64_t> worker_processes;  // none: one worker per CPU
    std::string user = "www-data";
    std::string group = "www-data";
    std::string log_level = "info";
    std::vector<std::string> set_real_ip_from;
    std::vector<core::IpNetwork> trusted_proxies;  // the CIDR entries of set_real_ip_from, /0 dropped
    std::optional<std::string> real_ip_header;
    std::map<std::string, std::string> types;  // extension -> MIME type
    std::map<std::string, UpstreamConfig> upstream;
    std::map<std::string, LimitReqZoneConfig> limit_req_zone;
    std::map<std::string, LimitConnZoneConfig> limit_conn_zone;
    std::map<std::uint16_t, HttpProtocolOverride> http_protocols;
    std::optional<std::string> fastcgi_cache_path;
    std::uint64_t reload_drain_secs = 30;
    SocketTuningConfig socket_tuning;
    bool tcp_nodelay = true;
    bool tcp_nopush = false;
    std::uint64_t http2_keep_alive_interval_secs = 15;
    std::uint64_t http2_keep_alive_timeout_secs = 10;
    std::uint64_t http2_max_pending_accept_reset_streams = 128;
    std::uint64_t http1_header_read_timeout_secs = 10;
    std::uint64_t tls_handshake_timeout_ms = 5000;
    std::uint32_t http2_max_concurrent_streams = 512;
    bool hide_version = false;
    bool debug_requests = false;

    MainConfig();  // fills `types` with default_mime_types()
};

// The 30 built-in extension -> MIME type pairs.
std::map<std::string, std::string> default_mime_types();

// Reads the main file (`warn`: report unknown directives, set only by the configuration test).
// Errors are ConfigError: the reader's texts or "invalid http-protocols port entry {}".
core::Result<MainConfig> load_main_config(const std::string& path, bool warn);

}  // namespace kirvo::config
