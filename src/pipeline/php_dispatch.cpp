#include "pipeline/php_dispatch.hpp"

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <chrono>

#include "core/async.hpp"
#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "logging/log.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/fastcgi_cache.hpp"
#include "pipeline/finish.hpp"
#include "pipeline/override_road.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/php_route.hpp"
#include "pipeline/proxy_policy.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/route_paths.hpp"
#include "pipeline/stages.hpp"
#include "pipeline/x_accel.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"
#include "router/upstream_targets.hpp"
#include "static/serve_static.hpp"

namespace kirvo::pipeline {

namespace {

constexpr std::string_view TARGET = "kirvo::pipeline";

bool retry_on_status(const router::RetryFlags& flags, std::uint16_t s) {
    switch (s) {
        case 403: case 404: case 500: case 502: case 503: case 504:
            return flags.contains("http_" + std::to_string(s));
        default:
            return false;
    }
}

bool retry_on_error(const router::RetryFlags& flags, const core::KirvoError& e) {
    if (core::icontains(e.display(), "timeout")) return flags.contains("timeout");
    return flags.contains("error");
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<std::uint64_t> secs) {
    if (!secs) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    constexpr std::uint64_t max_secs = 100ull * 365 * 24 * 3600;  // past that: no deadline
    if (*secs > max_secs) return std::nullopt;
    return now + std::chrono::seconds(*secs);
}

// The X-Accel-Redirect hand-back of the final FastCGI answer: nothing when the answer stays.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> accel_redirect(
    RequestContext& ctx, core::Response& response, boost::asio::thread_pool& pool, const core::HeaderMap& headers) {
    using Out = std::optional<core::Result<core::Response>>;
    std::optional<std::string> value = take_header_value(response.headers, "x-accel-redirect");
    if (!value) co_return Out{};
    const router::Site& site = *ctx.facts.match->site;
    const std::string target = value->starts_with('/') ? *value : "/" + *value;
    const std::size_t q = target.find('?');
    // The application names a URI: it gets one path, as a client's target does, and a
    // target without one is not followed.
    RequestPath settled = normalize_request_path(std::string_view(target).substr(0, q));
    if (settled.fault != nullptr) co_return Out{};
    const std::string target_path = std::move(settled.path);
    std::optional<std::string> query;
    if (q != std::string::npos) query = target.substr(q + 1);
    else if (const std::size_t cq = ctx.req.target.find('?'); cq != std::string::npos)
        query = ctx.req.target.substr(cq + 1);
    std::string target_text = core::encode_uri_path(target_path);
    if (query && !query->empty()) target_text.append("?").append(*query);
    const router::Route* route = find_route_in_site(site.routes, target_path);
    if (route == nullptr) co_return Out{};
    if (!route->backend.is<router::RouteBackend::Php>() && !route->backend.is<router::RouteBackend::Static>())
        co_return Out{};
    if (!boost::urls::parse_origin_form(target_text))
        co_return Out{core::KirvoError::invalid_uri(fmt::format("invalid X-Accel-Redirect target {}", target_text))};
    FastcgiRequest req =
        build_fastcgi_request(ctx.req.method, target_text, ctx.req.version, headers, nullptr, ctx.facts.routing_path);
    req.path = target_path;
    if (route->backend.is<router::RouteBackend::Php>()) {
        const PhpRouteContext c = php_route_context(ctx, pool);
        auto r = co_await handle_php_route(std::move(req), *route, c, std::nullopt);
        ctx.connection_slots.release();
        co_return Out{std::move(r)};
    }
    auto [mapped, location] = map_route_path(target_path, *route);
    router::StaticOptions options;
    options.try_files = route->try_files;
    options.index = route->index;
    if (route->fallback_file) options.fallback_file = *route->fallback_file;
    options.autoindex = route->autoindex;
    options.auto_dir_redirect = route->auto_dir_redirect;
    // A script the static location finds is never sent as a file: the FastCGI answer stands.
    for (const router::Route& r : site.routes)
        if (r.backend.is<router::RouteBackend::Php>()) options.site_has_php = true;
    options.chunk_size = route->sendfile_max_chunk ? route->sendfile_max_chunk : site.sendfile_max_chunk;
    options.gzip = response_gzip_offer(ctx);
    // The redirect names a file to send in place of the script's answer, whatever the request
    // was: it is fetched as by GET (HEAD stays HEAD, sending no body).
    if (req.request.method != "HEAD") req.request.method = "GET";
    const router::StaticPages pages{*ctx.facts.pages, site.error_page ? &*site.error_page : nullptr,
                                    std::optional<std::string_view>(ctx.facts.request_id),
                                    router::PageMaker{&pages::build_error_response, &pages::builtin_page,
                                                      &pages::html_escape}};
    std::string root = route->backend.get_if<router::RouteBackend::Static>()->root;
    auto served =
        co_await router::serve_static(pool, std::move(root), req.request, target_path, mapped, options, pages);
    if (!served.ok()) co_return Out{std::move(served).error()};
    if (!served->is_php()) {
        core::Response r = std::move(*served->response());
        router::apply_cache_headers(*route, r.headers);
        router::apply_site_headers_with_route(site, route->add_header, route->cors, ctx.facts.headers, r.headers,
                                              false, r.status);
        ctx.connection_slots.release();
        co_return Out{std::move(r)};
    }
    co_return Out{};
}

// The FastCGI attempts of a request routed to the PHP location `ctx.facts.match`, for the
// script at `script_path` (`previous_path`: the path the request had before it was handed on,
// when it was): the servers of the location in their order, a failed one passed over as the
// retry policy allows, then the X-Accel-Redirect hand-back and the cache's store.
boost::asio::awaitable<core::Result<core::Response>> run_php_attempts(
    std::shared_ptr<boost::asio::thread_pool> pool_ptr, RequestContext& ctx, FastcgiCacheState cache_state,
    std::string script_path, std::optional<std::string> previous_path) {
    boost::asio::thread_pool& pool = *pool_ptr;
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const std::string& method = ctx.req.method;

    // Retry policy.
    std::optional<router::RetryFlags> own_flags;
    const router::RetryFlags& flags = retry_flags_of(route.fastcgi_next_upstream, own_flags);
    const bool non_idempotent = flags.contains("non_idempotent");

    // Candidates: the pool's order, or one empty text for the route's own PHP settings.
    std::vector<std::string> candidates;
    if (route.fastcgi_pool) {
        std::optional<std::string> hash_key;
        if (route.hash_key) hash_key = router::render_vars(*route.hash_key, ctx.vars);
        std::optional<std::string_view> client;
        if (ctx.facts.client_ip) client = *ctx.facts.client_ip;
        candidates = route.fastcgi_pool->ordered_candidates(client, hash_key, ctx.facts.request_uri);
    }
    if (candidates.empty()) candidates.emplace_back();
    std::size_t tries = 1;
    if (method == "OPTIONS" || method == "GET" || method == "HEAD" || non_idempotent)
        tries = route.fastcgi_next_upstream_tries && *route.fastcgi_next_upstream_tries != 0
                    ? *route.fastcgi_next_upstream_tries
                    : candidates.size();
    const auto deadline = deadline_after(route.fastcgi_next_upstream_timeout);

    // The body, read in full when it may be sent more than once or must be kept aside.
    const std::optional<std::uint64_t> declared = declared_body_length(ctx.req.headers);
    // An HTTP/2 or HTTP/3 upload may come without a Content-Length: its body stream tells.
    const bool has_body = request_has_body(ctx.req.headers) || ctx.req.body != nullptr;
    if (has_body && (route.client_body_in_file_only != config::ClientBodyInFileOnly::Off ||
                     (declared && *declared > route.client_body_buffer_size) || tries >= 2)) {
        StageResult buffered = co_await buffer_body(ctx, pool);
        if (!buffered.ok()) co_return std::move(buffered).error();
        if (buffered.value()) {
            ctx.final_answer = true;
            co_return std::move(*buffered.value());
        }
    }

    // The request's fields serve every attempt and the hand-back as they are (nothing changes
    // them while the request runs; only its body is used once).
    const core::HeaderMap& headers = ctx.req.headers;
    const PhpRouteContext c = php_route_context(ctx, pool);
    if (!route.backend.is<router::RouteBackend::Php>())
        co_return core::KirvoError::config("php handler invoked without php backend");
    const php_fpm::FastcgiRequestConfig cfg = fastcgi_request_config(route);
    std::optional<core::KirvoError> last_error;
    // The last attempt's outcome, finished in place; `answered` once it is the request's answer.
    std::optional<core::Result<core::Response>> result;
    bool answered = false;
    bool client_used = false;
    bool abandoned = false;
    for (std::size_t n = 0; n < candidates.size(); ++n) {
        if (n >= tries) break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        const std::string& candidate = candidates[n];
        core::BodyStreamPtr body;
        if (ctx.buffered_body) {
            auto replay = ctx.buffered_body->body();
            if (!replay.ok()) co_return std::move(replay).error();
            body = std::move(*replay);
        } else if (has_body) {
            if (client_used) co_return core::KirvoError::config("fastcgi request missing");
            body = std::move(ctx.req.body);
        }
        client_used = true;
        FastcgiRequest req =
            build_fastcgi_request(method, ctx.req.target, ctx.req.version, headers, std::move(body), previous_path);
        req.path = script_path;
        const bool pooled = route.fastcgi_pool && !candidate.empty();
        php_fpm::PhpCallNote note;
        // The call is awaited here, not through `handle_php_route`: a coroutine frame less for
        // every request, and its answer finished where it lands instead of moved up.
        if (!pooled) {
            result = co_await php_fpm::handle_php(php_call_for(req, route, c, std::nullopt, cfg), &note);
            finish_php_answer(*result, route, c, note);
        } else {
            auto guard = route.fastcgi_pool->acquire_active(candidate, route.upstream_connection_limit);
            if (!guard.ok()) {
                result = std::move(guard).error();
            } else {
                result = co_await php_fpm::handle_php(php_call_for(req, route, c, candidate, cfg), &note);
                finish_php_answer(*result, route, c, note);
                guard->finish();
            }
        }
        if (!result->ok()) {
            core::KirvoError e = std::move(*result).error();
            // The client's own failures (its body too large, too slow or gone) say nothing
            // about the backend: no marking, no retry. Nor does an exchange cut short because
            // the client hung up while it waited.
            if (!note.client_side_failure) abandoned = co_await core::request_abandoned();
            if (note.client_side_failure || abandoned) {
                last_error = std::move(e);
                break;
            }
            if (pooled && route.fastcgi_pool->mark_backend_failure(candidate))
                logging::warn(TARGET, "backend marked unhealthy after FastCGI error",
                              {{"site", site.name}, {"backend", candidate}, {"error", e.display()}});
            const bool retry = retry_on_error(flags, e) && n + 1 < tries;
            last_error = std::move(e);
            if (retry) continue;
            break;
        }
        const core::Response& r = result->value();
        if (note.client_side_failure) {
            answered = true;
            break;
        }
        if (pooled) {
            if (r.status >= 500 && r.status <= 599) {
                if (route.fastcgi_pool->mark_backend_failure(candidate))
                    logging::warn(TARGET, "backend marked unhealthy after FastCGI response",
                                  {{"site", site.name}, {"backend", candidate}, {"status", static_cast<int>(r.status)}});
            } else if (const router::Upstream* u = route.fastcgi_pool->backend_by_url(candidate)) {
                u->mark_healthy();
            }
        }
        if (retry_on_status(flags, r.status) && n + 1 < tries) continue;
        answered = true;
        break;
    }

    if (!answered) {
        core::KirvoError e = last_error ? std::move(*last_error) : core::KirvoError::php("fastcgi upstream unavailable");
        const core::ErrorStatus es = core::upstream_error_status(e);
        if (!abandoned) logging::warn(TARGET, "fastcgi request failed", {{"site", site.name}, {"error", e.display()}});
        if (auto stale = fastcgi_cache_stale_on_error(ctx, cache_state, e)) co_return std::move(*stale);
        ctx.final_answer = true;
        co_return ctx.refuse(es.status, es.message);
    }

    // The hand-back and the cache's store are awaited only where they may do something.
    core::Response& final = result->value();
    if (final.headers.contains("x-accel-redirect")) {
        if (auto redirected = co_await accel_redirect(ctx, final, pool, headers)) {
            ctx.final_answer = true;
            // The answer skips the finishing road, but not the headers every answer carries.
            if (redirected->ok())
                apply_response_headers(redirected->value(), ctx.facts.request_id, ctx.facts.version);
            co_return std::move(*redirected);
        }
    }
    apply_x_accel_headers(final.headers);
    if (!cache_state.config) co_return std::move(*result);
    co_return co_await fastcgi_cache_after_response(ctx, pool, cache_state, std::move(final));
}

boost::asio::awaitable<core::Result<core::Response>> serve_php_decided(std::shared_ptr<boost::asio::thread_pool> pool_ptr,
                                                                       RequestContext& ctx) {
    // The override files along the script's directories have their say before anything runs
    // (or comes from the cache).
    if (overrides_may_decide(*ctx.facts.match->site))
        if (auto decided = co_await guard_php_by_overrides(pool_ptr, ctx)) co_return std::move(*decided);

    FastcgiCacheState cache_state;
    if (fastcgi_cache_applies(ctx))
        if (auto cached = co_await fastcgi_cache_lookup(ctx, pool_ptr, cache_state)) co_return std::move(*cached);
    co_return co_await run_php_attempts(std::move(pool_ptr), ctx, std::move(cache_state), ctx.facts.working_path,
                                        std::nullopt);
}

// Where no override file and no cache can have a say (the usual request), the attempts are the
// dispatcher's coroutine itself: no frame around them.
boost::asio::awaitable<core::Result<core::Response>> serve_php(const std::shared_ptr<boost::asio::thread_pool>& pool,
                                                               RequestContext& ctx) {
    if (overrides_may_decide(*ctx.facts.match->site) || fastcgi_cache_applies(ctx)) return serve_php_decided(pool, ctx);
    return run_php_attempts(pool, ctx, FastcgiCacheState{}, ctx.facts.working_path, std::nullopt);
}

}  // namespace

