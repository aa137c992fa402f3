// Protocol upgrades through the proxy: the backend's 101 goes back to the client, and once the
// client's connection is handed over, a tunnel copies bytes both ways until both sides are done.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstring>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/send_limit.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::router {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCopyBuffer = 8 * 1024;
using Clock = std::chrono::steady_clock;

// When bytes last passed either way, and whether the copying is over. The idle watch shares it
// with the tunnel and touches the tunnel's streams only while the copying goes on.
struct TunnelActivity {
    explicit TunnelActivity(const asio::any_io_executor& ex) : timer(ex) {}
    Clock::time_point last = Clock::now();
    bool over = false;
    asio::steady_timer timer;
};

// One direction: reads until end of stream, then ends the sending half of the other side. A
// failure closes both sides, which ends the other direction as well.
asio::awaitable<void> copy_one_way(core::ByteStream& from, core::ByteStream& to, TunnelActivity& activity) {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    for (;;) {
        auto n = co_await from.read_some(std::span<char>(buf.get(), kCopyBuffer));
        if (!n.ok()) break;
        activity.last = Clock::now();
        if (*n == 0) {
            (void)co_await to.shutdown_write();
            co_return;
        }
        if (!(co_await to.write_all(std::span<const char>(buf.get(), *n))).ok()) break;
    }
    from.close();
    to.close();
}

// Closes both sides once nothing has passed either way for `limit`: the copies then end.
asio::awaitable<void> watch_idle(std::shared_ptr<TunnelActivity> activity, Clock::duration limit,
                                 core::ByteStream& front, core::ByteStream& backend) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        activity->timer.expires_at(activity->last + limit);
        (void)co_await activity->timer.async_wait(core::use_nothrow);
        if (activity->over) co_return;
        if (Clock::now() - activity->last >= limit) break;
    }
    logging::debug(logging::kTargetRouter, "upgrade tunnel closed after its idle time");
    front.close();
    backend.close();
}

}  // namespace

UpgradeTunnel::UpgradeTunnel(std::unique_ptr<core::ByteStream> backend, Clock::duration idle_limit)
    : backend_(std::move(backend)), idle_limit_(idle_limit) {}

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
    const auto ex = co_await asio::this_coro::executor;
    auto activity = std::make_shared<TunnelActivity>(ex);
    if (self->idle_limit_ > Clock::duration::zero()) {
        asio::co_spawn(ex, watch_idle(activity, self->idle_limit_, front_side, *backend), [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                logging::debug(logging::kTargetRouter, "upgrade tunnel watch ended",
                               {{"message", std::string(ex.what())}});
            }
        });
    }
    co_await (copy_one_way(front_side, *backend, *activity) && copy_one_way(*backend, front_side, *activity));
    activity->over = true;
    activity->timer.cancel();
    front->close();
    backend->close();
}

void attach_tunnel(core::Response& response, std::unique_ptr<core::ByteStream> backend,
                   std::uint64_t idle_limit_secs) {
    // Beyond any representable wait: no limit.
    constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
    const Clock::duration idle =
        idle_limit_secs > kLongest ? Clock::duration::zero() : std::chrono::seconds(idle_limit_secs);
    auto tunnel = std::make_shared<UpgradeTunnel>(std::move(backend), idle);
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
    if (response.status == 101 && sent->upgraded)
        attach_tunnel(response, std::move(sent->upgraded), in.tunnel_idle_timeout);
    co_return response;
}

}  // namespace kirvo::router
