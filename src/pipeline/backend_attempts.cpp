/*
 * Surrounds a single backend call with what the pipeline needs: forwarding inputs built from the
 * request context beforehand, an in-flight count while it runs, and health marks, a body read
 * limit or a failure page afterwards. `back_end_reads_variables` and `forward_inputs` rest on the
 * same conditions about header templates and the proxy kind, so a change to one has to be matched
 * in the other. The context and the pool are used by reference and have to stay alive during the
 * call.
 */
#include "pipeline/backend_attempts.hpp"

#include "logging/log.hpp"
#include "pipeline/body_guards.hpp"
#include "pipeline/request_context.hpp"
#include "proxy/http1_client.hpp"

namespace kirvo::pipeline {

namespace asio = boost::asio;

namespace {

// Any mode other than the two known constants gives nothing, so the attempt carries no PROXY
// protocol version.
std::optional<router::ProxyProtocolVersion> proxy_protocol_mode(std::uint8_t mode) noexcept {
    if (mode == router::PROXY_PROTOCOL_V1) return router::ProxyProtocolVersion::V1;
    if (mode == router::PROXY_PROTOCOL_V2) return router::ProxyProtocolVersion::V2;
    return std::nullopt;
}

// A shared response stream seen through an owning pointer, for the wrappers that take one.
class SharedBodyStream final : public core::BodyStream {
public:
    explicit SharedBodyStream(std::shared_ptr<core::BodyStream> inner) : inner_(std::move(inner)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override { return inner_->next(); }
    std::optional<core::Result<std::optional<core::BodyChunk>>> next_now() override { return inner_->next_now(); }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const core::HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    // Shared ownership keeps the stream alive once `limit_body_reads` has replaced the response
    // body that held it.
    std::shared_ptr<core::BodyStream> inner_;
};

// The two host variables of `ctx`'s request as it came (the received headers were kept).
router::VarMap host_variables_of(const RequestContext& ctx) {
    router::VariableInputs in;
    in.host = ctx.facts.host;
    in.http_host = ctx.facts.host_source;
    in.headers = &ctx.facts.headers.list();
    return router::host_variables(in);
}

}  // namespace

bool back_end_reads_variables(const RequestContext& ctx) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    // Tested before the kind of back end, because a hash key or a map needs the variables whatever
    // the kind, even for PHP without a response cache.
    if (route.hash_key || !site.maps.empty()) return true;
    // The PHP road reads them only for its response cache (key and conditions); its parameter
    // templates are rendered from the request it sends.
    if (route.backend.is<router::RouteBackend::Php>())
        return route.fastcgi_cache_config && route.fastcgi_cache_config->fastcgi_cache;
    // Kinds other than PHP and proxy count as readers; a proxy location counts only through header
    // templates of its site or its own.
    return !route.backend.is<router::RouteBackend::Proxy>() || !site.proxy_set_header.empty() ||
           !route.proxy_set_header.empty();
}

router::ForwardRequest forward_inputs(const RequestContext& ctx, std::string base, std::string_view upstream_addr,
                                      core::Request request, core::HttpVersion version) {
    const router::Site& site = *ctx.facts.match->site;
    const router::Route& route = *ctx.facts.match->route;
    router::ForwardRequest in;
    in.base = std::move(base);
    in.request = std::move(request);
    in.set_headers.reserve(site.proxy_set_header.size() + route.proxy_set_header.size());
    in.set_headers.insert(in.set_headers.end(), site.proxy_set_header.begin(), site.proxy_set_header.end());
    in.set_headers.insert(in.set_headers.end(), route.proxy_set_header.begin(), route.proxy_set_header.end());
    if (in.set_headers.empty()) {
        // Without header templates the forwarding reads only the host variables, and
        // `upstream_addr` has no reader: the request's own map serves, uncopied, or when the
        // road read no variable, those two alone.
        if (ctx.vars.built() || !ctx.facts.match->route->backend.is<router::RouteBackend::Proxy>())
            in.request_vars = &ctx.vars.get();
        else
            in.vars = host_variables_of(ctx);
    } else {
        // A copy, since `upstream_addr` belongs to this attempt: the next one may go to another
        // backend, and the request's own map has to stay as it is.
        in.vars = ctx.vars;
        in.vars.set("upstream_addr", std::string(upstream_addr));
    }
    // The names differ between the two sides: the context's `client_ip` goes to
    // `proxy_client_addr`, and the inputs' `client_ip` takes `trusted_proxy_addr`. Pairing them by
    // name would swap the addresses.
    in.proxy_client_addr = ctx.facts.client_ip;
    in.client_ip = ctx.facts.trusted_proxy_addr;
    in.connect_timeout = route.proxy_connect_timeout;
    in.send_timeout = route.proxy_send_timeout;
    in.tunnel_idle_timeout = route.proxy_read_timeout;
    in.trusted_peer = ctx.facts.trusted_peer;
    in.is_tls = ctx.conn.tls;
    in.proxy_protocol = proxy_protocol_mode(route.proxy_protocol);
    in.version = version;
    return in;
}

// The client and inputs are taken by value so that they live in the coroutine frame. An awaitable
// does not start until it is awaited, which may be after the caller's own variables have gone.
asio::awaitable<core::Result<core::Response>> grpc_attempt(router::ProxyClient client, router::ForwardRequest in) {
    co_return co_await client.forward_grpc(std::move(in));
}

// `attempt` arrives unstarted and first runs at the `co_await` below. When no slot is granted it
// is destroyed without having sent anything, and the guard's error is returned in its place.
asio::awaitable<core::Result<core::Response>> with_active(const router::UpstreamPool& pool, std::string_view url,
                                                          std::optional<std::uint64_t> limit,
                                                          asio::awaitable<core::Result<core::Response>> attempt) {
    auto guard = pool.acquire_active(url, limit);
    if (!guard.ok()) co_return std::move(guard).error();
    core::Result<core::Response> result = co_await std::move(attempt);
    // Reached when the attempt ended by itself, with a response or an error. A frame destroyed
    // during the wait skips this line and leaves the count to the guard's destructor.
    guard->finish();
    co_return result;
}

void mark_after_response(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                         std::uint16_t status, const FailureEvents& events) {
    // 500 and 599 both count as failures; a 404 goes on to the healthy mark below, since the
    // backend did answer.
    if (status >= 500 && status <= 599) {
        if (pool.mark_backend_failure(url))
            logging::warn("kirvo", events.after_response, {{"site", site.name}, {"backend", url}, {"status", status}});
        return;
    }
    // The look-up may find no backend for `url`, and then nothing is marked.
    if (const router::Upstream* u = pool.backend_by_url(url)) u->mark_healthy();
}

void mark_after_error(const router::UpstreamPool& pool, std::string_view url, const router::Site& site,
                      const core::KirvoError& error, const FailureEvents& events) {
    if (pool.mark_backend_failure(url))
        logging::warn("kirvo", events.after_error,
                      {{"site", site.name}, {"backend", url}, {"error", error.display()}});
}

void limit_body_reads(core::Response& response, std::uint64_t read_timeout_secs) {
    const std::chrono::milliseconds limit = limit_from_secs(read_timeout_secs);
    const core::Body::Stream* stream = response.body.stream();
    // Zero stands for no limit here; `limit_from_secs` gives it for 0 and also for values above
    // its cap. A body that is not a stream, or whose stream pointer is null, is left as it is.
    if (limit == std::chrono::milliseconds::zero() || stream == nullptr || !*stream) return;
    // A body that came whole with its head has no read to limit.
    if (router::body_already_received(**stream)) return;
    core::BodyStreamPtr wrapped = wrap_body_with_timeout(std::make_unique<SharedBodyStream>(*stream), limit);
    // `stream` points into the body replaced here, so it must not be used after this assignment;
    // the wrapper already holds its own reference.
    response.body = core::Body(core::Body::Stream(std::move(wrapped)));
}

core::Response upstream_failure_answer(RequestContext& ctx, const core::KirvoError& error) {
    const core::ErrorStatus page = core::upstream_error_status(error);
    // The log gets the full text of the error, while the client is given just the mapped status
    // and message.
    logging::warn("kirvo", "upstream request failed", {{"site", ctx.facts.match->site->name}, {"error", error.display()}});
    ctx.final_answer = true;
    return ctx.refuse(page.status, page.message);
}

}  // namespace kirvo::pipeline
