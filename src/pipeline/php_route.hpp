#pragma once
// The PHP route handler: a location's settings turned into the FastCGI client's per-request
// record, one call of the client, and the finishing of its answer (the 413 and 431 pages,
// cache headers, intercepted errors, site headers, no validators).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/pages.hpp"
#include "core/cidr.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "php_fpm/exchange.hpp"
#include "router/route.hpp"
#include "router/site.hpp"

namespace kirvo::pipeline {

struct RequestContext;

// The request's context the handler reads; what it refers to outlives the call.
struct PhpRouteContext {
    const router::Site* site = nullptr;
    const config::Pages* pages = nullptr;
    std::string_view host;
    std::string_view request_id;
    const core::HeaderMap* request_headers = nullptr;
    std::uint64_t body_timeout_secs = 25;
    std::optional<std::string_view> client_addr;
    std::optional<std::uint16_t> client_port;
    std::optional<core::IpAddr> local_addr;
    std::optional<std::uint16_t> server_port;
    bool is_tls = false;
    boost::asio::thread_pool* pool = nullptr;
};

PhpRouteContext php_route_context(const RequestContext& ctx, boost::asio::thread_pool& pool);

// The per-request settings of a PHP location (index list: the PHP settings' index first when
// the location's list does not hold it).
php_fpm::FastcgiRequestConfig fastcgi_request_config(const router::Route& route);

// A request on its way to the FastCGI client, and the path it had before the pipeline
// re-routed it to a PHP location (the client's request path; the URI then names the script).
struct FastcgiRequest {
    core::Request request;  // its fields are in `headers`
    // The request's header fields, kept by the caller for as long as the call runs (the same
    // fields serve every attempt and the hand-back, so none of them copies them).
    const core::HeaderMap* headers = nullptr;
    std::optional<std::string> rewritten_path;
    // The decoded path the request names now (the request's one path, or the script's after a
    // hand-off); empty: the path of the request's target.
    std::string path;
};

// The FastCGI client's call for `fcgi` on `route` (a PHP location) with the location's settings
// `cfg`; `fcgi`, `route`, `c` and `cfg` outlive the call.
php_fpm::PhpCall php_call_for(FastcgiRequest& fcgi, const router::Route& route, const PhpRouteContext& c,
                              std::optional<std::string> upstream, const php_fpm::FastcgiRequestConfig& cfg);

// The client's answer finished in place for `route`: the 413 and 431 pages (the client's own
// failures, noted in `note`), cache headers, intercepted errors, site headers, no validators.
void finish_php_answer(core::Result<core::Response>& result, const router::Route& route, const PhpRouteContext& c,
                       php_fpm::PhpCallNote& note);

// Serves `request` through the FastCGI client for `route` (the two steps above around one call); `upstream` is the chosen backend
// ("unix:" path or host:port), none for the route's own PHP settings.
boost::asio::awaitable<core::Result<core::Response>> handle_php_route(FastcgiRequest fcgi,
                                                                      const router::Route& route,
                                                                      const PhpRouteContext& c,
                                                                      std::optional<std::string> upstream,
                                                                      php_fpm::PhpCallNote* note = nullptr);

// A fresh request for an attempt: copies of the parts, `headers` referred to (the caller keeps
// them while the call runs), `body` as its body (none when empty and no stream),
// `rewritten_path` attached.
FastcgiRequest build_fastcgi_request(std::string_view method, std::string_view uri, core::HttpVersion version,
                                    const core::HeaderMap& headers, core::BodyStreamPtr body,
                                    std::optional<std::string> rewritten_path);

}  // namespace kirvo::pipeline
