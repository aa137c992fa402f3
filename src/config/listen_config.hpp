#pragma once
// One `listen` line of a server block.

#include <optional>
#include <string>
#include <vector>

#include "config/tuning_config.hpp"

namespace kirvo::config {

struct ListenConfig {
    std::string address;                      // after normalize_listen_address
    std::vector<std::string> protocols{"http1"};  // "http1" first, then "http2"/"http3" as given
    std::optional<std::vector<std::string>> ssl_protocols;  // none from the server parser
    std::optional<QuicTuning> quic_tuning;    // filled by the routing table from the site
    std::optional<Http3Tuning> http3_tuning;  // likewise
    bool ssl = false;                         // TLS listener

    bool operator==(const ListenConfig&) const = default;
};

}  // namespace kirvo::config