DispatchFn make_php_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool) {
    return [pool = std::move(pool)](RequestContext& ctx) { return serve_php(pool, ctx); };
}

boost::asio::awaitable<core::Result<core::Response>> hand_off_to_php(
    RequestContext& ctx, router::MatchResult php, std::string script_path, std::string previous_path,
    const std::shared_ptr<boost::asio::thread_pool>& pool) {
    ctx.facts.match = std::move(php);
    FastcgiCacheState cache_state;
    cache_state.rewritten_path = previous_path;
    if (fastcgi_cache_applies(ctx))
        if (auto cached = co_await fastcgi_cache_lookup(ctx, pool, cache_state)) co_return std::move(*cached);
    co_return co_await run_php_attempts(pool, ctx, std::move(cache_state), std::move(script_path),
                                        std::move(previous_path));
}

boost::asio::awaitable<std::optional<core::Result<core::Response>>> hand_found_script_to_php(
    RequestContext& ctx, std::shared_ptr<const router::Site> site, router::StaticResponse::Php script,
    const std::shared_ptr<boost::asio::thread_pool>& pool) {
    using Out = std::optional<core::Result<core::Response>>;
    std::shared_ptr<const router::Route> route = find_route_in_site(site, script.script_uri);
    if (!route || !route->backend.is<router::RouteBackend::Php>()) co_return Out{};
    if (auto decided = co_await guard_script_by_overrides(pool, ctx, *site, script.script_uri)) co_return decided;
    // A candidate that names no query (an index file, "$uri") keeps the request's own: the
    // script answers /?p=7 as it would /index.php?p=7.
    std::optional<std::string> query = std::move(script.query);
    if (!query)
        if (const std::optional<std::string_view> own = split_target(ctx.req.target).query) query = std::string(*own);
    std::string uri = core::encode_uri_path(script.script_uri);
    if (query && !query->empty()) uri.append("?").append(*query);
    if (!boost::urls::parse_origin_form(uri))
        co_return Out{core::KirvoError::invalid_uri(fmt::format("invalid script URI {}", uri))};
    std::string previous_path = ctx.facts.working_path;
    // Built before the PHP road takes the request apart.
    ctx.settle_for_back_end();
    ctx.req.target = std::move(uri);
    // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
    router::MatchResult php{std::move(site), std::move(route)};
    core::Result<core::Response> handed =
        co_await hand_off_to_php(ctx, std::move(php), std::move(script.script_uri), std::move(previous_path), pool);
    co_return Out{std::move(handed)};
}

}  // namespace kirvo::pipeline
