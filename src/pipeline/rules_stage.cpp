#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/rewrite_rules.hpp"
#include "pipeline/route_paths.hpp"
#include "pipeline/stages.hpp"
#include "router/header_policy.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

namespace {

// Internal re-routes one request may take; the next one asked for is refused.
constexpr std::uint8_t MAX_REROUTES = 10;

// An answer of the rules: the site's and the location's headers, the common headers, and the
// connection slots given back. No access line.
core::Response rule_answer(RequestContext& ctx, const router::Route& route, core::Response r) {
    router::apply_site_headers_with_route(*ctx.facts.match->site, route.add_header, route.cors, ctx.facts.headers,
                                          r.headers, false, r.status);
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    ctx.connection_slots.release();
    return r;
}

core::Response bare(std::uint16_t status, std::string body = {}) {
    core::Response r;
    r.status = status;
    if (!body.empty()) r.body = core::Body(std::move(body));
    return r;
}

// Every OPTIONS request to a location whose CORS policy answers preflights automatically, with
// or without Origin: the decision reads no request header.
std::optional<core::Response> preflight_answer(RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const std::optional<config::CorsConfig>& policy = route.cors ? route.cors : site.cors;
    if (ctx.req.method != "OPTIONS" || !policy || !policy->enabled || !policy->auto_options) return std::nullopt;
    core::Response r = bare(204);
    router::apply_site_headers_with_route(site, route.add_header, route.cors, ctx.facts.headers, r.headers, true, 204);
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    router::log_site_access(site.name, ctx.facts.scheme, ctx.facts.access_path(), 204, ctx.facts.client_ip,
                            ctx.facts.request_id);
    ctx.connection_slots.release();
    return r;
}

// The request takes the rewritten path: the path settles again like a client's (dot segments
// resolved, "/" runs merged, control bytes refused; it is decoded already), and the target
// forwarded to back ends carries it encoded, keeping the query (and for an absolute target its
// scheme and authority). A query the rule gave goes before the request's, joined by "&"; a
// rule whose replacement ends in "?" gives an empty one, which drops the request's. False when
// the result makes no valid path.
bool adopt_rewritten_path(RequestContext& ctx, std::string_view rewritten, const std::optional<std::string>& query) {
    RequestPath settled = normalize_decoded_path(rewritten);
    if (settled.fault != nullptr) return false;
    const TargetParts target = split_target(ctx.req.target);
    std::string pq = core::encode_uri_path(settled.path);
    if (query && !query->empty()) {
        pq += '?';
        pq += target_safe_query(*query);
        if (target.query && !target.query->empty()) {
            pq += '&';
            pq += *target.query;
        }
    } else if (!query && target.query) {
        pq += '?';
        pq += *target.query;
    }
    if (rebuilt_target_fault(pq) != nullptr) return false;
    ctx.req.target = std::string(target.prefix) + pq;
    ctx.facts.request_uri = path_and_query(split_target(ctx.req.target));
    ctx.facts.working_path = std::move(settled.path);
    ctx.facts.routing_path = ctx.facts.working_path;
    ctx.build_vars();
    return true;
}

}  // namespace

StageResult run_rules(RequestContext& ctx) {
    if (auto r = preflight_answer(ctx)) return answer(std::move(*r));

    // A re-route changes the location only: the site, its policy, the limits applied and the
    // slots taken stay as they are.
    const std::shared_ptr<const router::Site> site = ctx.facts.match->site;
    for (std::uint8_t reroutes = 0;;) {
        const std::shared_ptr<const router::Route> route = ctx.facts.match->route;
        if (route->returns.empty() && route->rewrite.empty()) break;

        if (auto ret = evaluate_return_rules(route->returns, ctx.vars)) {
            core::Response r = bare(ret->status, std::move(ret->body));
            if (ret->location) r.headers.set("location", std::move(*ret->location));
            return answer(rule_answer(ctx, *route, std::move(r)));
        }

        RewritePass pass = run_rewrite_rules(route->rewrite, ctx.facts.working_path, ctx.vars);
        if (pass.redirect_status) {
            // The query of the request is not carried over; the rule's own is.
            std::string location = pass.path;
            if (pass.query) location.append("?").append(*pass.query);
            core::Response r = bare(*pass.redirect_status);
            if (core::is_valid_built_header_value(location)) r.headers.set("location", std::move(location));
            return answer(rule_answer(ctx, *route, std::move(r)));
        }
        if (!pass.rewritten) break;
        if (!adopt_rewritten_path(ctx, pass.path, pass.query))
            return answer(rule_answer(ctx, *route, bare(400, "invalid rewritten URI")));
        if (!pass.reroute) break;

        if (reroutes == MAX_REROUTES) return answer(ctx.refuse(500, "rewrite loop detected"));
        std::shared_ptr<const router::Route> next = find_route_in_site(site, ctx.facts.routing_path);
        if (!next) return answer(ctx.refuse(404, "rewritten location not found"));
        ctx.facts.match->route = std::move(next);
        ++reroutes;
    }
    return go_on();
}

}  // namespace kirvo::pipeline
