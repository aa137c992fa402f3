#include "serving/tcp_connection.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "logging/log.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> run_tcp_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                                         std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                                         std::shared_ptr<asio::cancellation_signal> hangup) {
    DrainGuard guard(ctx->tracker);
    core::ConnInfo base = make_conn_info(peer, socket, std::move(listener));
    tune_accepted_connection(*ctx, socket.native_handle());
    base.tls = false;
    base.connection_id = next_connection_id();
    core::Status status = co_await serve_http_conn(std::move(socket), ctx, std::move(base), flags, std::move(hangup));
    if (!status.ok()) log_connection_error("HTTP", status.error());
}

}  // namespace

void spawn_tcp_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                          std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags) {
    // The signal through which a client's hang-up cancels the request it is waiting for.
    auto hangup = std::make_shared<asio::cancellation_signal>();
    auto ex = socket.get_executor();
    auto slot = hangup->slot();
    asio::co_spawn(ex, run_tcp_connection(std::move(socket), peer, std::move(listener), std::move(ctx), flags, hangup),
                   asio::bind_cancellation_slot(slot, [hangup](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           logging::error("kirvo", "HTTP connection task ended by an exception", {{"error", ex.what()}});
                       } catch (...) {
                       }
                   }));
}

}  // namespace kirvo::serving
