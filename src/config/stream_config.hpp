#pragma once
// Layer-4 proxies: one `server` block per service in the files of /etc/kirvo/l4-proxies.

#include <string>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

struct StreamProxyConfig {
    std::string name;
    std::string listen;            // after normalize_listen_address
    std::string proxy_pass;        // as written
    std::string protocol = "tcp";  // "tcp" or "udp"
    bool proxy_protocol = false;
    bool tls_passthrough = false;
    bool operator==(const StreamProxyConfig&) const = default;
};

// Reads every "*.conf" file of /etc/kirvo/l4-proxies.
core::Result<std::vector<StreamProxyConfig>> load_stream_configs(bool warn);
// The same for any directory (a missing one gives an empty list).
core::Result<std::vector<StreamProxyConfig>> load_stream_configs_from(const std::string& dir, bool warn);

}  // namespace kirvo::config
