// Backend connections that start with a PROXY header: one new connection per request, never
// pooled, speaking HTTP/1.x or HTTP/2 with prior knowledge on the raw stream.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "proxy/connector.hpp"
#include "proxy/http1_client.hpp"
#include "proxy/http2_client.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/proxy_protocol.hpp"
#include "proxy/send_limit.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::router {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {


void warn_connection_error(const core::KirvoError& e) {
    logging::warn(logging::kTargetRouter, fmt::format("proxy upstream connection ended with error: {}", e.display()));
}

// The response body of an HTTP/1.x connection of its own: its failure is the connection's.
class ReportingBody final : public core::BodyStream {
public:
    explicit ReportingBody(core::Body::Stream inner) : inner_(std::move(inner)) {}
    // The response head has already been returned by the time chunks are read, so
    // forward_with_proxy_header can no longer report this failure. It is logged here and still
    // passed on to the reader.
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        auto r = co_await inner_->next();
        if (!r.ok()) warn_connection_error(r.error());
        co_return r;
    }
    std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }
    const core::HeaderMap* trailers() const override { return inner_->trailers(); }

private:
    core::Body::Stream inner_;
};

// Opens a socket for the endpoint and connects it, racing a timer when limit_secs is not zero. The
// || operator cancels the slower side and waits for both to finish, so the lambda's reference to
// sock stays valid throughout.
asio::awaitable<core::Result<tcp::socket>> connect_limited(tcp::endpoint ep, std::uint64_t limit_secs) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto sock = open_socket(ex, ep);
    if (!sock.ok()) co_return std::move(sock).error();
    if (limit_secs == 0) {
        auto [ec] = co_await sock->async_connect(ep, core::use_nothrow);
        if (ec) co_return io_error_from(ec);
        co_return std::move(*sock);
    }
    auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await sock->async_connect(ep, core::use_nothrow);
        co_return ec;
    };
    // Ten years is 315,360,000 s, or about 3.2e17 ns, which fits a signed 64-bit nanosecond count;
    // an uncapped limit could overflow the timer's expiry.
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    asio::steady_timer timer(ex, std::chrono::seconds(std::min(limit_secs, kLongest)));
    // Neither side throws, so the first to complete wins, successful or not: a refused connect
    // returns at once as index 0 with its error code, and index 1 means the time ran out.
    auto r = co_await (connect() || timer.async_wait(core::use_nothrow));
    if (r.index() == 1) co_return core::KirvoError::config("proxy connect timeout");
    if (auto ec = std::get<0>(r)) co_return io_error_from(ec);
    co_return std::move(*sock);
}

}  // namespace

