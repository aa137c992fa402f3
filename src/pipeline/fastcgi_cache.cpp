/*
 * Answers requests from cached application responses, stores new ones and refreshes expired
 * entries in the background. One `FastcgiCacheState` follows a request: `fastcgi_cache_lookup`
 * puts the config, key, conditions, lock and any expired entry into it, so it must run before the
 * functions that read them. When the look-up gives no answer, an application response is judged by
 * `fastcgi_cache_after_response` and a failure by `fastcgi_cache_stale_on_error`; both can fall
 * back on the expired entry. A refresh works from its own `FastcgiRefresh`, as it runs apart from
 * the request.
 */
#include "pipeline/fastcgi_cache.hpp"

#include <boost/asio/this_coro.hpp>

#include "cache/proxy_policy.hpp"
#include "logging/log.hpp"
#include "logging/task.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/cache_fill.hpp"
#include "pipeline/header_pairs.hpp"
#include "pipeline/php_route.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/x_accel.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view FASTCGI_CACHE_TARGET = "kirvo::pipeline";

// An entry as the location serves it: its browser-cache headers and the site headers added.
core::Response fastcgi_entry_answer(const RequestContext& ctx, const cache::CachedResponse& entry) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    core::Response r = cache::response_from_cache(entry);
    router::apply_cache_headers(route, r.headers);
    router::apply_site_headers_with_route(site, route.add_header, route.cors, ctx.facts.headers, r.headers, false,
                                          r.status);
    return r;
}

// A held entry standing in for the application: complete as it is, the slots given back.
core::Response fastcgi_stale_answer(RequestContext& ctx, const cache::CachedResponse& entry) {
    core::Response r = fastcgi_entry_answer(ctx, entry);
    ctx.connection_slots.release();
    // The cache and site headers were added above, so the answer can skip the response-finishing
    // road.
    ctx.final_answer = true;
    return r;
}

std::set<std::string> fastcgi_ignore_set(const router::Route& route, const config::FastcgiCacheConfig& config) {
    // A header named by either the location or its cache settings is ignored. Lowercase names let
    // the two sets merge without doubles.
    std::set<std::string> out = lowercase_header_set(route.fastcgi_ignore_headers);
    out.merge(lowercase_header_set(config.fastcgi_ignore_headers));
    return out;
}

// The lifetime an application answer may be kept for, or nothing when it may not be kept.
std::optional<std::uint64_t> fastcgi_keepable(const router::Route& route, const config::FastcgiCacheConfig& config,
                                              const core::Response& response) {
    // Only 2xx answers are kept: a 301 or 404 is turned down here even if `fastcgi_cache_valid`
    // lists a lifetime for it.
    if (response.status < 200 || response.status > 299) return std::nullopt;
    const std::optional<std::uint64_t> ttl = php_fpm::fastcgi_cache_ttl(config.fastcgi_cache_valid, response.status);
    if (!ttl) return std::nullopt;
    if (!php_fpm::fastcgi_cacheable(response.headers, fastcgi_ignore_set(route, config))) return std::nullopt;
    return ttl;
}

// A fill of the entry for an application answer that may be kept for `ttl` seconds.
std::shared_ptr<cache::EntryFill> open_fill(const cache::CacheStore& store, const std::string& site,
                                            const std::string& key, const config::FastcgiCacheConfig& config,
                                            const core::Response& response, std::uint64_t ttl) {
    // Status and headers are read here, so this must run before the response is moved on, and
    // header changes made later do not reach the entry.
    return store.open_fill(site, key,
                           cache::FillHead{response.status, collect_header_pairs(response.headers), ttl,
                                           php_fpm::fastcgi_stale_allowance(config, ttl)});
}

