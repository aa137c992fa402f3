#include "proxy/upstream_client.hpp"

#include "core/upgrade_request.hpp"
#include "proxy/connector.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

UpstreamClient::UpstreamClient(ClientSettings settings, Kind kind)
    : settings_(std::move(settings)),
      kind_(kind),
      h1_(std::make_shared<H1IdlePool>(settings_.keepalive ? settings_.idle_per_origin : 0, settings_.idle_time)) {}

asio::awaitable<core::Result<ClientResponse>> UpstreamClient::send_h2(std::shared_ptr<H2Connection> conn,
                                                                      core::Request req, const Origin& origin) {
    co_return co_await conn->send(std::move(req), origin);
}

asio::awaitable<core::Result<ClientResponse>> UpstreamClient::send(core::Request req) {
    auto origin = origin_of(req.target);
    if (!origin.ok()) co_return origin.error();
    const std::string key = origin->key();
    const bool h2_only = kind_ == Kind::Http2Only || origin->h2_only;
    // An upgrade exists only in HTTP/1.1: such a request never goes out over HTTP/2.
    const bool upgrade = !h2_only && core::is_upgrade_request(req.headers);
    if (settings_.keepalive && (h2_only || (origin->tls && !upgrade))) {
        if (auto c = h2_.find(key)) co_return co_await send_h2(std::move(c), std::move(req), *origin);
    }
    std::weak_ptr<H1IdlePool> weak_pool = h1_;
    ReuseFn reuse = [weak_pool, key](std::shared_ptr<H1Connection> c) {
        if (auto pool = weak_pool.lock()) pool->put(key, std::move(c));
        else c->abort();
    };
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<H1Connection> conn = h2_only ? nullptr : h1_->take(key);
        if (!conn) {
            ConnectOptions opts;
            opts.blocking = settings_.blocking;
            opts.tls = settings_.tls;
            opts.h2_only = h2_only;
            opts.http1_only = upgrade;
            auto connected = co_await connect_origin(*origin, opts);
            if (!connected.ok()) co_return connected.error();
            if (connected->h2) {
                auto h2 = co_await H2Connection::start(std::move(connected->transport), settings_.h2, !settings_.keepalive);
                if (!h2.ok()) co_return h2.error();
                if (settings_.keepalive) h2_.add(key, *h2);
                co_return co_await send_h2(std::move(*h2), std::move(req), *origin);
            }
            conn = std::make_shared<H1Connection>(std::move(connected->transport));
        }
        auto r = co_await http1_exchange(conn, req, *origin, reuse);
        // Once: the pooled connection was found closed before the request went out.
        if (r.retry && attempt == 0) continue;
        co_return std::move(r.result);
    }
}

}  // namespace kirvo::router
