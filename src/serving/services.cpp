/*
 * Turns listeners that are already bound into running tasks: an accept loop for each one serving
 * HTTP/1.1 or HTTP/2, an HTTP/3 listener beside it where one was prepared, and a checker per
 * health target. The listeners share one service context, which has to be complete before the
 * first of them starts. The tasks subscribe to a single shutdown sender, so one order to stop
 * reaches them all, and that sender leaves with them in the returned `ActiveServices`.
 */
#include "serving/services.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/async.hpp"
#include "logging/log.hpp"
#include "serving/accept_loop.hpp"
#include "serving/connection_common.hpp"
#include "serving/https_listener.hpp"
#include "serving/quic/http3_service.hpp"
#include "serving/tcp_connection.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Parameters are taken by value because the coroutine outlives the call that creates it: they live
// in its frame.
asio::awaitable<void> run_http_listener(ShutdownReceiver shutdown, std::shared_ptr<tcp::acceptor> acceptor,
                                        std::vector<asio::any_io_executor> conn_executors,
                                        std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags) {
    // The outer function binds a listener string into a starter, and the starter then takes
    // sockets. Both capture copies, so each starter holds its own reference to the context.
    std::function<ConnectionStarter(const std::string&)> make_starter = [ctx, flags](const std::string& listener) {
        return ConnectionStarter([listener, ctx, flags](tcp::socket socket, tcp::endpoint peer) {
            spawn_tcp_connection(std::move(socket), peer, listener, ctx, flags);
        });
    };
    co_await run_accept_loop(std::move(shutdown), std::move(acceptor), std::move(conn_executors),
                             AcceptLoopLabels{"HTTP server error", "HTTP accept error"}, std::move(make_starter));
}

// A checker that stops with the group: the order to stop wakes it at its next wait.
asio::awaitable<void> run_health_checker(proxy::HealthCheckTarget target, std::shared_ptr<proxy::ProxyClientTable> clients,
                                         ShutdownReceiver shutdown) {
    // The callback and the checker share `stop`. The registration is a named local so that it
    // lives until the checker has returned.
    auto stop = std::make_shared<proxy::HealthCheckStop>(co_await asio::this_coro::executor);
    auto registration = shutdown.on_stop([stop] { stop->request(); });
    co_await proxy::run_backend_health_checker(std::move(target), std::move(clients), stop);
}

}  // namespace

core::Result<ActiveServices> start_http_services(std::vector<PreboundListener> listeners,
                                                 const ServiceRuntime& runtime, const ServingSettings& settings,
                                                 RequestHandler handler,
                                                 std::shared_ptr<const tls::ListenerTlsConfigs> tls_configs,
                                                 HealthChecks health, RequestStepHandler step_handler) {
    ShutdownSender shutdown;
    auto tracker = std::make_shared<DrainTracker>();
    std::vector<TaskHandle> tasks;
    // The executors are picked modulo their number below, so an empty list has to be refused
    // first.
    if (runtime.executors.empty()) return core::KirvoError::config("no runtime threads for the HTTP services");

    auto ctx = std::make_shared<ServiceContext>();
    ctx->settings = settings;
    ctx->handler = std::move(handler);
    ctx->step_handler = std::move(step_handler);
    ctx->tracker = tracker;
    // Linux gives an accepted connection the listener's TCP_NODELAY: set once on each listener,
    // it saves a system call per connection.
    ctx->listeners_carry_nodelay = true;
    // One flag covers the whole group: a single failed call clears it for all listeners. With the
    // setting off, 0 is written explicitly.
    for (const auto& l : listeners) {
        if (l.tcp_fd < 0) continue;
        const int v = settings.tcp_nodelay ? 1 : 0;
        if (::setsockopt(l.tcp_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) ctx->listeners_carry_nodelay = false;
    }
    // From here on the context is handed out as const; its fields are all set by now.
    std::shared_ptr<const ServiceContext> shared_ctx = ctx;

    // Counts only listeners that serve TCP. With three executors and listeners A, a dropped one,
    // B, C, D, they get executors 0, 1, 2 and 0.
    std::size_t index = 0;
    for (auto& l : listeners) {
        const ListenerPlan& plan = l.plan;
        const bool serves_tcp = plan.http1 || plan.http2;
        if (!serves_tcp) {
            // Nothing to serve over TCP; a prepared QUIC receiver of a plain listener is never used.
            PreboundListener dropped = std::move(l);
            continue;
        }
        // Checked after the drop above, so a listener with nothing to serve may lack a socket
        // without failing the start.
        if (l.tcp_fd < 0) return core::KirvoError::config(fmt::format("missing tcp listener for {}", plan.address));

        const asio::any_io_executor& ex = runtime.executors[index++ % runtime.executors.size()];
        // The acceptor needs the address family, which is read from the socket itself.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (::getsockname(l.tcp_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return core::KirvoError::io_errno(errno);
        auto acceptor = std::make_shared<tcp::acceptor>(ex);
        boost::system::error_code ec;
        // The listener gives up its descriptor only once the acceptor has accepted it: on failure
        // it still has its owner, and on success it must not have two.
        acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), l.tcp_fd, ec);
        if (ec) return core::KirvoError::io_errno(ec.value());
        (void)l.take_tcp_fd();  // the acceptor owns it now

        const ProtocolFlags flags{plan.http1, plan.http2};
        if (l.http3_listener) {
            // Without tuning in the plan, 1000 handshakes per second are allowed.
            const std::uint64_t limit = plan.http3_tuning ? plan.http3_tuning->max_handshakes_per_sec : 1000;
            KIRVO_TRY(TaskHandle h3, run_http3_listener(std::move(l.http3_listener), ex, shared_ctx,
                                                         shutdown.subscribe(), limit));
            tasks.push_back(std::move(h3));
        }
        if (plan.tls) {
            // The ALPN list comes from the same flags the connections are served by. `tls_configs`
            // is copied, not moved, as later TLS listeners need it too.
            tasks.push_back(spawn_task(ex,
                                       run_https_listener(shutdown.subscribe(), std::move(acceptor), runtime.executors,
                                                          shared_ctx, flags, listener_alpn(flags), plan.address,
                                                          tls_configs),
                                       "HTTPS listener " + plan.address));
            logging::info("kirvo", "HTTPS listener started", {{"addr", plan.address}});
            continue;
        }
        tasks.push_back(spawn_task(ex,
                                   run_http_listener(shutdown.subscribe(), std::move(acceptor), runtime.executors,
                                                     shared_ctx, flags),
                                   "HTTP listener " + plan.address));
        logging::info("kirvo", "HTTP listener started", {{"addr", plan.address}});
    }
    if (health.targets && health.clients) {
        // A counter of its own, starting again at the first executor: three targets on two
        // executors run on 0, 1 and 0.
        std::size_t next = 0;
        for (const proxy::HealthCheckTarget& target : *health.targets) {
            const asio::any_io_executor& ex = runtime.executors[next++ % runtime.executors.size()];
            tasks.push_back(spawn_task(ex, run_health_checker(target, health.clients, shutdown.subscribe()),
                                       "health checker for site " + target.site.name));
        }
    }
    // The tracker is the one the context holds, so the owner of the group sees the same drain
    // count as the connections.
    return ActiveServices(std::move(shutdown), std::move(tasks), std::move(tracker));
}

}  // namespace kirvo::serving
