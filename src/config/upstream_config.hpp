#pragma once
// Named definitions that the main file and site files may hold: upstream blocks and the
// limit_req / limit_conn zones.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "config/syntax.hpp"

namespace kirvo::config {

// One `upstream NAME { server ADDR ...; }` block.
struct UpstreamConfig {
    std::vector<std::string> server;  // addresses as written, in order
    bool operator==(const UpstreamConfig&) const = default;
};

// One `limit_req_zone KEY zone=NAME:SIZE rate=RATE` line (the size is not kept).
struct LimitReqZoneConfig {
    std::string zone;
    std::string key;         // template rendered per request
    std::uint64_t rate = 0;  // requests per second
    bool operator==(const LimitReqZoneConfig&) const = default;
};

// One `limit_conn_zone KEY zone=NAME:SIZE` line.
struct LimitConnZoneConfig {
    std::string zone;
    std::string key;
    bool operator==(const LimitConnZoneConfig&) const = default;
};

// The block's name and servers; nothing without a name or without servers. Unknown
// children warn with scope "upstream", unknown server parameters likewise.
std::optional<std::pair<std::string, UpstreamConfig>> parse_upstream_block(const ConfigDirective& directive,
                                                                           const ParseContext& ctx);
// Nothing unless the line names a zone and a readable rate.
std::optional<LimitReqZoneConfig> parse_limit_req_zone(const std::vector<std::string>& args);
// Nothing unless the line names a zone.
std::optional<LimitConnZoneConfig> parse_limit_conn_zone(const std::vector<std::string>& args);

}  // namespace kirvo::config
