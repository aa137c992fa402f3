/*
 * Answers a request that matched no location. Without a site it gets the default page; with one,
 * the site's policy and limits run first, and only then come the automatic CORS reply, the site's
 * override files and at last a 404. The steps share the request context, and each either returns
 * the response or falls through to the next.
 */
#include "logging/log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/stages.hpp"
#include "router/header_policy.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

namespace {

// The site's protection holds also where no location matched: its policy (shedding, access
// rules, basic authentication, HTTPS redirect) and its own limits, in the order of a matched
// request.
boost::asio::awaitable<StageResult> run_site_protection(RequestContext& ctx) {
    StageResult r = run_site_policy(ctx);
    if (!r.ok() || r.value()) co_return r;
    r = take_connection_slots(ctx);
    if (!r.ok() || r.value()) co_return r;
    // The plain call spares another coroutine when no `limit_req` zone is configured.
    if (request_limits_may_wait(ctx)) co_return co_await run_request_limits(ctx);
    co_return run_request_limits_now(ctx);
}

}  // namespace

boost::asio::awaitable<core::Result<core::Response>> answer_without_location(RequestContext& ctx) {
    RequestFacts& f = ctx.facts;
    if (f.debug_requests)
        logging::info("kirvo", "no route matched", {{"host", f.host}, {"path", f.routing_path}, {"host_known", f.host_known}});

    if (!f.pre_site) {
        core::Response r = pages::build_default_response(*f.pages);
        apply_response_headers(r, f.request_id, f.version);
        co_return r;
    }
    const router::Site& site = *f.pre_site;

    StageResult protection = co_await run_site_protection(ctx);
    if (!protection.ok()) co_return std::move(protection).error();
    // Comes before the CORS reply, so a preflight is refused or limited like other requests.
    if (protection.value()) co_return std::move(*protection.value());

    // Other OPTIONS requests go on to the override files or the 404.
    if (ctx.req.method == "OPTIONS" && site.cors && site.cors->enabled && site.cors->auto_options) {
        core::Response r;
        r.status = 204;
        router::apply_site_headers_with_route(site, {}, std::nullopt, f.headers, r.headers, true, 204);
        apply_response_headers(r, f.request_id, f.version);
        router::log_site_access(site.name, f.scheme, f.access_path(), 204, f.client_ip, f.request_id);
        co_return r;
    }

    if (site.htkirvo && site.root) {
        const Dispatchers* d = ctx.state.dispatchers.get();
        // Either may be missing: the dispatcher table itself or its override entry.
        if (d == nullptr || !d->overrides) co_return dispatch_not_available("htkirvo");
        ctx.settle_for_back_end();  // before the override road may hand the request on
        co_return co_await d->overrides(ctx);
    }
    co_return ctx.site_error_page(404, "route not found for host");
}

}  // namespace kirvo::pipeline
