// The gRPC road of one backend attempt.

#include "core/text.hpp"
#include "proxy/proxy_client.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

// gRPC carries its status in trailers: the backend must be told the client takes them.
void ask_for_trailers(core::HeaderMap& headers) {
    const std::string* te = headers.get("te");
    if (te != nullptr && core::iequals(*te, "trailers")) return;
    headers.set("te", "trailers");
}

}  // namespace

asio::awaitable<core::Result<core::Response>> ProxyClient::forward_grpc(ForwardRequest in) const {
    ask_for_trailers(in.request.headers);
    in.version = core::HttpVersion::Http2;
    if (in.proxy_protocol) co_return co_await forward_with_proxy_header(std::move(in));
    auto decorated = decorate_request(in.base, in.request, in.client_ip, in.trusted_peer, in.is_tls,
                                      core::HttpVersion::Http2, in.set_headers, in.template_vars());
    if (!decorated.ok()) co_return std::move(decorated).error();
    co_return co_await request_with_version(std::move(in.request), send_time_limit(in.connect_timeout, in.send_timeout));
}

}  // namespace kirvo::router
