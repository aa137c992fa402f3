#pragma once
// Reading one `server` block of a site file into a SiteConfig.

#include <string>

#include "config/context.hpp"
#include "config/site_config.hpp"
#include "config/syntax.hpp"
#include "core/error.hpp"

namespace kirvo::config {

// `name` is the site name the loader chose. Unknown server directives are skipped without a
// warning. Errors are ConfigError: a bad `listen` line, more than one `listen`, "_" combined
// with other server names, `htkirvo` without `root`, a bad `ssl_verify_client` value, or the
// error of a location block.
core::Result<SiteConfig> parse_server_config(const ConfigDirective& block, std::string name, const ParseContext& ctx);

}  // namespace kirvo::config
