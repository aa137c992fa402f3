#pragma once
// Layer-4 proxies: one `server` block per service in the files of /etc/kirvo/l4-proxies.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

inline constexpr std::uint64_t DEFAULT_STREAM_PROXY_TIMEOUT = 600;

struct StreamProxyConfig {
    std::string name;
    std::string listen;            // after normalize_listen_address
    std::string proxy_pass;        // as written
    std::string protocol = "tcp";  // "tcp" or "udp"
    bool proxy_protocol = false;
    bool tls_passthrough = false;
    // Seconds a TCP session may pass with no bytes moving either way (a half-closed one too)
    // before both of its connections are closed; 0: no limit.
    std::uint64_t proxy_timeout = DEFAULT_STREAM_PROXY_TIMEOUT;
    // Where `proxy_pass` was written ("file:line"), for the errors that name it; it takes no
    // part in comparing two records.
    std::string proxy_pass_origin;
    bool operator==(const StreamProxyConfig& o) const {
        return name == o.name && listen == o.listen && proxy_pass == o.proxy_pass && protocol == o.protocol &&
               proxy_protocol == o.proxy_protocol && tls_passthrough == o.tls_passthrough &&
               proxy_timeout == o.proxy_timeout;
    }
};

// Reads every "*.conf" file of /etc/kirvo/l4-proxies.
core::Result<std::vector<StreamProxyConfig>> load_stream_configs(bool warn);
// The same for any directory (a missing one gives an empty list).
core::Result<std::vector<StreamProxyConfig>> load_stream_configs_from(const std::string& dir, bool warn);

}  // namespace kirvo::config
