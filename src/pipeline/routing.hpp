#pragma once
// The routing decisions of the front phases: the site a host selects before any location is
// looked at, the re-routing of directory requests to their index file, and whether the
// accepting listener speaks the request's HTTP version.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"
#include "router/router.hpp"

namespace kirvo::pipeline {

// The first candidate of the first non-empty candidate group of site selection: the first
// site listing the host exactly, else the longest matching wildcard name's site, else the
// first catch-all site, else the default site; each only when it listens on the endpoint.
std::shared_ptr<const router::Site> pre_routing_site(const router::Router& router, std::string_view host, bool tls,
                                                     std::string_view listener);

// For a routing path ending in "/" on a static or PHP location: the name of the first index
// candidate that is a regular file in the mapped directory (the PHP index first when the
// location sets one that the list lacks). Nothing when the directory does not exist or no
// candidate is a file.
std::optional<std::string> find_index_file(std::string_view routing_path, const router::Route& route);

// The routing path once the index is appended: trailing "/" removed, then "/" and the name.
std::string index_routing_path(std::string_view routing_path, std::string_view index);

// Whether the endpoint enables the version: HTTP/2 and HTTP/3 by their own flags, every other
// version by the HTTP/1 flag; an endpoint missing from the table enables nothing.
bool listener_enables(const router::Router& router, std::string_view listener, bool tls,
                      core::HttpVersion version);

}  // namespace kirvo::pipeline
