#include "core/text.hpp"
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
    router::log_site_access(site.name, ctx.facts.scheme, ctx.facts.routing_path, 204, ctx.facts.client_ip,
                            ctx.facts.request_id);
    ctx.connection_slots.release();
    return r;
}

// The request takes the rewritten path: its URI (keeping its query and, for an absolute
// target, its scheme and authority), the routing path, the URI text and the variables. False
// when the new path and query do not make a valid URI.
bool adopt_rewritten_path(RequestContext& ctx, const std::string& path) {
    const TargetParts target = split_target(ctx.req.target);
    const std::string_view current = target.has_path_and_query ? target.path : std::string_view(ctx.facts.routing_path);
    if (path != current) {
        std::string pq = path;
        if (target.query) {
            pq += '?';
            pq += *target.query;
        }
        if (rebuilt_target_fault(pq) != nullptr) return false;
        ctx.req.target = std::string(target.prefix) + pq;
    }
    const TargetParts now = split_target(ctx.req.target);
    if (now.has_path_and_query) {
        ctx.facts.request_uri = path_and_query(now);
        ctx.facts.routing_path = now.path.empty() ? "/" : std::string(now.path);
    } else {
        ctx.facts.routing_path = path;
        ctx.facts.request_uri = path;
    }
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

        const TargetParts target = split_target(ctx.req.target);
        const std::string start = target.has_path_and_query
                                      ? (target.path.empty() ? std::string("/") : std::string(target.path))
                                      : ctx.facts.routing_path;
        RewritePass pass = run_rewrite_rules(route->rewrite, start, ctx.vars);
        if (pass.redirect_status) {
            // The query of the request is not carried over.
            core::Response r = bare(*pass.redirect_status);
            if (core::is_valid_built_header_value(pass.path)) r.headers.set("location", pass.path);
            return answer(rule_answer(ctx, *route, std::move(r)));
        }
        if (!pass.rewritten) break;
        if (!adopt_rewritten_path(ctx, pass.path))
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
