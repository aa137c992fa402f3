#include "serving/accept_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/pooled_alloc.hpp"
#include "logging/log.hpp"
#include "serving/accept_backoff.hpp"
#include "serving/connection_common.hpp"

namespace kirvo::serving {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An accepted socket is non-blocking already (accept4 made it so) and nobody's duplicate.
void adopt_accepted(tcp::socket& socket) noexcept { core::adopt_own_descriptor(socket); }

}  // namespace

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

    const tcp protocol = local.protocol();
    const int listen_fd = acceptor->native_handle();
    std::size_t turn = 0;
    // accept4 hands the connection over non-blocking and close-on-exec (connections must not
    // leak into anything the worker starts) without further system calls. The descriptor, or
    // -1 with errno set.
    auto accept_one = [&]() -> int {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return fd;
        const asio::any_io_executor& target = conn_executors[turn++ % conn_executors.size()];
        boost::system::error_code aec;
        tcp::socket socket(target);
        {
            // The event loop's record of the socket lasts as long as the connection.
            core::pooled::LongLivedScope long_lived;
            socket.assign(protocol, fd, aec);
        }
        if (aec) {
            ::close(fd);
            return fd;
        }
        adopt_accepted(socket);
        tcp::endpoint peer;
        if (len <= peer.capacity()) {
            std::memcpy(peer.data(), &ss, len);
            peer.resize(len);
        }
        start(std::move(socket), peer);
        return fd;
    };

    AcceptBackoff backoff;
    constexpr int kAcceptBurst = 8;
    int burst = 0;
    while (!shutdown.stopped()) {
        if (accept_one() >= 0) {
            backoff.reset();
            // Let the connections already taken make progress before a burst of new ones is
            // taken in full: a connection's first answer should not wait behind a hundred
            // accepts.
            if (++burst == kAcceptBurst) {
                burst = 0;
                co_await asio::post(ex, asio::use_awaitable);
            }
            continue;
        }
        burst = 0;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            (void)co_await acceptor->async_wait(tcp::acceptor::wait_read, core::use_nothrow);
            continue;
        }
        if (labels.end_when_unusable && AcceptBackoff::shows_socket_unusable(err)) {
            logging::error("kirvo", fmt::format("{}: {}", labels.failed, core::KirvoError::io_errno(err).display()));
            break;
        }
        const auto delay = backoff.pause_after(err, labels.accept_error, listener);
        if (delay.count() == 0) continue;
        pause->expires_after(delay);
        (void)co_await pause->async_wait(core::use_nothrow);
    }
    // Connections already queued on the listener would be reset by the close (unless the
    // kernel moves them to another listener of the port: tcp_migrate_req). They are taken and
    // served; the group drains before it stops, so each closes after its answer.
    for (;;) {
        if (accept_one() >= 0) continue;
        if (errno != EINTR) break;
    }
    acceptor->close(ec);
}

}  // namespace kirvo::serving
