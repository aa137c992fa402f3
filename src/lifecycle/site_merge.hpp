#pragma once
// Site files may define zones and upstreams of their own: zones from site files replace the
// main file's, upstreams of the main file win over the site files'.

#include <map>
#include <string>

#include "config/main_config.hpp"
#include "config/site_loader.hpp"

namespace kirvo::lifecycle {

struct MergedZones {
    std::map<std::string, config::LimitReqZoneConfig> limit_req;
    std::map<std::string, config::LimitConnZoneConfig> limit_conn;
};

// Returns the merged zone tables and adds the site-level upstreams the main file does not
// define to `main_config.upstream`; every override is a WARN event.
MergedZones merge_site_definitions(config::MainConfig& main_config, const config::LoadedSites& loaded);

}  // namespace kirvo::lifecycle
