// The ordinary road of one backend attempt.

#include "core/text.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

// Conditional fields of a revalidation replace whatever the rewriting gave these names.
void add_validators(core::HeaderMap& headers, const std::optional<Revalidation>& revalidate) {
    if (!revalidate) return;
    if (revalidate->etag && core::is_valid_built_header_value(*revalidate->etag))
        headers.set("if-none-match", *revalidate->etag);
    if (revalidate->last_modified && core::is_valid_built_header_value(*revalidate->last_modified))
        headers.set("if-modified-since", *revalidate->last_modified);
}

// The answer of a send: a 101 outside the upgrade road has nobody to join it, so the backend
// side closes.
core::Result<core::Response> response_of(core::Result<ClientResponse>& sent) {
    if (!sent.ok()) return std::move(sent).error();
    if (sent->upgraded) sent->upgraded->close();
    return std::move(sent->response);
}

}  // namespace

asio::awaitable<core::Result<core::Response>> ProxyClient::forward(ForwardRequest in) const {
    if (in.proxy_protocol) co_return co_await forward_with_proxy_header(std::move(in));
    if (is_upgrade(in.request.headers)) co_return co_await forward_upgrade(std::move(in));
    auto decorated = decorate_request(in.base, in.request, in.client_ip, in.trusted_peer, in.is_tls, in.version,
                                      in.set_headers, in.template_vars());
    if (!decorated.ok()) co_return std::move(decorated).error();
    add_validators(in.request.headers, in.revalidate);
    // The send is awaited here rather than through `request_with_version`: one coroutine frame
    // less on every proxied request.
    UpstreamClient& client = in.request.version == core::HttpVersion::Http2 ? *http2_ : *http1_;
    auto sent = co_await client.send(std::move(in.request), send_time_limit(in.connect_timeout, in.send_timeout),
                                     in.may_replay);
    core::Result<core::Response> out = response_of(sent);
    co_return out;
}

asio::awaitable<core::Result<core::Response>> ProxyClient::request_with_version(core::Request request,
                                                                                std::optional<SendLimit> limit) const {
    UpstreamClient& client = request.version == core::HttpVersion::Http2 ? *http2_ : *http1_;
    auto sent = co_await client.send(std::move(request), limit);
    core::Result<core::Response> out = response_of(sent);
    co_return out;
}

}  // namespace kirvo::router
