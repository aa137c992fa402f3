/*
 * Runs a prepared listener: an endpoint takes it over and starts, and a spawned task then waits
 * for the shutdown signal to stop admission. A failed start returns its error before any task
 * exists.
 */
#include "serving/quic/http3_service.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"
#include "serving/quic/endpoint.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> accept_task(std::shared_ptr<quic::Endpoint> endpoint, ShutdownReceiver shutdown) {
    co_await shutdown.wait();
    endpoint->stop_accepting();
}

}  // namespace

core::Result<TaskHandle> run_http3_listener(std::shared_ptr<Http3Listener> listener, const asio::any_io_executor& ex,
                                            std::shared_ptr<const ServiceContext> ctx, ShutdownReceiver shutdown,
                                            std::uint64_t handshake_limit) {
    // Copied now because the listener is moved away on the next line, while the log and the task
    // name still need it.
    const std::string address = listener->address();
    auto endpoint = std::make_shared<quic::Endpoint>(ex, std::move(listener), std::move(ctx), handshake_limit);
    KIRVO_TRY_VOID(endpoint->start());
    logging::info("kirvo", fmt::format("HTTP/3 enabled on {}", address));
    return spawn_task(ex, accept_task(std::move(endpoint), std::move(shutdown)), "HTTP/3 listener " + address);
}

}  // namespace kirvo::serving
