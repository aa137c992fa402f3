// The gRPC road: one backend, one call over HTTP/2, the body streamed both ways.

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/backend_attempts.hpp"
#include "pipeline/body_watch.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/proxy_dispatch.hpp"
#include "pipeline/request_context.hpp"
#include "proxy/forward_rules.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

asio::awaitable<core::Result<core::Response>> serve_grpc_route(RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const auto* backend = route.backend.get_if<router::RouteBackend::Grpc>();
    if (backend == nullptr || !ctx.state.proxy_clients) co_return dispatch_not_available("grpc");
    const router::UpstreamPool& pool = backend->pool;

    // 1. The backend: the first of the balancing order.
    std::optional<std::string> hash_key;
    if (route.hash_key) hash_key = router::render_vars(*route.hash_key, ctx.vars);
    const std::string uri = path_and_query(split_target(ctx.req.target));
    const std::optional<std::string> url =
        pool.select_backend(ctx.facts.client_ip ? std::optional<std::string_view>(*ctx.facts.client_ip) : std::nullopt,
                            hash_key ? std::optional<std::string_view>(*hash_key) : std::nullopt, uri);
    if (!url) co_return dispatch_not_available("grpc");

    // 2. The body streams as it arrives, counted against the limit on its way: a call whose
    //    client waits for replies before it ends its body could never be read in full first.
    std::optional<BodyFailure> body_failure;
    if (ctx.req.body) {
        auto [watched, failure] = watch_body_failure(std::move(ctx.req.body));
        ctx.req.body = std::move(watched);
        body_failure = std::move(failure);
    }

    // 3-4. The call, counted on the backend; the variables name the whole backend URL.
    core::Request request;
    request.method = ctx.req.method;
    request.target = ctx.req.target;
    request.version = ctx.req.version;
    request.headers = ctx.req.headers;
    request.authority = ctx.req.authority;
    request.body = std::move(ctx.req.body);
    std::string base = router::split_backend_base_and_path(*url).first;
    router::ForwardRequest in =
        forward_inputs(ctx, std::move(base), *url, std::move(request), core::HttpVersion::Http2);
    router::ProxyClient client = proxy::proxy_client_for_route(*ctx.state.proxy_clients, route.proxy_ssl_verify,
                                                               route.proxy_ssl_protocols,
                                                               route.reuse_upstream_connections);
    core::Result<core::Response> result =
        co_await with_active(pool, *url, route.upstream_connection_limit, grpc_attempt(client, std::move(in)));

    // 5. A failed call.
    if (!result.ok()) {
        // The client's own body ended the call: no fault of the backend's.
        if (body_failure && body_failure->failed()) co_return *body_failure->error();
        // Nor is a call cut short because the client hung up while it waited.
        if (co_await core::request_abandoned()) co_return std::move(result).error();
        const core::KirvoError& error = result.error();
        if (error.is(core::KirvoError::Kind::OverCapacity)) {
            logging::log_alert(fmt::format("{} for site {}", error.text(), site.name));
            ctx.final_answer = true;
            co_return ctx.refuse(503, "upstream saturated");
        }
        mark_after_error(pool, *url, site, error, GRPC_FAILURE_EVENTS);
        co_return upstream_failure_answer(ctx, error);
    }

    // 6. The backend's answer, passed on whatever its status.
    core::Response response = std::move(result).value();
    mark_after_response(pool, *url, site, response.status, GRPC_FAILURE_EVENTS);
    limit_body_reads(response, route.proxy_read_timeout);
    router::apply_site_headers_with_route(site, route.add_header, route.cors, ctx.facts.headers, response.headers,
                                          false, response.status);
    co_return response;
}

}  // namespace

DispatchFn make_grpc_dispatcher() {
    return [](RequestContext& ctx) { return serve_grpc_route(ctx); };
}

}  // namespace kirvo::pipeline
