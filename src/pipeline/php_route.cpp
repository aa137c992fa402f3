/*
 * Turns a matched PHP location and a request into one call of the FastCGI client, then finishes
 * the answer that comes back. handle_php_route checks the backend kind, builds the settings and
 * the call, awaits the client and passes its result to finish_php_answer. The settings and the
 * call mostly point into the route, the site and the request instead of copying them, so these
 * must stay alive until the await ends. Failures travel as error results, and two of them become
 * error pages here.
 */
#include "pipeline/php_route.hpp"

#include <algorithm>

#include "pipeline/body_stage.hpp"
#include "pipeline/forwarding.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/route_paths.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

// Borrows instead of owning: the site is a raw pointer out of the match and the strings are views,
// so `ctx` must outlive the result. The match is dereferenced unchecked, so routing must have set
// it before.
PhpRouteContext php_route_context(const RequestContext& ctx, boost::asio::thread_pool& pool) {
    PhpRouteContext c;
    c.site = ctx.facts.match->site.get();
    c.pages = ctx.facts.pages.get();
    c.host = ctx.facts.host;
    c.request_id = ctx.facts.request_id;
    c.request_headers = &ctx.facts.headers.list();
    c.body_timeout_secs = ctx.timeouts.body_timeout_secs;
    c.client_addr = ctx.facts.client_ip;
    c.client_port = ctx.facts.remote_port;
    c.local_addr = ctx.facts.server_addr;
    c.server_port = ctx.facts.server_port;
    c.is_tls = ctx.conn.tls;
    c.pool = &pool;
    return c;
}

php_fpm::FastcgiRequestConfig fastcgi_request_config(const router::Route& route) {
    php_fpm::FastcgiRequestConfig cfg;
    // Without a configured size the limit keeps the config type's own default.
    if (route.buffers && route.buffers->fastcgi_max_temp_file_size)
        cfg.output_limit = *route.buffers->fastcgi_max_temp_file_size;
    cfg.fastcgi_param = &route.fastcgi_param;
    cfg.fastcgi_env = &route.fastcgi_env;
    cfg.split_path_info = route.fastcgi_split_path_info ? &*route.fastcgi_split_path_info : nullptr;
    cfg.pass_header = &route.fastcgi_pass_header;
    cfg.hide_header = &route.fastcgi_hide_header;
    cfg.ignore_headers = &route.fastcgi_ignore_headers;
    cfg.index = route.index;
    if (const auto* php = route.backend.get_if<router::RouteBackend::Php>()) {
        // With the list {index.html} and the PHP index index.php, `index_first` points at
        // index.php. With {index.php, index.html} it stays unset and the list's own order holds.
        if (php->php.index && std::find(route.index.begin(), route.index.end(), *php->php.index) == route.index.end())
            cfg.index_first = &*php->php.index;
        // The cap of 2^32 seconds keeps a huge setting convertible to finer units: in nanoseconds
        // it is about 4.3e18, below the signed 64-bit limit of about 9.2e18.
        cfg.send_timeout = std::chrono::seconds(std::min<std::uint64_t>(php->php.send_timeout, 1ull << 32));
    }
    cfg.request_buffering = route.fastcgi_request_buffering;
    cfg.buffering = route.fastcgi_buffering;
    cfg.temp_path = route.client_body_temp_path;
    cfg.catch_stderr = route.fastcgi_catch_stderr;
    cfg.keep_conn = route.fastcgi_keep_conn;
    return cfg;
}

php_fpm::PhpCall php_call_for(FastcgiRequest& fcgi, const router::Route& route, const PhpRouteContext& c,
                              std::optional<std::string> upstream, const php_fpm::FastcgiRequestConfig& cfg) {
    const router::Site& site = *c.site;
    core::Request& request = fcgi.request;
    // Null for any other backend kind, and dereferenced below without a check, so the caller must
    // have tested the kind first, as handle_php_route does.
    const auto* php = route.backend.get_if<router::RouteBackend::Php>();
    std::string uri_path = fcgi.path.empty() ? php_fpm::target_path(request.target) : fcgi.path;
    // After a re-route the two paths differ: for a client path /blog/post sent to /index.php,
    // `request_path` is /blog/post while the file mapping below works on /index.php.
    std::string request_path = fcgi.rewritten_path ? *fcgi.rewritten_path : uri_path;
    auto [mapped, location] = map_route_path(uri_path, route);
    php_fpm::PhpCall call;
    call.request = &request;
    call.headers = fcgi.headers ? fcgi.headers : &request.headers;
    // Reads the header list chosen just above, so it must come after that assignment.
    call.expects_continue = request_expects_continue(*call.headers);
    call.request_path = std::move(request_path);
    call.script_path = std::move(mapped);
    call.location_prefix = std::move(location);
    call.max_body_size = effective_body_limit(site, route);
    call.body_timeout = std::chrono::seconds(std::min<std::uint64_t>(c.body_timeout_secs, 1ull << 32));
    call.document_root = php->root;
    call.backend = &php->php;
    call.try_files = &route.try_files;
    call.fallback_file = route.fallback_file;
    call.host = c.host;
    call.site_name = site.name;
    call.settings = &cfg;
    call.client_addr = c.client_addr;
    call.client_port = c.client_port;
    call.local_addr = c.local_addr;
    call.server_port = c.server_port;
    call.tls = c.is_tls;
    call.upstream = std::move(upstream);
    call.trace = site.trace_fastcgi;
    call.directory_redirect = route.auto_dir_redirect;
    // Off once the request was re-routed, as the path being served is then no longer the one the
    // client asked for.
    call.slash_redirects = !fcgi.rewritten_path.has_value();
    call.pool = c.pool;
    return call;
}

