// Listening sockets and the options of accepted connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/capture.hpp"
#include "serving/socket_options.hpp"
#include "support/socket_fd.hpp"

using namespace kirvo;
using namespace kirvo::serving;

using Fd = kirvo::test::OwnedFd;
using kirvo::test::local_port;

namespace {

// A failed call leaves -1, which equals none of the exact values the tests expect, so an
// unsupported option cannot pass for one that reads 0.
int get_int(int fd, int level, int opt) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, opt, &v, &len);
    return v;
}

}  // namespace

TEST(BindListener, ListeningNonBlockingCloseOnExecWithPortReuse) {
    config::SocketTuningConfig s;
    auto a = bind_listener("127.0.0.1:0", s);
    ASSERT_TRUE(a.ok()) << a.error().display();
    Fd fa{*a};
    EXPECT_EQ(get_int(fa.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(get_int(fa.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(get_int(fa.fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_TRUE(::fcntl(fa.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fa.fd, F_GETFD) & FD_CLOEXEC);
    // A second worker binding the same address succeeds.
    const std::string addr = "127.0.0.1:" + std::to_string(local_port(fa.fd));
    // Linux lets a second socket listen on the same port only when both set SO_REUSEPORT before
    // binding. `fa` is still open here, so this bind would fail with EADDRINUSE if either listener
    // lacked the option.
    auto b = bind_listener(addr, s);
    ASSERT_TRUE(b.ok()) << b.error().display();
    Fd fb{*b};
    EXPECT_EQ(local_port(fb.fd), local_port(fa.fd));
}

TEST(BindListener, Ipv6Loopback) {
    config::SocketTuningConfig s;
    auto a = bind_listener("[::1]:0", s);
    // Only EADDRNOTAVAIL, a host without the ::1 address, skips the test; another error falls
    // through to the assertion and fails it.
    if (!a.ok() && a.error().io_error() && a.error().io_error()->code == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6";
    ASSERT_TRUE(a.ok()) << a.error().display();
    Fd f{*a};
    EXPECT_EQ(get_int(f.fd, SOL_SOCKET, SO_DOMAIN), AF_INET6);
}

TEST(BindListener, AddressesThatAreNotIpAndPortAreRefused) {
    config::SocketTuningConfig s;
    // One way each to miss the form: a host name, no port, an empty port, a port one above 65535,
    // an octet above 255, IPv6 without brackets, brackets without a colon or without a port, a
    // signed port, nothing at all.
    for (const char* addr : {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "300.1.1.1:80",
                             "::1:80", "[::1]80", "[::1]", "127.0.0.1:+80", ""}) {
        SCOPED_TRACE(addr);
        auto r = bind_listener(addr, s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        EXPECT_EQ(r.error().text(), std::string("invalid listen addr ") + addr + ": invalid socket address syntax");
        auto u = bind_udp_listener(addr, 0, 0);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error().text(), r.error().text());
    }
}

// The holder does not set SO_REUSEPORT, and the kernel shares a port only if all its sockets ask
// for it, so the option on the new listener does not help.
TEST(BindListener, AddressHeldWithoutPortReuseIsInUse) {
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    Fd fo{other};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(local_port(other));
    auto r = bind_listener(addr, config::SocketTuningConfig{});
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->code, EADDRINUSE);
    EXPECT_EQ(r.error().text(), "failed to bind tcp listener " + addr + ": " + core::IoError::from_errno(EADDRINUSE).message);
}

TEST(BindListener, BestEffortTuningFollowsTheSettings) {
    struct Case {
        bool fastopen;
        bool defer;
    } cases[] = {{true, true}, {false, false}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fastopen << c.defer);
        config::SocketTuningConfig s;
        s.tcp_fastopen = c.fastopen;
        // The queue length is set in all three cases: reading back 77 shows that the setting
        // reaches the kernel, and reading 0 shows that the switch wins over the length.
        s.tcp_fastopen_queue = 77;
        s.tcp_defer_accept = c.defer;
        s.tcp_listener_rcvbuf = 0;
        s.tcp_listener_sndbuf = 0;
        auto r = bind_listener("127.0.0.1:0", s);
        ASSERT_TRUE(r.ok());
        Fd f{*r};
        EXPECT_EQ(get_int(f.fd, IPPROTO_TCP, TCP_FASTOPEN), c.fastopen ? 77 : 0);
        // Compared with zero only, since Linux keeps this time as a number of SYN-ACK retries and
        // can report other seconds than were set.
        EXPECT_EQ(get_int(f.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT) != 0, c.defer);
    }
}

TEST(BindListener, HugeBufferSizesAreClampedNotFatal) {
    config::SocketTuningConfig s;
    // 2^40 does not fit the `int` that setsockopt takes, and its low 32 bits are zero, so plain
    // truncation would ask for a size of 0.
    s.tcp_listener_rcvbuf = std::uint64_t(1) << 40;
    s.tcp_listener_sndbuf = std::uint64_t(1) << 40;
    logging::EventCapture cap;
    auto r = bind_listener("127.0.0.1:0", s);
    ASSERT_TRUE(r.ok());
    Fd f{*r};
    EXPECT_FALSE(cap.has(logging::Level::Trace, "socket tuning skipped"));
    EXPECT_GT(get_int(f.fd, SOL_SOCKET, SO_RCVBUF), 0);
}

TEST(BestEffortSetsockopt, FailureIsOneTraceEvent) {
    // A UDP socket refuses TCP-level options, which makes this failure certain; the capture exists
    // before the call so that it sees the event.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    Fd f{udp};
    logging::EventCapture cap;
    best_effort_setsockopt_i32(udp, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1, "TCP_DEFER_ACCEPT", "1.2.3.4:5");
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Trace);
    EXPECT_EQ(events[0].message, "socket tuning skipped");
    EXPECT_EQ(*events[0].field("option"), "TCP_DEFER_ACCEPT");
    EXPECT_EQ(*events[0].field("addr"), "1.2.3.4:5");
    EXPECT_NE(events[0].field("error"), nullptr);
}

TEST(BindUdpListener, BoundNonBlocking) {
    auto r = bind_udp_listener("127.0.0.1:0", 1 << 20, 0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    Fd f{*r};
    EXPECT_EQ(get_int(f.fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(get_int(f.fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_TRUE(::fcntl(f.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(local_port(f.fd), 0);
}

TEST(ApplyTcpTuning, SetsNoDelayAndCork) {
    auto l = bind_listener("127.0.0.1:0", config::SocketTuningConfig{});
    ASSERT_TRUE(l.ok());
    Fd fl{*l};
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    Fd fc{c};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(local_port(fl.fd));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::send(c, "x", 1, 0);  // deferred accept waits for data
    int a = -1;
    // The listener is non-blocking, so accept4 returns -1 until the connection is ready; 200 tries
    // 10 ms apart bound the wait at about two seconds.
    for (int i = 0; i < 200 && a < 0; ++i) {
        a = ::accept4(fl.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (a < 0) ::usleep(10000);
    }
    ASSERT_GE(a, 0);
    Fd fa{a};
    struct Case {
        bool nodelay, cork;
    } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
    // The cases share one socket, in an order where both options go on and off again, cork as off,
    // on, on, off, so `apply_tcp_tuning` has to clear an option as well as set it.
    for (const auto& k : cases) {
        apply_tcp_tuning(a, k.nodelay, k.cork);
        EXPECT_EQ(get_int(a, IPPROTO_TCP, TCP_NODELAY) != 0, k.nodelay);
        EXPECT_EQ(get_int(a, IPPROTO_TCP, TCP_CORK) != 0, k.cork);
    }
    set_tcp_cork(a, true);
    EXPECT_EQ(get_int(a, IPPROTO_TCP, TCP_CORK), 1);
    set_tcp_cork(a, false);
    EXPECT_EQ(get_int(a, IPPROTO_TCP, TCP_CORK), 0);
}
