/*
 * Applies the limits of a site and of its matched location, each step giving an error, an answer
 * that ends the request, or leave to go on. `take_connection_slots` counts the request against the
 * site and its client; after it, `request_limits_may_wait` tells the caller whether it needs
 * `run_request_limits`, a coroutine that may sleep in `limit_req` zones, or whether
 * `run_request_limits_now` will do. Both finish with `limit_conn` and then the site's token
 * bucket. The counts live in the shared state, while the slots taken are kept in the request
 * context.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/stages.hpp"

namespace kirvo::pipeline {

namespace {

// A zone key renders from the request variables; a key that renders to nothing but blanks
// leaves the request out of that zone.
std::optional<std::string> zone_key(const std::string& tmpl, const router::VarMap& vars) {
    std::string key = router::render_vars(tmpl, vars);
    // Only the test trims: the key returned keeps its blanks, so `a` and ` a` are counted apart.
    if (core::trim_unicode(key).empty()) return std::nullopt;
    return key;
}

// The entries of the site, then those of the location (none without one).
template <class Entry, class Fn>
void for_each_entry(const std::vector<Entry>& site, const std::vector<Entry>* route, Fn&& fn) {
    // Entries are not merged: a zone named by both the site and the location comes up twice for
    // one request and is charged each time.
    for (const Entry& e : site) fn(e);
    if (route)
        for (const Entry& e : *route) fn(e);
}

// Both members are copies, so the loop that sleeps between zones holds no reference into the zone
// table or the configuration.
struct ResolvedLimitReq {
    config::LimitReqConfig entry;
    config::LimitReqZoneConfig zone;
};

// The `limit_req` zones in order; a delay is slept before the next zone is looked at.
boost::asio::awaitable<StageResult> apply_limit_req(RequestContext& ctx, const router::Site& site,
                                                    const router::Route* route) {
    std::vector<ResolvedLimitReq> resolved;
    const LimitReqZones& zones = *ctx.state.limit_req_zones;
    for_each_entry(site.limit_req, route ? &route->limit_req : nullptr, [&](const config::LimitReqConfig& e) {
        auto it = zones.find(e.zone);
        if (it == zones.end()) {
            logging::warn("kirvo", "limit_req zone not found", {{"zone", e.zone}, {"site", site.name}});
            return;
        }
        resolved.push_back({e, it->second});
    });
    for (const ResolvedLimitReq& r : resolved) {
        const std::optional<std::string> key = zone_key(r.zone.key, ctx.vars);
        // A zero rate is skipped, since the wait is a division by the rate.
        if (!key || r.zone.rate == 0) continue;
        // With rate 10 and burst 5, an excess of 3 gives a wait of (3 - 1) / 10 = 0.2 s, and an
        // excess above 6 is refused.
        const limits::LimitReqVerdict verdict =
            ctx.state.rate_limiter.limit_req(r.zone.zone, *key, r.zone.rate, r.entry.burst);
        if (verdict.refused) co_return answer(ctx.refuse(429, "rate limited"));
        // `nodelay` drops the wait alone; the excess has been counted and the refusal above still
        // holds.
        if (verdict.delay > std::chrono::nanoseconds::zero() && !r.entry.nodelay) {
            // A request abandoned while it waits gives everything back with its frame.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, verdict.delay);
            auto [ec] = co_await timer.async_wait(core::use_nothrow);
            if (ec) co_return core::KirvoError::io(core::IoError::custom(ECANCELED, "request cancelled"));
        }
    }
    co_return go_on();
}

// The `limit_conn` zones in order: each takes a slot held until the request ends.
StageResult apply_limit_conn(RequestContext& ctx, const router::Site& site, const router::Route* route) {
    const LimitConnZones& zones = *ctx.state.limit_conn_zones;
    bool refused = false;
    for_each_entry(site.limit_conn, route ? &route->limit_conn : nullptr, [&](const config::LimitConnConfig& e) {
        // The walk cannot be broken off from here, so entries after a refusal are passed over and
        // take no slot.
        if (refused) return;
        auto it = zones.find(e.zone);
        if (it == zones.end()) {
            logging::warn("kirvo", "limit_conn zone not found", {{"zone", e.zone}, {"site", site.name}});
            return;
        }
        const std::optional<std::string> key = zone_key(it->second.key, ctx.vars);
        if (!key) return;
        if (!ctx.zone_slots.enter(ctx.state.limit_conn_counts, it->second.zone, *key, e.limit)) refused = true;
    });
    // The slots of earlier entries go back with the request's zone guard.
    if (refused) return answer(ctx.refuse(503, "connection limit reached"));
    return go_on();
}

}  // namespace

StageResult take_connection_slots(RequestContext& ctx) {
    const router::Site& site = *ctx.site();
    if (site.connection_limit) {
        if (!ctx.state.connection_limiter.enter(site.name, *site.connection_limit)) {
            logging::log_alert(fmt::format("site connection limit reached for {}", site.name));
            return answer(ctx.site_error_page(503, "connection limit reached"));
        }
        // Handed over before the client limit is tried, so a refusal there returns with the site's
        // slot already in the request's keeping.
        ctx.connection_slots.hold_site(ctx.state.connection_limiter, site.name);
    }
    if (ctx.facts.client_ip && site.client_connection_limit) {
        const std::string& client = *ctx.facts.client_ip;
        if (!ctx.state.client_connection_limiter.enter(site.name, client, *site.client_connection_limit)) {
            logging::log_alert(fmt::format("client connection limit triggered for site={} ip={}", site.name, client));
            return answer(ctx.refuse(503, "too many connections from this client"));
        }
        ctx.connection_slots.hold_client(ctx.state.client_connection_limiter, site.name, client);
    }
    return go_on();
}

namespace {

// The zones without a delay: `limit_conn`, then the site rate limit.
StageResult apply_limits_after_delays(RequestContext& ctx, const router::Site& site, const router::Route* route) {
    if (!site.limit_conn.empty() || (route && !route->limit_conn.empty())) {
        StageResult r = apply_limit_conn(ctx, site, route);
        // An error or an answer stops here; an ok result with an empty value is the sign to go on.
        if (!r.ok() || r.value()) return r;
    }
    if (site.rate_limit) {
        // Requests without a client address share one bucket of the site. With rate 5 and burst 10
        // a new bucket lets 15 requests through at once, then 5 a second.
        const std::string_view client = ctx.facts.client_ip ? std::string_view(*ctx.facts.client_ip) : "";
        if (!ctx.state.rate_limiter.check(site.name, client, site.rate_limit->rate, site.rate_limit->burst)) {
            logging::log_alert(fmt::format("rate limit triggered for site {} client {}", site.name, client));
            return answer(ctx.refuse(429, "rate limited"));
        }
    }
    return go_on();
}

const router::Route* matched_route(const RequestContext& ctx) noexcept {
    return ctx.facts.match ? ctx.facts.match->route.get() : nullptr;
}

}  // namespace

// True means that a `limit_req` zone is configured, not that this request will be delayed.
bool request_limits_may_wait(const RequestContext& ctx) noexcept {
    const router::Site& site = *ctx.site();
    const router::Route* route = matched_route(ctx);
    return !site.limit_req.empty() || (route && !route->limit_req.empty());
}

// Leaves `limit_req` out, so it suits only a request for which `request_limits_may_wait` is false.
StageResult run_request_limits_now(RequestContext& ctx) {
    // Without a location (a request no location matched) only the site's own entries apply.
    ctx.build_vars();
    return apply_limits_after_delays(ctx, *ctx.site(), matched_route(ctx));
}

boost::asio::awaitable<StageResult> run_request_limits(RequestContext& ctx) {
    const router::Site& site = *ctx.site();
    const router::Route* route = matched_route(ctx);
    // Zone keys render from these variables, so they are built before either kind of zone is
    // looked at.
    ctx.build_vars();

    if (!site.limit_req.empty() || (route && !route->limit_req.empty())) {
        StageResult r = co_await apply_limit_req(ctx, site, route);
        if (!r.ok() || r.value()) co_return r;
    }
    co_return apply_limits_after_delays(ctx, site, route);
}

}  // namespace kirvo::pipeline
