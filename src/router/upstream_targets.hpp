#pragma once
// What the balancing and retry logic works with: the backend URLs of a route's target list,
// with names of upstream blocks expanded, and the set of conditions under which a failed
// attempt moves on to the next backend.

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/upstream_config.hpp"

namespace kirvo::router {

// Each target in order: a bare upstream block name becomes `scheme` + each server of the
// block ("http://" for proxies; nothing for FastCGI, whose servers are addresses or "unix:"
// paths); a URL whose host names a block becomes one URL per server (scheme, server, the
// target's path and query; the target's own port and user information dropped; "http" and
// "https" written in lower case). Everything else is kept exactly as written. Block names
// match case-sensitively.
std::vector<std::string> expand_upstreams(const std::vector<std::string>& targets,
                                          const std::map<std::string, config::UpstreamConfig>& blocks,
                                          std::string_view scheme = "http://");

// Lower-case retry condition tokens ("error", "timeout", "http_502", "non_idempotent", "off").
using RetryFlags = std::set<std::string, std::less<>>;

// {"error", "timeout"} for an empty list; otherwise every token ASCII-lower-cased, not split,
// trimmed or validated. "off" is kept: the caller empties the set when it holds it.
RetryFlags proxy_next_upstream_flags(const std::vector<std::string>& tokens);

}  // namespace kirvo::router
