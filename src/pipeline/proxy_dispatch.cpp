#include "pipeline/proxy_dispatch.hpp"

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/attempt_loop.hpp"
#include "pipeline/backend_attempts.hpp"
#include "pipeline/body_guards.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/body_watch.hpp"
#include "pipeline/forwarding.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/proxy_cache.hpp"
#include "pipeline/proxy_policy.hpp"
#include "pipeline/request_context.hpp"
#include "proxy/forward_rules.hpp"
#include "proxy/http1_client.hpp"
#include "router/cache_headers.hpp"
#include "router/header_policy.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

// What one proxied request settled before its first attempt.
struct ProxyRoad {
    RequestContext& ctx;
    const router::Site& site;
    const router::Route& route;
    const router::UpstreamPool& pool;
    router::ProxyClient client;
    std::vector<std::size_t> candidates;
    std::string_view uri;  // path and query after the prefix removal
    // The normalised path the location was chosen on; empty once the prefix came off `uri`.
    std::string_view normalised_path{};
    std::uint32_t tries = 1;
    core::HttpVersion version = core::HttpVersion::Http11;
    bool upgrade = false;
    bool may_replay = false;  // the method may be sent twice
    BodyMode body = BodyMode::None;
    bool client_request_sent = false;
    bool unasked_switch = false;  // a backend answered 101 to a request that asked for no upgrade
    std::optional<AbortHandle> abort{};
    std::optional<BodyFailure> body_failure{};
    std::optional<router::Revalidation> revalidate{};
};

// The request of one attempt: a fresh copy, or the client's own (once) when its body streams or
// it asks for an upgrade. The last attempt the request can make takes the client's headers
// instead of copying them: nothing reads them after the attempts.
core::Result<core::Request> attempt_request(ProxyRoad& road, std::string target, bool last) {
    core::Request& client = road.ctx.req;
    if (road.upgrade || road.body == BodyMode::Stream) {
        if (road.client_request_sent) return core::KirvoError::config("proxy request missing");
        road.client_request_sent = true;
        core::Request req;
        req.method = client.method;
        req.target = std::move(target);
        req.version = client.version;
        req.headers = std::move(client.headers);
        req.authority = client.authority;
        req.protocol = client.protocol;
        req.body = std::move(client.body);
        return req;
    }
    core::BodyStreamPtr body;
    if (road.body == BodyMode::Buffer && road.ctx.buffered_body) {
        auto replay = road.ctx.buffered_body->body();
        if (!replay.ok()) return std::move(replay).error();
        body = std::move(replay).value();
    }
    auto built = last ? router::build_proxy_request(client.method, target, client.version, std::move(client.headers),
                                                    std::move(body))
                      : router::build_proxy_request(client.method, target, client.version, client.headers,
                                                    std::move(body));
    if (!built.ok()) return built;
    built->authority = client.authority;
    return built;
}

// Attempt `n` up to its send: the inputs of the request for its backend, or the error that
// abandons the attempt (and the request) before it.
core::Result<router::ForwardRequest> attempt_inputs(ProxyRoad& road, std::size_t n, const std::string& url) {
    auto target = proxy_target_uri(road.route, road.uri, url, road.normalised_path);
    if (!target.ok()) return std::move(target).error();
    const bool last = n + 1 >= std::min<std::size_t>(road.tries, road.candidates.size());
    auto request = attempt_request(road, std::move(target).value(), last);
    if (!request.ok()) return std::move(request).error();
    const std::string_view base = router::split_backend_url(url).first;
    router::ForwardRequest in =
        forward_inputs(road.ctx, std::string(base), base, std::move(request).value(), road.version);
    in.revalidate = road.revalidate;
    in.may_replay = road.may_replay;
    return in;
}

// Attempt `n` after its send: the marks it leaves on its backend, and its outcome.
// `abandoned`: the attempt failed because the client hung up while it waited.
AttemptOutcome attempt_outcome(ProxyRoad& road, const std::string& url, core::Result<core::Response>&& result,
                               bool abandoned) {
    if (result.ok() && result->status == 101 && !road.upgrade) {
        // A protocol switch nobody asked for (RFC 9110 §15.2.2) leaves the client with a
        // connection it cannot use: the request fails, and the backend keeps its marks.
        if (road.abort) road.abort->fire();
        road.unasked_switch = true;
        return AttemptOutcome{core::KirvoError::http_engine("http1", "backend switched protocols unasked"), true};
    }
    if (result.ok()) {
        // The backend has refused or failed: the rest of a streamed upload is not wanted.
        if (result->status >= 400 && road.abort) road.abort->fire();
        mark_after_response(road.pool, url, road.site, result->status, PROXY_FAILURE_EVENTS);
        return AttemptOutcome{std::move(result)};
    }
    if (road.abort) road.abort->fire();
    // The client's own body ended the attempt: no fault of the backend's.
    if (road.body_failure && road.body_failure->failed()) return AttemptOutcome{*road.body_failure->error(), true};
    // Nor did the client's hang-up.
    if (abandoned) return AttemptOutcome{std::move(result), true};
    const core::KirvoError& error = result.error();
    if (error.is(core::KirvoError::Kind::OverCapacity))
        logging::log_alert(fmt::format("upstream saturated for site {}", road.site.name));
    else
        mark_after_error(road.pool, url, road.site, error, PROXY_FAILURE_EVENTS);
    return AttemptOutcome{std::move(result)};
}

