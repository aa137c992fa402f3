#pragma once
// The directive tables of a location block, one per topic. The location parser tries them in
// turn; the sub-record tables run through `apply_optional`, so their record comes into being
// with the first directive that applies.

#include "config/directive_table.hpp"
#include "config/route_config.hpp"

namespace kirvo::config {

// Matching, files, headers, limits, request bodies, return/rewrite/if.
const DirectiveTable<RouteConfig>& location_table();
// Reverse proxy and gRPC members of the route itself.
const DirectiveTable<RouteConfig>& location_proxy_table();
// FastCGI members of the route itself.
const DirectiveTable<RouteConfig>& location_fastcgi_table();

// `buffers`: body-size and buffer settings of the proxy and FastCGI directives.
const DirectiveTable<BufferConfig>& location_buffer_table();
// `proxy_cache_config`.
const DirectiveTable<CacheConfig>& proxy_cache_table();
// `fastcgi_cache_config`.
const DirectiveTable<FastcgiCacheConfig>& fastcgi_cache_table();

// Tries every table above; Unknown when none knows the name.
DirectiveOutcome apply_location_directive(RouteConfig& route, const ConfigDirective& d, const ParseContext& ctx);

}  // namespace kirvo::config
