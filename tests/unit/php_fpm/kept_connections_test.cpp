// The idle FastCGI connections an event loop keeps: handed out most recent first, let go when
// the server closes one or sends anything unasked, never kept while a request has waited long
// on a new connection, and at most a few per loop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "php_fpm/kept_connections.hpp"

namespace kirvo::php_fpm {
namespace {

using Socket = KeptConnections::Socket;

// A connected pair: our socket on `io`, and the server's end as a plain descriptor.
std::pair<Socket, int> connection(boost::asio::io_context& io) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Socket s(io);
    s.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    return {std::move(s), fds[1]};
}

// Runs the loop's ready work until `done` holds (or a generous number of turns has passed).
template <class F>
bool run_until(boost::asio::io_context& io, F done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return done();
}

TEST(KeptConnections, HandsOutTheMostRecentIdleConnectionOfItsTarget) {
    boost::asio::io_context io;
    KeptConnections& kept = KeptConnections::of(io.get_executor());
    auto [a, server_a] = connection(io);
    auto [b, server_b] = connection(io);
    const int fd_b = b.native_handle();
    kept.put("tcp:127.0.0.1:9000", std::move(a));
    kept.put("tcp:127.0.0.1:9000", std::move(b));
    EXPECT_EQ(kept.idle_count(), 2u);
    EXPECT_FALSE(kept.take("tcp:127.0.0.1:9001").has_value());
    auto got = kept.take("tcp:127.0.0.1:9000");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->native_handle(), fd_b);
    EXPECT_EQ(kept.idle_count(), 1u);
    ::close(server_a);
    ::close(server_b);
}

TEST(KeptConnections, LetsGoOfAConnectionTheServerClosed) {
    boost::asio::io_context io;
    KeptConnections& kept = KeptConnections::of(io.get_executor());
    auto [a, server_a] = connection(io);
    kept.put("unix:/run/php.sock", std::move(a));
    ASSERT_EQ(kept.idle_count(), 1u);
    ::close(server_a);  // php-fpm ended the child that held it
    EXPECT_TRUE(run_until(io, [&] { return kept.idle_count() == 0; }));
    EXPECT_FALSE(kept.take("unix:/run/php.sock").has_value());
}

TEST(KeptConnections, NeverHandsOutAConnectionWithUnaskedBytesOrAnEnd) {
    enum class Server { Sends, Closes };
    for (const Server server : {Server::Sends, Server::Closes}) {
        SCOPED_TRACE(server == Server::Sends ? "sends unasked" : "closes");
        const auto act = [server](int& fd) {
            if (server == Server::Sends) {
                ASSERT_EQ(::write(fd, "x", 1), 1);
            } else {
                ::close(fd);
                fd = -1;
            }
        };
        boost::asio::io_context io;
        KeptConnections& kept = KeptConnections::of(io.get_executor());
        // Already there when the connection is given back: it is not kept at all.
        auto [a, server_a] = connection(io);
        act(server_a);
        kept.put("unix:/run/php.sock", std::move(a));
        EXPECT_EQ(kept.idle_count(), 0u);
        EXPECT_FALSE(kept.take("unix:/run/php.sock").has_value());
        // Arriving while it lies idle: let go as soon as the event loop has seen it.
        auto [b, server_b] = connection(io);
        kept.put("unix:/run/php.sock", std::move(b));
        ASSERT_EQ(kept.idle_count(), 1u);
        io.poll();
        act(server_b);
        io.restart();
        io.poll();
        EXPECT_EQ(kept.idle_count(), 0u);
        EXPECT_FALSE(kept.take("unix:/run/php.sock").has_value());
        for (int fd : {server_a, server_b})
            if (fd >= 0) ::close(fd);
    }
}

TEST(KeptConnections, KeepsNothingWhileARequestIsOverdueOnANewConnection) {
    boost::asio::io_context io;
    boost::asio::io_context other_io;  // another event loop of the process
    KeptConnections& kept = KeptConnections::of(io.get_executor());
    KeptConnections& other = KeptConnections::of(other_io.get_executor());
    auto [a, server_a] = connection(io);
    auto [b, server_b] = connection(io);
    auto [c, server_c] = connection(other_io);
    auto [d, server_d] = connection(io);
    kept.put("t", std::move(a));
    other.put("t", std::move(c));
    ASSERT_EQ(kept.idle_count(), 1u);
    ASSERT_EQ(other.idle_count(), 1u);
    {
        // Its own loop's idle connection goes at once, freeing the server's child for it.
        KeptConnections::OverdueWait wait;
        wait.begin(kept);
        EXPECT_EQ(kept.idle_count(), 0u);
        kept.put("t", std::move(b));
        EXPECT_EQ(kept.idle_count(), 0u);  // closed instead of kept
        // Another loop's sweep lets its idle one go too.
        EXPECT_TRUE(run_until(other_io, [&] { return other.idle_count() == 0; }));
    }
    // Once the request has its answer, connections are kept again.
    kept.put("t", std::move(d));
    EXPECT_EQ(kept.idle_count(), 1u);
    char ch;
    for (int fd : {server_a, server_b, server_c}) EXPECT_EQ(::read(fd, &ch, 1), 0);
    for (int fd : {server_a, server_b, server_c, server_d}) ::close(fd);
}

TEST(KeptConnections, KeepsAtMostItsCapPerLoop) {
    boost::asio::io_context io;
    KeptConnections& kept = KeptConnections::of(io.get_executor());
    std::vector<int> servers;
    for (std::size_t i = 0; i < KeptConnections::kMaxIdle + 3; ++i) {
        auto [s, server] = connection(io);
        servers.push_back(server);
        kept.put(i % 2 ? "a" : "b", std::move(s));
    }
    EXPECT_EQ(kept.idle_count(), KeptConnections::kMaxIdle);
    for (int fd : servers) ::close(fd);
}

}  // namespace
}  // namespace kirvo::php_fpm