asio::awaitable<core::Result<core::Response>> serve_proxy_route(asio::thread_pool& blocking, RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    const auto* backend = route.backend.get_if<router::RouteBackend::Proxy>();
    if (backend == nullptr || !ctx.state.proxy_clients) co_return dispatch_not_available("proxy");
    core::Request& req = ctx.req;

    // 1. Preparation and the removal of the location prefix. An upgrade the location does not
    //    tunnel is served as an ordinary request: the backend never sees the offer.
    bool upgrade = router::ProxyClient::is_upgrade(req.headers);
    if (upgrade && !tunnels_upgrade(route.proxy_websocket, req.headers.get_text("upgrade").value_or(""))) {
        req.headers.remove("upgrade");
        upgrade = false;
    }
    const bool http1 = req.version == core::HttpVersion::Http10 || req.version == core::HttpVersion::Http11;
    const bool expect_continue = http1 && request_expects_continue(req.headers);
    if (expect_continue) req.headers.remove("expect");
    const bool chunked_with_limit = ctx.body_limit.has_value() && req.headers.contains("transfer-encoding");
    // An origin-form target is its own path and query: it is read in place, not copied.
    std::string uri_text;
    if (!req.target.starts_with('/')) uri_text = path_and_query(split_target(req.target));
    bool prefix_removed = false;
    {
        auto stripped = strip_request_uri(route, req.target.starts_with('/') ? std::string_view(req.target) : uri_text,
                                          ctx.facts.routing_path);
        if (!stripped.ok()) co_return std::move(stripped).error();
        if (*stripped) {
            req.target = std::move(**stripped);
            uri_text.clear();
            prefix_removed = true;
        }
    }
    const std::string_view uri = req.target.starts_with('/') ? std::string_view(req.target) : uri_text;

    // 2. The candidates in balancing order.
    std::optional<std::string> hash_key;
    if (route.hash_key) hash_key = router::render_vars(*route.hash_key, ctx.vars);
    const std::optional<std::string_view> client_ip =
        ctx.facts.client_ip ? std::optional<std::string_view>(*ctx.facts.client_ip) : std::nullopt;
    ProxyRoad road{ctx,
                   site,
                   route,
                   backend->pool,
                   proxy::proxy_client_for_route(*ctx.state.proxy_clients, route.proxy_ssl_verify,
                                                 route.proxy_ssl_protocols, route.reuse_upstream_connections),
                   backend->pool.ordered_candidate_indices(
                       client_ip, hash_key ? std::optional<std::string_view>(*hash_key) : std::nullopt, uri),
                   uri};
    road.upgrade = upgrade;
    if (!prefix_removed) road.normalised_path = ctx.facts.routing_path;

    // 3. The response cache: a fresh entry answers here; an expired one is kept for the
    //    backend's revalidation and for stale answers. The fill lock lives as long as `cache`.
    ProxyCacheState cache;
    const bool cache_configured = route.proxy_cache_config && ctx.state.cache;
    if (cache_configured) {
        if (std::optional<core::Response> hit = co_await proxy_cache_lookup(ctx, blocking, upgrade, cache))
            co_return std::move(*hit);
        road.revalidate = proxy_cache_revalidation(cache);
    }

    // 5. Retry policy.
    std::optional<router::RetryFlags> own_flags;
    const router::RetryFlags& flags = retry_flags_of(route.proxy_next_upstream, own_flags);
    std::uint32_t tries =
        proxy_tries(flags, route.proxy_next_upstream_tries, req.method, upgrade, road.candidates.size());
    road.may_replay = may_send_twice(flags, req.method);
    const auto deadline = retry_deadline(route.proxy_next_upstream_timeout, std::chrono::steady_clock::now());
    road.version = upstream_version(route.proxy_http_version, upgrade);

    // 6. The request body: streamed as it arrives, or read in full for replay.
    BodyPlanInputs body_in;
    // An HTTP/2 or HTTP/3 upload may come without a Content-Length: its body stream tells.
    body_in.has_body = request_has_body(req.headers) || req.body != nullptr;
    body_in.request_buffering = route.proxy_request_buffering;
    body_in.expect_continue = expect_continue;
    body_in.chunked_with_limit = chunked_with_limit;
    body_in.in_file_only = route.client_body_in_file_only != config::ClientBodyInFileOnly::Off;
    body_in.content_length = declared_body_length(req.headers);
    body_in.buffer_size = route.client_body_buffer_size;
    body_in.tries = tries;
    const BodyPlan plan = proxy_body_plan(body_in);
    road.body = plan.mode;
    tries = plan.tries;
    road.tries = tries;
    if (plan.mode == BodyMode::Buffer) {
        StageResult buffered = co_await buffer_body(ctx, blocking);
        if (!buffered.ok()) co_return std::move(buffered).error();
        if (buffered.value()) {
            ctx.final_answer = true;
            co_return std::move(*buffered.value());
        }
    } else if (plan.mode == BodyMode::Stream && req.body) {
        auto [watched, failure] = watch_body_failure(std::move(req.body));
        req.body = std::move(watched);
        road.body_failure = std::move(failure);
        if (req.version == core::HttpVersion::Http2 || req.version == core::HttpVersion::Http3) {
            auto [abortable, handle] = wrap_body_with_abort(std::move(req.body));
            req.body = std::move(abortable);
            road.abort = std::move(handle);
        }
    }

    // 7. The attempts.
    AttemptLimits limits;
    limits.candidates = road.candidates.size();
    limits.tries = tries;
    limits.deadline = deadline;
    limits.flags = &flags;
    limits.now = [] { return std::chrono::steady_clock::now(); };
    // The loop and its attempts run here rather than in `run_attempt_loop`, an attempt's
    // coroutine and `forward`: no coroutine frame of their own on every request.
    AttemptSteps steps(limits);
    while (const std::optional<std::size_t> n = steps.next()) {
        const std::string& url = road.pool.upstreams()[road.candidates[*n]].url;
        core::Result<router::ForwardRequest> in = attempt_inputs(road, *n, url);
        if (!in.ok()) {
            if (steps.settle(AttemptOutcome{std::move(in).error(), true})) break;
            continue;
        }
        // Counted in flight towards the backend while it runs (given back as well when abandoned).
        std::optional<core::Result<core::Response>> result;
        if (auto guard = road.pool.acquire_active(url, route.upstream_connection_limit); guard.ok()) {
            if (!router::ProxyClient::takes_ordinary_road(*in)) {
                result.emplace(co_await road.client.forward(std::move(*in)));
            } else if (core::Status prepared = router::ProxyClient::prepare_ordinary(*in); !prepared.ok()) {
                result.emplace(std::move(prepared).error());
            } else {
                core::Result<router::ClientResponse> sent = co_await road.client.send_prepared(*in);
                result.emplace(router::ProxyClient::response_of(sent));
            }
            guard->finish();
        } else {
            result.emplace(std::move(guard).error());
        }
        bool abandoned = false;
        if (!result->ok()) abandoned = co_await core::request_abandoned();
        if (steps.settle(attempt_outcome(road, url, std::move(*result), abandoned))) break;
    }
    AttemptLoopEnd end = steps.take_end();
    if (end.abandoned) {
        if (road.unasked_switch) co_return upstream_failure_answer(ctx, *end.error);
        co_return std::move(*end.error);
    }

    // 9. No answer from any backend: a kept entry may stand in.
    if (!end.response) {
        if (std::optional<core::Response> stale = proxy_cache_stale_on_error(ctx, cache, end.error))
            co_return std::move(*stale);
        const core::KirvoError error = end.error ? *end.error : core::KirvoError::config("proxy unavailable");
        co_return upstream_failure_answer(ctx, error);
    }

    // 10. The backend's answer.
    core::Response response = std::move(*end.response);
    if (route.proxy_redirect) router::apply_proxy_redirect(response.headers, *route.proxy_redirect);
    // Each wait for the backend's body is limited, also while the body fills a cache entry.
    if (!upgrade) limit_body_reads(response, route.proxy_read_timeout);
    // A kept entry instead of an unwelcome status or after a 304; a cacheable 200 is stored.
    if (route.proxy_cache_config) {
        core::Result<core::Response> after = co_await proxy_cache_after_response(ctx, blocking, cache, std::move(response));
        if (!after.ok()) co_return std::move(after).error();
        response = std::move(after).value();
        if (ctx.final_answer) co_return response;
    }
    if (!upgrade) router::apply_cache_headers(route, response.headers);
    router::apply_site_headers_with_route(site, route.add_header, route.cors, ctx.facts.headers, response.headers,
                                          false, response.status);
    co_return response;
}

}  // namespace

DispatchFn make_proxy_dispatcher(std::shared_ptr<asio::thread_pool> pool) {
    return [pool = std::move(pool)](RequestContext& ctx) { return serve_proxy_route(*pool, ctx); };
}

}  // namespace kirvo::pipeline
