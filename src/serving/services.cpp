#include "serving/services.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "serving/accept_backoff.hpp"
#include "serving/connection_common.hpp"
#include "serving/tcp_connection.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> run_http_listener(ShutdownReceiver shutdown, std::shared_ptr<tcp::acceptor> acceptor,
                                        std::vector<asio::any_io_executor> conn_executors,
                                        std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags) {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    if (ec) {
        logging::error("kirvo",
                       fmt::format("HTTP server error: {}", core::KirvoError::io_errno(ec.value()).display()));
        co_return;
    }
    const std::string listener = endpoint_text(local);
    auto ex = co_await asio::this_coro::executor;
    auto pause = std::make_shared<asio::steady_timer>(ex);
    auto stop_reg = shutdown.on_stop([ex, acceptor, pause] {
        asio::post(ex, [acceptor, pause] {
            boost::system::error_code ignored;
            acceptor->cancel(ignored);
            pause->cancel();
        });
    });

    AcceptBackoff backoff;
    std::size_t turn = 0;
    while (!shutdown.stopped()) {
        const asio::any_io_executor& target = conn_executors[turn++ % conn_executors.size()];
        tcp::endpoint peer;
        auto [aec, socket] = co_await acceptor->async_accept(target, peer, core::use_nothrow);
        if (shutdown.stopped()) break;
        if (!aec) {
            backoff.reset();
            // Connections must not leak into anything the worker starts.
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            spawn_tcp_connection(std::move(socket), peer, listener, ctx, flags);
            continue;
        }
        const auto delay = backoff.on_error(aec.value());
        if (delay.count() == 0) continue;
        if (backoff.may_log(AcceptBackoff::Clock::now())) {
            logging::error("kirvo",
                           fmt::format("HTTP accept error: {}", core::KirvoError::io_errno(aec.value()).display()),
                           {{"addr", listener}, {"pause_ms", static_cast<std::int64_t>(delay.count())},
                            {"suppressed", backoff.take_suppressed()}});
        }
        pause->expires_after(delay);
        (void)co_await pause->async_wait(core::use_nothrow);
    }
    acceptor->close(ec);
}

}  // namespace

core::Result<ActiveServices> start_http_services(std::vector<PreboundListener> listeners,
                                                 const ServiceRuntime& runtime, const ServingSettings& settings,
                                                 RequestHandler handler) {
    ShutdownSender shutdown;
    auto tracker = std::make_shared<DrainTracker>();
    std::vector<TaskHandle> tasks;
    if (runtime.executors.empty()) return core::KirvoError::config("no runtime threads for the HTTP services");

    auto ctx = std::make_shared<ServiceContext>();
    ctx->settings = settings;
    ctx->handler = std::move(handler);
    ctx->tracker = tracker;
    std::shared_ptr<const ServiceContext> shared_ctx = ctx;

    std::size_t index = 0;
    for (auto& l : listeners) {
        const ListenerPlan& plan = l.plan;
        const bool serves_tcp = plan.http1 || plan.http2;
        if (!serves_tcp && !plan.tls) {
            // Nothing to serve on it; a prepared QUIC receiver of a plain listener is never used.
            PreboundListener dropped = std::move(l);
            continue;
        }
        if (plan.tls) {
            // Listeners speaking TLS are served once the TLS accept path is in place.
            return core::KirvoError::config(fmt::format("TLS listener {} cannot be served", plan.address));
        }
        if (l.tcp_fd < 0) return core::KirvoError::config(fmt::format("missing tcp listener for {}", plan.address));

        const asio::any_io_executor& ex = runtime.executors[index++ % runtime.executors.size()];
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(l.tcp_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return core::KirvoError::io_errno(errno);
        auto acceptor = std::make_shared<tcp::acceptor>(ex);
        boost::system::error_code ec;
        acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.tcp_fd, ec);
        if (ec) return core::KirvoError::io_errno(ec.value());
        (void)l.take_tcp_fd();  // the acceptor owns it now

        tasks.push_back(spawn_task(ex,
                                   run_http_listener(shutdown.subscribe(), std::move(acceptor), runtime.executors,
                                                     shared_ctx, ProtocolFlags{plan.http1, plan.http2}),
                                   "HTTP listener " + plan.address));
        logging::info("kirvo", "HTTP listener started", {{"addr", plan.address}});
    }
    return ActiveServices(std::move(shutdown), std::move(tasks), std::move(tracker));
}

}  // namespace kirvo::serving