void finish_php_answer(core::Result<core::Response>& result, const router::Route& route, const PhpRouteContext& c,
                       php_fpm::PhpCallNote& note) {
    const router::Site& site = *c.site;
    const config::SiteErrorPages* site_pages = site.error_page ? &*site.error_page : nullptr;
    auto page = [&](std::uint16_t status, std::string_view message) {
        return pages::build_error_response(*c.pages, site_pages, status, message,
                                           std::optional<std::string_view>(c.request_id));
    };
    // Errors are told apart by kind and exact text, so rewording either message where it is raised
    // would stop its page from being built. Any other error stays in `result` for the caller.
    if (!result.ok()) {
        const core::KirvoError& e = result.error();
        if (e.is(core::KirvoError::Kind::ConfigError) && e.text() == "request body too large") {
            note.client_side_failure = true;
            result = page(413, "request body too large");
        } else if (e.is(core::KirvoError::Kind::ConfigError) && e.text() == "request header fields too large") {
            // Parameters the application would refuse: the request's fault, not the backend's.
            note.client_side_failure = true;
            result = page(431, "request header fields too large");
        }
        // The 413 and 431 pages leave here too, without the cache and site headers added below.
        return;
    }
    core::Response& r = result.value();
    router::apply_cache_headers(route, r.headers);
    // The page replaces the whole response but keeps its status, so a 404 stays a 404. The cache
    // headers set just before go with the old response, while the site headers below reach the
    // page as well.
    if (route.fastcgi_intercept_errors && r.status >= 400 && r.status <= 599)
        r = page(r.status, "fastcgi intercepted error");
    router::apply_site_headers_with_route(site, route.add_header, route.cors, *c.request_headers, r.headers, false,
                                          r.status);
    // Runs last so that it works on the final header list, whichever step filled it.
    drop_script_validators(r.headers);
}

boost::asio::awaitable<core::Result<core::Response>> handle_php_route(FastcgiRequest fcgi,
                                                                      const router::Route& route,
                                                                      const PhpRouteContext& c,
                                                                      std::optional<std::string> upstream,
                                                                      php_fpm::PhpCallNote* note) {
    if (!route.backend.is<router::RouteBackend::Php>())
        co_return core::KirvoError::config("php handler invoked without php backend");
    // A named local in the coroutine frame, because the call keeps its address while the client
    // runs.
    const php_fpm::FastcgiRequestConfig cfg = fastcgi_request_config(route);
    php_fpm::PhpCallNote scratch;
    // The finishing step always needs a note to write to, so a local one serves callers that pass
    // none.
    php_fpm::PhpCallNote& n = note ? *note : scratch;
    auto result = co_await php_fpm::handle_php(php_call_for(fcgi, route, c, std::move(upstream), cfg), &n);
    finish_php_answer(result, route, c, n);
    co_return result;
}

// `path` stays empty, so php_call_for takes it from the target unless the caller fills it in. The
// body stream is moved in, so each further attempt needs a stream of its own.
FastcgiRequest build_fastcgi_request(std::string_view method, std::string_view uri, core::HttpVersion version,
                                     const core::HeaderMap& headers, core::BodyStreamPtr body,
                                     std::optional<std::string> rewritten_path) {
    FastcgiRequest f;
    core::Request& r = f.request;
    r.method = std::string(method);
    r.target = std::string(uri);
    r.version = version;
    f.headers = &headers;
    r.body = std::move(body);
    f.rewritten_path = std::move(rewritten_path);
    return f;
}

}  // namespace kirvo::pipeline