// Gathers what a refresh needs from the request. `state.key` and `state.config` are dereferenced
// unchecked, so the look-up must have set both.
FastcgiRefresh refresh_of(const RequestContext& ctx, const std::shared_ptr<asio::thread_pool>& blocking,
                          const FastcgiCacheState& state) {
    FastcgiRefresh f;
    f.blocking = blocking;
    f.cache = ctx.state.cache;
    f.uses = ctx.state.fastcgi_cache_uses;
    f.site = ctx.facts.match->site;
    f.route = ctx.facts.match->route;
    f.method = ctx.req.method;
    f.uri = ctx.req.target;
    f.version = ctx.req.version;
    f.headers = ctx.req.headers;
    f.rewritten_path = state.rewritten_path;
    f.host = ctx.facts.host;
    f.is_tls = ctx.conn.tls;
    f.pages = ctx.facts.pages;
    f.request_id = ctx.facts.request_id;
    f.request_headers = ctx.facts.headers;
    f.timeouts = ctx.timeouts;
    f.cache_key = *state.key;
    f.cache_config = *state.config;
    f.client_addr = ctx.facts.client_ip;
    f.client_port = ctx.facts.remote_port;
    f.local_addr = ctx.facts.server_addr;
    f.server_port = ctx.facts.server_port;
    return f;
}

}  // namespace

bool fastcgi_cache_applies(const RequestContext& ctx) noexcept {
    const router::Route& route = *ctx.facts.match->route;
    return route.fastcgi_cache_config && route.fastcgi_cache_config->fastcgi_cache && ctx.state.cache;
}

asio::awaitable<std::optional<core::Response>> fastcgi_cache_lookup(RequestContext& ctx,
                                                                    const std::shared_ptr<asio::thread_pool>& blocking,
                                                                    FastcgiCacheState& state) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    if (!fastcgi_cache_applies(ctx)) co_return std::nullopt;
    const config::FastcgiCacheConfig& config = *route.fastcgi_cache_config;
    // A set config tells the later steps that the cache takes part; while it is null they leave
    // the answer alone. It points into the route, so it is valid only as long as the route is.
    state.config = &config;
    state.method_cacheable = php_fpm::fastcgi_cache_method_listed(config.fastcgi_cache_methods, ctx.req.method);
    // The two conditions are independent: a bypass skips reading the cache but still lets the new
    // answer be stored, while `no_store` allows reading and prevents storing.
    state.bypass = php_fpm::fastcgi_cache_condition(config.fastcgi_cache_bypass, ctx.vars);
    state.no_store = php_fpm::fastcgi_cache_condition(config.fastcgi_no_cache, ctx.vars);
    // The key stays unset on this path, and `fastcgi_cache_after_response` stops at the same flag
    // before it needs one.
    if (!state.method_cacheable) co_return std::nullopt;
    state.key = php_fpm::fastcgi_cache_key(config, ctx.vars, ctx.facts.scheme, ctx.facts.host, ctx.facts.request_uri,
                                           ctx.req.headers);

    // Taken before the look-up, so that a request that had to wait for the lock sees an entry
    // stored in the meantime and need not run the application.
    if (config.fastcgi_cache_lock && !state.bypass)
        state.lock = co_await ctx.state.cache->acquire_lock(site.name + "|" + *state.key);
    // The key is already set, which lets the application's answer replace the entry that was
    // passed over.
    if (state.bypass) co_return std::nullopt;

    bool cold = false;
    std::optional<cache::CachedResponse> entry = ctx.state.cache->lookup_now(site.name, *state.key, cold);
    // `lookup_now` sets `cold` when it could not settle the matter at once; the look-up then goes
    // through the blocking pool.
    if (cold) entry = co_await ctx.state.cache->lookup_cold(*blocking, site.name, *state.key);
    if (!entry) co_return std::nullopt;
    // A fresh entry goes on like an application answer.
    if (!entry->expired) co_return fastcgi_entry_answer(ctx, *entry);
    // An expired entry is kept in the state whatever happens next, because the steps after the
    // application may still serve it in place of an error.
    state.held = std::move(entry);

    // All three must hold to answer with the expired entry right away: background updates on,
    // stale use allowed while updating, and the entry still within its stale time. Otherwise this
    // request runs the application itself.
    if (!config.fastcgi_cache_background_update || !php_fpm::fastcgi_use_stale_updating(config.fastcgi_cache_use_stale) ||
        !cache::stale_entry_valid(*state.held))
        co_return std::nullopt;
    // A request that must not be stored (a logged-in page, say) starts no refresh: the refresh
    // would store what the application answered it for everyone. A HEAD answer is never
    // stored, so a refresh for one would only cost the application a run.
    if (!state.no_store && ctx.req.method != "HEAD") {
        // No mark means that a refresh of this entry is already under way, and the request simply
        // gets the stale answer below.
        if (auto mark = ctx.state.fastcgi_refreshes->try_mark(site.name + "|" + *state.key)) {
            // A refresh on another thread may have stored its answer and let go of its mark
            // between the look-up above and this mark: that answer is served, and no second
            // refresh runs the application again.
            bool cold_again = false;
            // A cold result is not followed up here: it leaves `again` empty and the refresh goes
            // ahead.
            std::optional<cache::CachedResponse> again = ctx.state.cache->lookup_now(site.name, *state.key, cold_again);
            if (again && !again->expired) {
                state.held.reset();
                co_return fastcgi_entry_answer(ctx, *again);
            }
            // The mark moves into the task, so the entry stays marked after this request has been
            // answered.
            spawn_fastcgi_cache_refresh(co_await asio::this_coro::executor, refresh_of(ctx, blocking, state),
                                        std::move(*mark));
        }
    }
    co_return fastcgi_stale_answer(ctx, *state.held);
}

