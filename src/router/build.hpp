#pragma once
// The steps of building the routing table, exposed for tests: the whole table with the IP-list
// directory as a parameter, one route, and the access rules of one site.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/site_config.hpp"
#include "config/upstream_config.hpp"
#include "core/error.hpp"
#include "router/route.hpp"
#include "router/router.hpp"
#include "router/site.hpp"

namespace kirvo::router {

// A configuration error found while building sites, routes and access rules.
inline core::KirvoError config_error(std::string text) { return core::KirvoError::config(std::move(text)); }

using UpstreamBlocks = std::map<std::string, config::UpstreamConfig>;

// `Router::from_site_configs` with named IP lists read from `ip_lists_dir/{name}.txt`.
core::Result<Router> build_router(const std::vector<config::SiteConfig>& sites, const UpstreamBlocks& upstreams,
                                  std::string_view ip_lists_dir);

// One site, without the host and listener tables.
core::Result<Site> build_site(const config::SiteConfig& cfg, const UpstreamBlocks& upstreams,
                              std::string_view ip_lists_dir);

// One location of `site`.
core::Result<Route> build_route(const config::RouteConfig& loc, const config::SiteConfig& site,
                                const UpstreamBlocks& upstreams);

// The access rules of a site; nothing when both lists end up empty.
core::Result<std::optional<AccessRules>> build_access_rules(const config::AccessControlConfig& access,
                                                            std::string_view site, std::string_view ip_lists_dir);

}  // namespace kirvo::router
