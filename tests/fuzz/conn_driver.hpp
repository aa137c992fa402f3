#pragma once
// Serves one client connection whose bytes are a fuzz input: the connection code runs over one
// end of a Unix socket pair, the input waits in the other. What the server answers is read and
// dropped as it comes, and the client's end of stream is given only once the server has taken
// everything and waits for more, so that pipelined requests and streams are all served.
// Requests go to a stand-in handler that reads the whole body and answers with a small body.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/body.hpp"
#include "serving/connection_common.hpp"
#include "serving/drain.hpp"
#include "serving/serve_conn.hpp"

namespace kirvo::fuzz {

inline std::shared_ptr<const serving::ServiceContext> fuzz_service_context() {
    auto ctx = std::make_shared<serving::ServiceContext>();
    ctx->settings.tcp_nodelay = false;
    ctx->settings.http2_max_concurrent_streams = 16;
    ctx->tracker = std::make_shared<serving::DrainTracker>();
    ctx->handler = [](core::Request req, const core::ConnInfo&) -> boost::asio::awaitable<core::Result<core::Response>> {
        std::size_t body_len = 0;
        if (req.body) {
            auto body = co_await core::read_body_to_string(*req.body, 1u << 20);
            if (!body.ok()) co_return std::move(body).error();
            body_len = body->size();
        }
        core::Response resp;
        resp.headers.append("content-type", "text/plain");
        // Answers of different sizes, some larger than a frame and the initial window.
        resp.body = core::Body(std::string((req.target.size() * 97 + body_len) % 70000, 'x'));
        co_return resp;
    };
    return ctx;
}

// Reads and drops what the server wrote; how many bytes that was.
inline std::size_t drain_client(int fd) {
    char buf[65536];
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

inline void serve_fuzz_connection(const std::uint8_t* data, std::size_t size, serving::ProtocolFlags flags) {
    namespace asio = boost::asio;
    static const auto ctx = fuzz_service_context();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    const int client = fds[1];
    std::size_t sent = 0;
    auto feed = [&] {
        while (sent < size) {
            ssize_t n = ::send(client, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    };

    asio::io_context io;
    // The connection code only reads, writes, cancels and closes: a Unix stream socket serves.
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) {
        ::close(fds[0]);
        ::close(client);
        return;
    }
    core::ConnInfo base;
    base.set_peer_addr("192.0.2.1");
    base.peer_port = 40000;
    base.set_local_addr("192.0.2.2");
    base.local_port = 80;
    base.listener = "0.0.0.0:80";
    base.connection_id = 1;
    auto hangup = std::make_shared<asio::cancellation_signal>();
    bool done = false;
    asio::co_spawn(io, serving::serve_http_conn(std::move(sock), ctx, base, flags, hangup),
                   asio::bind_cancellation_slot(hangup->slot(), [&](std::exception_ptr e, core::Status) {
                       if (e) std::abort();  // the connection task lets nothing escape
                       done = true;
                   }));
    bool shut = false;
    while (!done) {
        feed();
        const std::size_t ran = io.poll();
        const std::size_t read = drain_client(client);
        if (done) break;
        if (ran > 0 || read > 0) continue;
        if (io.stopped()) break;
        if (sent < size) continue;
        if (!shut) {
            // Everything was taken and the server waits: end the client's side.
            ::shutdown(client, SHUT_WR);
            shut = true;
            continue;
        }
        io.run_one();
    }
    ::close(client);
    io.restart();
    io.run();
    if (!done) std::abort();
}

}  // namespace kirvo::fuzz