std::optional<core::Response> fastcgi_cache_stale_on_error(RequestContext& ctx, const FastcgiCacheState& state,
                                                           const core::KirvoError& error) {
    if (!state.config || !state.held) return std::nullopt;
    // There is no response to judge, so the status is passed as 0 and the error decides.
    if (!php_fpm::fastcgi_use_stale(state.config->fastcgi_cache_use_stale, 0, error) ||
        !cache::stale_entry_valid(*state.held))
        return std::nullopt;
    return fastcgi_stale_answer(ctx, *state.held);
}

asio::awaitable<core::Result<core::Response>> fastcgi_cache_after_response(RequestContext& ctx,
                                                                           asio::thread_pool& blocking,
                                                                           FastcgiCacheState& state,
                                                                           core::Response response) {
    if (!state.config) co_return response;
    const config::FastcgiCacheConfig& config = *state.config;
    if (state.held) {
        // The counterpart of the check for a failed run: here the status decides and no error is
        // passed. With a 503 listed in `fastcgi_cache_use_stale`, say, a 503 answer is replaced by
        // the held entry.
        const bool stale = php_fpm::fastcgi_use_stale(config.fastcgi_cache_use_stale, response.status, std::nullopt) &&
                           cache::stale_entry_valid(*state.held);
        // A 304 brings no body, so the held entry is sent for it, even when the stale settings
        // would not allow its use.
        if (stale || response.status == 304) co_return fastcgi_stale_answer(ctx, *state.held);
    }
    // A HEAD answer has no body: stored, it would empty the entry that later GETs read.
    if (!state.method_cacheable || state.no_store || ctx.req.method == "HEAD") co_return response;
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const std::optional<std::uint64_t> ttl = fastcgi_keepable(route, config, response);
    if (!ttl) co_return response;

    const std::uint64_t cap = php_fpm::fastcgi_store_limit(route.buffers);
    // Too large to keep: it goes on untouched.
    if (!state.key || answer_length(response.headers).value_or(0) > cap) co_return response;
    // Asked last, so that answers already ruled out by status, headers or size do not reach the
    // use count.
    if (!php_fpm::should_store_fastcgi_cache(*ctx.state.fastcgi_cache_uses, site.name, *state.key,
                                             config.fastcgi_cache_min_uses))
        co_return response;
    std::shared_ptr<cache::EntryFill> fill = open_fill(*ctx.state.cache, site.name, *state.key, config, response, *ttl);
    // The lock passes from the request's state to the fill, because a streamed body is still being
    // stored after this function has returned.
    fill->hold_lock(std::move(state.lock));
    // The client still gets the answer; only the cache missed out.
    fill->on_settled([site_name = site.name](const core::Status& stored) {
        if (!stored.ok())
            logging::warn(FASTCGI_CACHE_TARGET, "cache store failed",
                          {{"site", site_name}, {"error", stored.error().display()}});
    });
    co_return co_await fill_cache_entry(std::move(response), std::move(fill), cap, blocking);
}

