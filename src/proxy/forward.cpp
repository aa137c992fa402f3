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

}  // namespace

bool ProxyClient::takes_ordinary_road(const ForwardRequest& in) noexcept {
    return !in.proxy_protocol && !is_upgrade(in.request.headers);
}

core::Status ProxyClient::prepare_ordinary(ForwardRequest& in) {
    auto decorated = decorate_request(in.base, in.request, in.client_ip, in.trusted_peer, in.is_tls, in.version,
                                      in.set_headers, in.template_vars());
    if (!decorated.ok()) return decorated;
    add_validators(in.request.headers, in.revalidate);
    return core::Status{};
}

asio::awaitable<core::Result<ClientResponse>> ProxyClient::send_prepared(ForwardRequest& in) const {
    // The request moves into the send's own frame here: nothing of `in` is read after this call.
    return client_for(in.request.version)
        .send(std::move(in.request), send_time_limit(in.connect_timeout, in.send_timeout), in.may_replay);
}

// A 101 outside the upgrade road has nobody to join it, so the backend side closes.
core::Result<core::Response> ProxyClient::response_of(core::Result<ClientResponse>& sent) {
    if (!sent.ok()) return std::move(sent).error();
    if (sent->upgraded) sent->upgraded->close();
    return std::move(sent->response);
}

asio::awaitable<core::Result<core::Response>> ProxyClient::forward(ForwardRequest in) const {
    if (in.proxy_protocol) co_return co_await forward_with_proxy_header(std::move(in));
    if (is_upgrade(in.request.headers)) co_return co_await forward_upgrade(std::move(in));
    if (auto prepared = prepare_ordinary(in); !prepared.ok()) co_return prepared.error();
    auto sent = co_await send_prepared(in);
    core::Result<core::Response> out = response_of(sent);
    co_return out;
}

asio::awaitable<core::Result<core::Response>> ProxyClient::request_with_version(core::Request request,
                                                                                std::optional<SendLimit> limit) const {
    auto sent = co_await client_for(request.version).send(std::move(request), limit);
    core::Result<core::Response> out = response_of(sent);
    co_return out;
}

}  // namespace kirvo::router
