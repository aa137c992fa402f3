#include "serving/accept_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/error.hpp"
#include "logging/log.hpp"
#include "serving/accept_backoff.hpp"
#include "serving/connection_common.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> run_accept_loop(ShutdownReceiver shutdown, std::shared_ptr<tcp::acceptor> acceptor,
                                      std::vector<asio::any_io_executor> conn_executors, AcceptLoopLabels labels,
                                      std::function<ConnectionStarter(const std::string&)> make_starter) {
    boost::system::error_code ec;
    const tcp::endpoint local = acceptor->local_endpoint(ec);
    if (ec) {
        logging::error("kirvo", fmt::format("{}: {}", labels.failed, core::KirvoError::io_errno(ec.value()).display()));
        co_return;
    }
    const std::string listener = endpoint_text(local);
    const ConnectionStarter start = make_starter(listener);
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
            start(std::move(socket), peer);
            continue;
        }
        const auto delay = backoff.on_error(aec.value());
        if (delay.count() == 0) continue;
        if (backoff.may_log(AcceptBackoff::Clock::now())) {
            const std::string text = core::KirvoError::io_errno(aec.value()).display();
            logging::error("kirvo", fmt::format("{}: {}", labels.accept_error, text),
                           {{"addr", listener}, {"pause_ms", static_cast<std::int64_t>(delay.count())},
                            {"suppressed", backoff.take_suppressed()}});
        }
        pause->expires_after(delay);
        (void)co_await pause->async_wait(core::use_nothrow);
    }
    acceptor->close(ec);
}

}  // namespace kirvo::serving