// Runs the application once and stores its answer under the key of the request that started it. An
// answer that may not be kept is a success with nothing stored; only a failed run, body or store
// gives an error.
asio::awaitable<core::Status> refresh_fastcgi_cache(FastcgiRefresh f) {
    const router::Route& route = *f.route;
    FastcgiRequest request = build_fastcgi_request(f.method, f.uri, f.version, f.headers, nullptr, f.rewritten_path);
    // One backend only: no retry, no failure marking, no in-flight accounting.
    std::optional<std::string> backend;
    if (route.fastcgi_pool) {
        // The first candidate in the pool's order is taken. When the pool offers none, or the
        // route has no pool, `backend` stays empty and `handle_php_route` is called without one.
        std::vector<std::string> candidates = route.fastcgi_pool->ordered_candidates(std::nullopt, std::nullopt, f.uri);
        if (!candidates.empty()) backend = std::move(candidates.front());
    }
    // This context borrows from `f` through raw pointers. That holds because `f` is a by-value
    // parameter and lives in the coroutine's frame until the end.
    PhpRouteContext c;
    c.site = f.site.get();
    c.pages = f.pages.get();
    c.host = f.host;
    c.request_id = f.request_id;
    c.request_headers = &f.request_headers;
    c.body_timeout_secs = f.timeouts.body_timeout_secs;
    c.client_addr = f.client_addr;
    c.client_port = f.client_port;
    c.local_addr = f.local_addr;
    c.server_port = f.server_port;
    c.is_tls = f.is_tls;
    c.pool = f.blocking.get();
    core::Result<core::Response> result = co_await handle_php_route(std::move(request), route, c, std::move(backend));
    if (!result.ok()) co_return std::move(result).error();
    core::Response response = std::move(result).value();
    // The redirect is followed only for the client's own request; kept, it would reach clients.
    if (response.headers.contains("x-accel-redirect")) co_return core::Status{};
    // Applied before the lifetime is worked out and the fill is opened, so both see the headers as
    // this step leaves them.
    apply_x_accel_headers(response.headers);
    const std::optional<std::uint64_t> ttl = fastcgi_keepable(route, f.cache_config, response);
    if (!ttl) co_return core::Status{};

    const std::uint64_t cap = php_fpm::fastcgi_store_limit(route.buffers);
    if (answer_length(response.headers).value_or(0) > cap) co_return core::Status{};
    // The counter is the one that client requests use, so both follow the same
    // `fastcgi_cache_min_uses` threshold.
    if (!php_fpm::should_store_fastcgi_cache(*f.uses, f.site->name, f.cache_key, f.cache_config.fastcgi_cache_min_uses))
        co_return core::Status{};
    std::shared_ptr<cache::EntryFill> fill =
        open_fill(*f.cache, f.site->name, f.cache_key, f.cache_config, response, *ttl);
    // The time limit for a request body is used here for reading the application's response; 0
    // means no limit.
    co_return co_await fill_cache_entry_unattended(std::move(response), std::move(fill), cap,
                                                   f.timeouts.body_timeout_secs, *f.blocking);
}

namespace {

// Both parameters are taken by value, so the coroutine owns them. The mark has to last until the
// store has finished: released sooner, it would let another request start a second refresh of the
// same entry.
asio::awaitable<void> run_fastcgi_refresh(FastcgiRefresh refresh, php_fpm::FastcgiRefreshMark mark) {
    core::Status done = co_await refresh_fastcgi_cache(std::move(refresh));
    if (!done.ok())
        logging::warn("kirvo", "fastcgi background cache update failed", {{"error", done.error().display()}});
    // The mark goes with this frame, however the task ends.
    (void)mark;
}

}  // namespace

void spawn_fastcgi_cache_refresh(const asio::any_io_executor& ex, FastcgiRefresh refresh,
                                 php_fpm::FastcgiRefreshMark mark) {
    // Returns without waiting for the refresh. A failure reaches the log only, as no client is
    // waiting for the result.
    logging::spawn_logged(ex, run_fastcgi_refresh(std::move(refresh), std::move(mark)), "fastcgi cache refresh");
}

}  // namespace kirvo::pipeline
