#pragma once
// The value directives of a server block, one table per record they write. Structural
// directives (listen, location, if, return, rewrite) belong to the server parser itself.

#include "config/directive_table.hpp"
#include "config/site_config.hpp"

namespace kirvo::config {

// Members of SiteConfig itself.
const DirectiveTable<SiteConfig>& server_table();
// `timeouts`: created by the first of its directives with a valid value.
const DirectiveTable<SiteTimeouts>& server_timeouts_table();
// `gzip`: likewise.
const DirectiveTable<GzipConfig>& server_gzip_table();

}  // namespace kirvo::config