// Runs in stages, each ending the attempt on failure: rewrite the request, check the backend URL,
// resolve, connect, write the PROXY header, then make one HTTP exchange. in.proxy_protocol must be
// set by the caller, since it is dereferenced below.
asio::awaitable<core::Result<core::Response>> ProxyClient::forward_with_proxy_header(ForwardRequest in) const {
    auto decorated = decorate_request(in.base, in.request, in.client_ip, in.trusted_peer, in.is_tls, in.version,
                                      in.set_headers, in.template_vars());
    if (!decorated.ok()) co_return std::move(decorated).error();
    // The validators go in after decorate_request, so its header rewriting cannot alter them. One
    // that is not a valid header value is left out, and the request is sent without that
    // condition.
    if (in.revalidate) {
        if (in.revalidate->etag && core::is_valid_built_header_value(*in.revalidate->etag))
            in.request.headers.set("if-none-match", *in.revalidate->etag);
        if (in.revalidate->last_modified && core::is_valid_built_header_value(*in.revalidate->last_modified))
            in.request.headers.set("if-modified-since", *in.revalidate->last_modified);
    }
    auto url = boost::urls::parse_uri(in.base);
    if (!url) co_return core::KirvoError::config(fmt::format("invalid backend uri {}: {}", in.base, url.error().message()));
    const std::string scheme = core::to_ascii_lower(url->scheme());
    // The HTTP connection below runs directly on the TCP socket with no TLS layer, so these
    // schemes are refused before any lookup or connect.
    if (scheme == "https" || scheme == "grpcs")
        co_return core::KirvoError::config("proxy_protocol outbound does not support https upstreams");
    if (!url->has_authority() || url->host_address().empty())
        co_return core::KirvoError::config("proxy backend missing host");
    const std::string uri_host(url->encoded_host());  // an IPv6 literal keeps its brackets
    const std::string lookup_host(url->host_address());
    std::uint16_t port = 80;
    if (url->has_port()) {
        auto p = core::parse_plain_u16(url->port());
        if (!p) co_return core::KirvoError::config(fmt::format("invalid backend uri {}: invalid port", in.base));
        port = *p;
    }
    if (!http1_->settings().blocking)
        co_return core::KirvoError::config(fmt::format("cannot resolve {}:{}: no resolver", uri_host, port));
    auto resolved = co_await resolve_host(*http1_->settings().blocking, lookup_host, port);
    if (!resolved.ok())
        co_return core::KirvoError::config(fmt::format("cannot resolve {}:{}: {}", uri_host, port, resolved.error().text()));
    if (resolved->empty()) co_return core::KirvoError::config("no resolved addresses for proxy upstream");
    // Only the first address is tried. The same endpoint goes into the PROXY header, so the
    // destination and family announced there match the socket.
    const tcp::endpoint backend = resolved->front();

    auto sock = co_await connect_limited(backend, in.connect_timeout);
    if (!sock.ok()) co_return std::move(sock).error();
    // These must be the first bytes on the stream, so they are written to the bare socket before
    // Transport takes it over and either HTTP version starts.
    if (auto written = co_await write_proxy_preface(*sock, *in.proxy_protocol, in.proxy_client_addr, backend);
        !written.ok())
        co_return std::move(written).error();

    Origin origin;
    origin.scheme = "http";
    origin.host = lookup_host;
    origin.port = port;
    // A send_timeout of 0 becomes an absent limit rather than one that expires at once. The limit
    // wraps the HTTP exchange alone; connecting has its own.
    const std::optional<SendLimit> send_limit =
        in.send_timeout == 0 ? std::nullopt : std::optional<SendLimit>(SendLimit{in.send_timeout, "proxy send timeout"});

    if (in.version == core::HttpVersion::Http2) {
        auto conn = co_await H2Connection::start(Transport(std::move(*sock)), H2Settings{}, true);
        if (!conn.ok()) co_return std::move(conn).error();
        (*conn)->on_end([](const std::optional<core::KirvoError>& e) {
            // An end without an error is not logged.
            if (e) warn_connection_error(*e);
        });
        auto sent = co_await with_send_limit((*conn)->send(std::move(in.request), origin), send_limit);
        if (!sent.ok()) co_return std::move(sent).error();
        co_return std::move(sent->response);
    }

    // The request line is in origin form, as on pooled connections: receivers of PROXY headers
    // (load balancers) refuse an absolute form whose authority differs from the Host field.
    auto conn = std::make_shared<H1Connection>(Transport(std::move(*sock)));
    // The lambda captures locals by reference, which holds because it is awaited inside this
    // function's own frame. The empty ReuseFn has no pool to lock, so calling it aborts the
    // connection instead of parking it.
    auto exchange = [&]() -> asio::awaitable<core::Result<ClientResponse>> {
        const ReuseFn none;
        auto r = co_await http1_exchange(conn, in.request, origin, none);
        co_return std::move(r.result);
    };
    auto sent = co_await with_send_limit(exchange(), send_limit);
    if (!sent.ok()) co_return std::move(sent).error();
    // Only the response is moved out; sent->upgraded is still needed for the tunnel below.
    core::Response response = std::move(sent->response);
    // Bodies that are not streams stay as they are, having no later read that could fail. The
    // wrapper takes its own reference to the stream before the assignment replaces the old body.
    if (const core::Body::Stream* body = response.body.stream(); body && *body)
        response.body = core::Body(std::shared_ptr<core::BodyStream>(std::make_shared<ReportingBody>(*body)));
    // Upgrades on these routes are joined like any other.
    if (response.status == 101 && sent->upgraded)
        attach_tunnel(response, std::move(sent->upgraded), in.tunnel_idle_timeout);
    co_return response;
}

}  // namespace kirvo::router
