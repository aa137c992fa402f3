// Protocol upgrades through the proxy: the backend's 101 goes back to the client, and once the
// client's connection is handed over, a tunnel copies bytes both ways until both sides are done.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <cstring>

#include "logging/log.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/send_limit.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCopyBuffer = 8 * 1024;

// One direction: reads until end of stream, then ends the sending half of the other side. A
// failure closes both sides, which ends the other direction as well.
asio::awaitable<void> copy_one_way(core::ByteStream& from, core::ByteStream& to) {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
        auto n = co_await from.read_some(std::span<char>(buf.get(), kCopyBuffer));
        if (!n.ok()) break;
        if (*n == 0) {
            (void)co_await to.shutdown_write();
            co_return;
        }
        if (!(co_await to.write_all(std::span<const char>(buf.get(), *n))).ok()) break;
    }
    from.close();
    to.close();
}

}  // namespace

UpgradeTunnel::UpgradeTunnel(std::unique_ptr<core::ByteStream> backend) : backend_(std::move(backend)) {}

UpgradeTunnel::~UpgradeTunnel() {
    if (started_) return;
    // The 101 never reached a client connection that could be handed over.
    logging::warn(logging::kTargetRouter, "upgrade tunnel failed: the client connection was not handed over");
    if (backend_) backend_->close();
}

asio::awaitable<void> UpgradeTunnel::run(std::shared_ptr<UpgradeTunnel> self,
                                         core::Result<core::UpgradedClient> client) {
    using namespace asio::experimental::awaitable_operators;
    co_await asio::this_coro::throw_if_cancelled(false);
    self->started_ = true;
    std::unique_ptr<core::ByteStream> backend = std::move(self->backend_);
    if (!client.ok()) {
        logging::warn(logging::kTargetRouter, fmt::format("upgrade tunnel failed: {}", client.error().display()));
        backend->close();
        co_return;
    }
    std::unique_ptr<core::ByteStream> front = std::move(client->stream);
    struct Front final : core::ByteStream {
        // The client's bytes that arrived behind its request come first.
        Front(core::ByteStream& s, std::string early) : s_(s), early_(std::move(early)) {}
        asio::awaitable<core::Result<std::size_t>> read_some(std::span<char> buf) override {
            if (!early_.empty()) {
                const std::size_t n = std::min(buf.size(), early_.size());
                std::memcpy(buf.data(), early_.data(), n);
                early_.erase(0, n);
                co_return n;
            }
            co_return co_await s_.read_some(buf);
        }
        asio::awaitable<core::Status> write_all(std::span<const char> buf) override { return s_.write_all(buf); }
        asio::awaitable<core::Status> shutdown_write() override { return s_.shutdown_write(); }
        void close() override { s_.close(); }
        core::ByteStream& s_;
        std::string early_;
    } front_side(*front, std::move(client->already_read));
    co_await (copy_one_way(front_side, *backend) && copy_one_way(*backend, front_side));
    front->close();
    backend->close();
}

void attach_tunnel(core::Response& response, std::unique_ptr<core::ByteStream> backend) {
    auto tunnel = std::make_shared<UpgradeTunnel>(std::move(backend));
    // Not a coroutine itself: the tunnel task keeps its own share of the tunnel, whatever
    // becomes of the hand-off function.
    response.upgrade = [tunnel](core::Result<core::UpgradedClient> client) {
        return UpgradeTunnel::run(tunnel, std::move(client));
    };
}

asio::awaitable<core::Result<core::Response>> ProxyClient::forward_upgrade(ForwardRequest in) const {
    auto decorated = decorate_request(in.base, in.request, in.client_ip, in.trusted_peer, in.is_tls, in.version,
                                      in.set_headers, in.template_vars());
    if (!decorated.ok()) co_return std::move(decorated).error();
    UpstreamClient& client = client_for(in.version);
    auto sent = co_await client.send(std::move(in.request), send_time_limit(in.connect_timeout, in.send_timeout));
    if (!sent.ok()) co_return std::move(sent).error();
    core::Response response = std::move(sent->response);
    if (response.status == 101 && sent->upgraded) attach_tunnel(response, std::move(sent->upgraded));
    co_return response;
}

}  // namespace kirvo::router
