#include "pipeline/proxy_cache.hpp"

#include "cache/proxy_policy.hpp"
#include "core/async.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/cache_fill.hpp"
#include "pipeline/header_pairs.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "proxy/forward_rules.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "kirvo::router";

// An answer built from a cache entry: redirects rewritten, the location's browser-cache headers
// when asked, the site headers and the common headers; the access line is written and the
// connection slots are given back. It does not take the response-finishing road.
core::Response cache_answer(RequestContext& ctx, const cache::CachedResponse& entry, bool cache_headers) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    core::Response r = cache::response_from_cache(entry);
    if (route.proxy_redirect) router::apply_proxy_redirect(r.headers, *route.proxy_redirect);
    if (cache_headers) router::apply_cache_headers(route, r.headers);
    router::apply_site_headers_with_route(site, route.add_header, route.cors, ctx.facts.headers, r.headers, false,
                                          r.status);
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    router::log_site_access(site.name, ctx.facts.scheme, ctx.facts.access_path(), r.status, ctx.facts.client_ip,
                            ctx.facts.request_id);
    ctx.connection_slots.release();
    ctx.final_answer = true;
    return r;
}

bool held_entry_stands_in(const ProxyCacheState& state, std::uint16_t status,
                          const std::optional<core::KirvoError>& error, const config::CacheConfig& config) {
    return state.held && cache::proxy_use_stale(config.proxy_cache_use_stale, status, error) &&
           cache::stale_entry_valid(*state.held);
}

bool body_at_end(const core::Body& body) {
    if (body.is_empty()) return true;
    if (const auto* s = body.stream()) return *s == nullptr || (*s)->size_hint() == std::uint64_t{0};
    return body.known_length() == std::uint64_t{0};
}

// Step of the store: the size check, then the fill. The body streams on to the client and into
// the entry's temporary file; the entry is stored when the body has ended cleanly within the
// limit (the 64 MiB cap when the location sets none), and the fill lock is held until then.
asio::awaitable<core::Response> fill_entry(RequestContext& ctx, asio::thread_pool& blocking, ProxyCacheState& state,
                                           core::Response response) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const std::optional<std::uint64_t> limit = cache::proxy_cache_size_limit(route.buffers);
    const std::optional<std::uint64_t> length = answer_length(response.headers);
    if (limit && ((length && *length > *limit) || (!length && !body_at_end(response.body)))) co_return response;
    const std::uint64_t cap = limit.value_or(cache::UNLIMITED_COLLECT_MAX);
    // Too large to keep: it goes on untouched.
    if (length && *length > cap) co_return response;

    const cache::CacheLifetimes life = cache::proxy_cache_lifetimes(*route.proxy_cache_config);
    std::shared_ptr<cache::EntryFill> fill = ctx.state.cache->open_fill(
        site.name, state.key, cache::FillHead{200, collect_header_pairs(response.headers), life.ttl, life.stale});
    fill->hold_lock(std::move(state.lock));
    // The client still gets the answer; only the cache missed out.
    fill->on_settled([site_name = site.name](const core::Status& stored) {
        if (!stored.ok())
            logging::warn(LOG_TARGET, "cache store failed", {{"site", site_name}, {"error", stored.error().display()}});
    });
    co_return co_await fill_cache_entry(std::move(response), std::move(fill), cap, blocking);
}

}  // namespace

asio::awaitable<std::optional<core::Response>> proxy_cache_lookup(RequestContext& ctx, asio::thread_pool& blocking,
                                                                  bool upgrade, ProxyCacheState& state) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    if (!route.proxy_cache_config || !ctx.state.cache) co_return std::nullopt;
    const config::CacheConfig& config = *route.proxy_cache_config;
    const bool buffering = !route.buffers || route.buffers->proxy_buffering.value_or(true);
    state.enabled = !upgrade && buffering && config.proxy_cache;
    if (!state.enabled) co_return std::nullopt;
    const bool bypass = cache::proxy_cache_bypassed(config.proxy_cache_bypass, ctx.facts.routing_path);
    state.key =
        cache::CacheStore::request_key(ctx.facts.scheme, ctx.facts.host, ctx.facts.request_uri, ctx.req.headers);
    state.cacheable = cache::proxy_cacheable_request(ctx.req.method, ctx.req.headers);
    state.revalidate = config.proxy_cache_revalidate.value_or(true);

    // Only a request that may fill the entry waits for another one's fill.
    if (config.proxy_cache_lock && state.cacheable && ctx.req.method == "GET")
        state.lock = co_await ctx.state.cache->acquire_lock(site.name + "|" + state.key);

    if (!state.cacheable || bypass) co_return std::nullopt;
    bool cold = false;
    std::optional<cache::CachedResponse> entry = ctx.state.cache->lookup_now(site.name, state.key, cold);
    if (cold) entry = co_await ctx.state.cache->lookup_cold(blocking, site.name, state.key);
    if (!entry) co_return std::nullopt;
    if (!entry->expired) co_return cache_answer(ctx, *entry, false);
    state.held = std::move(entry);
    co_return std::nullopt;
}

std::optional<router::Revalidation> proxy_cache_revalidation(const ProxyCacheState& state) {
    if (!state.revalidate || !state.held) return std::nullopt;
    return router::Revalidation{state.held->metadata.etag, state.held->metadata.last_modified};
}

std::optional<core::Response> proxy_cache_stale_on_error(RequestContext& ctx, const ProxyCacheState& state,
                                                         const std::optional<core::KirvoError>& error) {
    const router::Route& route = *ctx.facts.match->route;
    if (!route.proxy_cache_config || !held_entry_stands_in(state, 0, error, *route.proxy_cache_config))
        return std::nullopt;
    return cache_answer(ctx, *state.held, true);
}

asio::awaitable<core::Result<core::Response>> proxy_cache_after_response(RequestContext& ctx,
                                                                         asio::thread_pool& blocking,
                                                                         ProxyCacheState& state,
                                                                         core::Response response) {
    const router::Route& route = *ctx.facts.match->route;
    if (!route.proxy_cache_config) co_return response;
    const config::CacheConfig& config = *route.proxy_cache_config;
    if (held_entry_stands_in(state, response.status, std::nullopt, config) || (response.status == 304 && state.held))
        co_return cache_answer(ctx, *state.held, true);
    // A HEAD answer has no body: stored, it would empty the entry that later GETs read.
    if (state.enabled && state.cacheable && ctx.req.method == "GET" && response.status == 200 &&
        cache::proxy_cacheable_response(response.headers))
        co_return co_await fill_entry(ctx, blocking, state, std::move(response));
    co_return response;
}

}  // namespace kirvo::pipeline
