#pragma once
// Loading the site files of sites-enabled: one SiteConfig per `server` block, plus the
// upstream and zone definitions the files carry for the main configuration's maps.

#include <map>
#include <string>
#include <vector>

#include "config/site_config.hpp"
#include "config/upstream_config.hpp"
#include "core/error.hpp"

namespace kirvo::config {

struct LoadedSites {
    std::vector<SiteConfig> sites;  // files in listing order, blocks in file order
    std::map<std::string, UpstreamConfig> upstream;
    std::map<std::string, LimitReqZoneConfig> limit_req_zone;
    std::map<std::string, LimitConnZoneConfig> limit_conn_zone;
};

// Reads /etc/kirvo/sites-enabled. `warn` is copied into every file's ParseContext.
core::Result<LoadedSites> load_site_configs(bool warn);

// The same for any directory. A missing directory gives no sites. Errors: Io "failed to read
// sites directory {dir}: {err}", the reader's ConfigError of a file, or the error of a server
// block; the first ends the load and nothing is returned.
core::Result<LoadedSites> load_site_configs_from(const std::string& dir, bool warn);

}  // namespace kirvo::config
