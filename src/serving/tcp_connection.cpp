#include "serving/tcp_connection.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<void> run_tcp_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                                         std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags,
                                         std::shared_ptr<asio::cancellation_signal> hangup, DrainGuard guard) {
    ConnectionHold hold{std::move(guard), nullptr, false};
    core::ConnInfo base = make_conn_info(peer, socket, std::move(listener));
    tune_accepted_connection(*ctx, socket.native_handle());
    base.tls = false;
    base.connection_id = next_connection_id();
    co_await start_http_conn(std::move(socket), std::move(ctx), std::move(base), flags, std::move(hangup),
                             std::move(hold));
}

}  // namespace

void spawn_tcp_connection(tcp::socket socket, tcp::endpoint peer, std::string listener,
                          std::shared_ptr<const ServiceContext> ctx, ProtocolFlags flags) {
    // The signal through which a client's hang-up cancels the request it is waiting for.
    auto hangup = std::make_shared<asio::cancellation_signal>();
    auto ex = socket.get_executor();
    // Counted for the drain from its accept, not from when its task first runs: a worker that
    // finished draining must not exit with an accepted connection whose task is still queued.
    DrainGuard guard(ctx->tracker);
    spawn_connection_task(ex,
                          run_tcp_connection(std::move(socket), peer, std::move(listener), std::move(ctx), flags,
                                             hangup, std::move(guard)),
                          hangup, "HTTP");
}

}  // namespace kirvo::serving
