// The layer-4 service group: starting it from pre-bound sockets, TCP forwarding against a real
// upstream (socat), the drain count, the UDP in-flight cap, and the pure decisions (upstream
// addresses, the UDP loop guard).

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <cstring>
#include <functional>

#include "logging/capture.hpp"
#include "stream/services.hpp"
#include "stream/udp_forward.hpp"
#include "stream/upstream.hpp"
#include "unit/serving/test_support.hpp"

using namespace kirvo;
using namespace kirvo::serving::test;
using kirvo::stream::PreboundStream;
namespace ip = boost::asio::ip;

namespace {

// The listen text is mostly decoration in these tests: the sockets are bound beforehand, and the
// tests learn the real port from the descriptor.
config::StreamProxyConfig service(std::string name, std::string listen, std::string upstream,
                                  std::string protocol = "tcp") {
    config::StreamProxyConfig c;
    c.name = std::move(name);
    c.listen = std::move(listen);
    c.proxy_pass = std::move(upstream);
    c.protocol = std::move(protocol);
    return c;
}

// A free loopback port (nothing listens on it once this returns).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The port field was left at zero, so bind let the kernel choose; the number has to be read
    // back while the socket is still open.
    const std::uint16_t port = local_port(fd);
    ::close(fd);
    return port;
}

// Polls every 20 ms on the steady clock, so changes to the wall clock cannot stretch or cut the
// wait. The last call after the deadline catches a condition that came true during the final
// sleep, and makes a limit of zero still check once.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// Whether a plain socket (no address or port reuse) can take the port: only when no other socket
// holds it any more.
bool udp_port_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
}

// An echo upstream: socat answers every connection with what it reads and passes the half-close.
class SocatEcho {
public:
    // The fork option matters for the readiness loop below: each probe is itself a connection, and
    // without fork socat would serve that one and exit. With 500 tries and 10 ms between them, the
    // loop gives socat at least 5 seconds to begin listening.
    SocatEcho() : port_(free_port()) {
        const std::string listen = "TCP4-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
        std::vector<std::string> argv{"socat", listen, "EXEC:cat"};
        std::vector<char*> args;
        // The pointers refer into argv's strings, so argv must stay unchanged until the spawn call
        // has returned. The list ends with a null pointer, as posix_spawnp requires.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid_, "socat", nullptr, nullptr, args.data(), environ), 0);
        for (int i = 0; i < 500 && !RawClient(port_).connected(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~SocatEcho() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

struct Group {
    boost::asio::thread_pool pool{2};
    std::unique_ptr<serving::ActiveServices> services;
};

// The pool is handed over by address, so it has to outlive the services. The tests declare it
// before the group, which destroys it after the group.
stream::StreamRuntime runtime_of(Runtime& rt, boost::asio::thread_pool& pool) {
    return stream::StreamRuntime{rt.runtime().executors, &pool, {}};
}

// The descriptors inside the streams go to the service group with this call, on failure too: no
// test closes them afterwards.
core::Result<serving::ActiveServices> start(Runtime& rt, boost::asio::thread_pool& pool,
                                            std::vector<PreboundStream> streams) {
    return stream::start_stream_services(std::move(streams), runtime_of(rt, pool));
}

// With a timeout of zero the wait becomes a snapshot: it tells whether the group counts as drained
// right now. The group is a parameter of the lambda rather than a capture, so the reference lives
// in the coroutine frame and does not depend on the closure object.
bool drained_now(Runtime& rt, serving::ActiveServices& g) {
    return rt.run([](serving::ActiveServices& g) -> asio::awaitable<bool> {
        co_return co_await g.wait_for_drain(std::chrono::milliseconds(0));
    }(g));
}

// Blocks until the group's stop has run to its end. StoppingEndsEveryLoopWithoutAnError relies on
// this when it probes the closed port straight afterwards, with no retry.
void stop(Runtime& rt, serving::ActiveServices& g) {
    rt.run_void([](serving::ActiveServices& g) -> asio::awaitable<void> { co_await g.stop(); }(g));
}

// Asks for port 0 and reports the port the kernel picked. The descriptor is returned raw, and the
// caller passes it on in a PreboundStream.
int bound_tcp(std::uint16_t* port) {
    auto fd = serving::bind_listener("127.0.0.1:0", config::SocketTuningConfig{});
    EXPECT_TRUE(fd.ok());
    *port = local_port(*fd);
    return *fd;
}

// Datagram counterpart of bound_tcp. The kernel fills in the port in network byte order, hence the
// ntohs.
int bound_udp(std::uint16_t* port) {
    auto fd = serving::bind_udp_listener("127.0.0.1:0", 0, 0);
    EXPECT_TRUE(fd.ok());
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return *fd;
}

// A braced initializer list would copy its element; push_back with a move hands over the one
// object together with its descriptors.
std::vector<PreboundStream> one(PreboundStream s) {
    std::vector<PreboundStream> v;
    v.push_back(std::move(s));
    return v;
}

}  // namespace

TEST(UpstreamAddress, Parses) {
    struct Case {
        std::string text, host;
        std::uint16_t port;
        std::string error;
    };
    // The port is what follows the last colon, so "::1:80" gives host ::1 and port 80 even without
    // brackets, while brackets are stripped when present. Host names stay text at this step.
    // Without a port part the address as a whole is refused; a port that is not a number, or is
    // above 65535, gets the port error.
    const std::vector<Case> cases = {
        {"10.0.0.5:5432", "10.0.0.5", 5432, ""},
        {"[::1]:53", "::1", 53, ""},
        {"db.internal:5432", "db.internal", 5432, ""},
        {"::1:80", "::1", 80, ""},
        {"db.internal", "", 0, "io error: invalid socket address"},
        {"db.internal:http", "", 0, "io error: invalid port value"},
        {"db.internal:65536", "", 0, "io error: invalid port value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = stream::parse_upstream_address(c.text);
        // An empty error text marks a row that must parse; the other rows compare the displayed
        // error and skip the host and port checks.
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
}

TEST(UdpLoopGuard, ComparesAddressAndPortTogether) {
    const auto ep = [](const char* a, std::uint16_t p) { return ip::udp::endpoint(ip::make_address(a), p); };
    const std::vector<stream::ResolvedUpstream> upstream = {{ip::make_address("127.0.0.1"), 53},
                                                           {ip::make_address("10.0.0.53"), 53}};
    const auto local = [](const ip::address& a) { return a.to_string() == "192.0.2.10" || a.is_loopback(); };
    struct Case {
        std::string name;
        ip::udp::endpoint source, listen;
        bool loops;
    };
    // Address and port must match as a pair. A source on loopback port 40000 shares the first
    // upstream's address but not its port 53, so it passes; the same address on port 53 loops. For
    // the process's own listeners the source must be local and its port in the list: 18415 is
    // listed and loops, 18416 is not and passes. Port 0 counts as a loop whatever the address.
    const std::vector<Case> cases = {
        {"a local client of a local upstream", ep("127.0.0.1", 40000), ep("0.0.0.0", 5353), false},
        {"the upstream's address and port", ep("127.0.0.1", 53), ep("0.0.0.0", 5353), true},
        {"the upstream's second address", ep("10.0.0.53", 53), ep("0.0.0.0", 5353), true},
        {"the upstream's address on another port", ep("10.0.0.53", 54), ep("0.0.0.0", 5353), false},
        {"an IPv4-mapped upstream address", ep("::ffff:10.0.0.53", 53), ep("::", 5353), true},
        {"port 0", ep("198.51.100.7", 0), ep("0.0.0.0", 5353), true},
        {"own address and port", ep("192.0.2.10", 5353), ep("192.0.2.10", 5353), true},
        {"own port from another address", ep("192.0.2.11", 5353), ep("192.0.2.10", 5353), false},
        {"wildcard: a local address on the own port", ep("192.0.2.10", 5353), ep("0.0.0.0", 5353), true},
        {"wildcard: a remote address on the own port", ep("198.51.100.7", 5353), ep("0.0.0.0", 5353), false},
        {"IPv6 wildcard: loopback on the own port", ep("::ffff:127.0.0.1", 5353), ep("::", 5353), true},
        // Another UDP listener of the process: a reply it sends from there would come back.
        {"a local address on another service's port", ep("127.0.0.1", 18415), ep("127.0.0.1", 18414), true},
        {"a mapped local address on another service's port", ep("::ffff:192.0.2.10", 8443), ep("::", 5353), true},
        {"a remote address on another service's port", ep("198.51.100.7", 18415), ep("127.0.0.1", 18414), false},
        {"a local address on a port no listener has", ep("127.0.0.1", 18416), ep("127.0.0.1", 18414), false},
    };
    // Port 5353 is left out on purpose of the comparison: rows listening there that expect a loop
    // on 5353 are decided by the listen endpoint, not by this list.
    const std::vector<std::uint16_t> own_ports = {18414, 18415, 8443};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream::is_forwarding_loop(c.source, upstream, c.listen, own_ports, local), c.loops);
    }
}

TEST(UdpArrival, TheReplyLeavesFromTheAddressTheDatagramWentTo) {
    // A wildcard socket on a free port, and a client connected to a second loopback address.
    const int service = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(service, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(service, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    // Overwrites the structure with the port the kernel chose; the client's target below is a copy
    // of it with another address.
    ASSERT_EQ(::getsockname(service, reinterpret_cast<sockaddr*>(&any), &len), 0);
    // Must be on before the datagram is received, since the address it was sent to arrives as
    // control data next to the payload. The wildcard socket's own name would not reveal it.
    ASSERT_TRUE(stream::enable_arrival_addresses(service, AF_INET));
    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = any;
    ::inet_pton(AF_INET, "127.0.0.5", &to.sin_addr);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(client, "q", 1, 0), 1);

    char buf[16];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    // The kernel writes cmsghdr records into this buffer, so it needs their alignment. A buffer
    // too small for the record would have it cut off, and the arrival address would be lost.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ASSERT_EQ(::recvmsg(service, &msg, 0), 1);
    const stream::ArrivalAddress arrival = stream::arrival_address_of(msg);
    ASSERT_EQ(arrival.family, AF_INET);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &arrival.v4, text, sizeof text), "127.0.0.5");

    // The endpoint is filled as raw socket address bytes. recvmsg has set msg_namelen to the
    // length really written, and resize tells the endpoint how much of its storage is valid.
    ip::udp::endpoint peer;
    std::memcpy(peer.data(), &from, msg.msg_namelen);
    peer.resize(msg.msg_namelen);
    EXPECT_EQ(stream::send_reply(service, std::span<const char>("answer", 6), peer, arrival), 0);
    // The connected client hears only from 127.0.0.5.
    pollfd p{client, POLLIN, 0};
    // Bounds the wait to 10 seconds: a reply sent from a different source address is filtered out
    // by the kernel, and a bare recv would then block for good.
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 6);
    ::close(client);
    ::close(service);
}

TEST(UdpLoopGuard, LocalAddresses) {
    // The whole 127 block counts as local, not just its first address; the last address belongs to
    // a range reserved for documentation.
    EXPECT_TRUE(stream::is_local_address(ip::make_address("127.0.0.1")));
    EXPECT_TRUE(stream::is_local_address(ip::make_address("127.0.0.2")));
    EXPECT_FALSE(stream::is_local_address(ip::make_address("192.0.2.99")));
}

TEST(StreamServices, AnEmptyGroupDrainsAndStopsAtOnce) {
    Runtime rt;
    boost::asio::thread_pool pool(1);
    // Having nothing to serve is a success with an empty group, not an error.
    auto g = start(rt, pool, {});
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->task_count(), 0u);
    EXPECT_TRUE(drained_now(rt, *g));
    stop(rt, *g);
}

TEST(StreamServices, SkipsAStreamWithoutSocketsAndServesOneWithBothAsTcp) {
    Runtime rt;
    boost::asio::thread_pool pool(1);
    SocatEcho echo;
    std::uint16_t tcp_port = 0, udp_port = 0;
    const int tcp_fd = bound_tcp(&tcp_port);
    const int udp_fd = bound_udp(&udp_port);
    std::vector<PreboundStream> streams;
    // A descriptor of -1 means there is no such socket. This stream has neither and adds no task;
    // the next has both and is served over TCP, which leaves the single task expected below.
    streams.emplace_back(service("none", "127.0.0.1:1", echo.address()), -1, -1, false);
    streams.emplace_back(service("both", "127.0.0.1:0", echo.address()), tcp_fd, udp_fd, false);
    auto g = start(rt, pool, std::move(streams));
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->task_count(), 1u);
    EXPECT_TRUE(udp_port_free(udp_port)) << "the UDP socket of a TCP-served stream is closed";

    RawClient c(tcp_port);
    ASSERT_TRUE(c.connected());
    c.send("ping");
    EXPECT_EQ(c.read_exact(4), "ping");
    stop(rt, *g);
}

TEST(StreamServices, AFailedRegistrationClosesWhatIsLeftAndEndsTheStartedServicesQuietly) {
    logging::EventCapture cap;
    Runtime rt;
    boost::asio::thread_pool pool(1);
    std::uint16_t first_port = 0, third_port = 0;
    const int first = bound_tcp(&first_port);
    // A valid descriptor that is no socket: it opens without trouble and fails when it is
    // registered. Its place in the middle matters, as the first service has then been started
    // while the third still waits with an open descriptor.
    const int not_a_socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int third = bound_udp(&third_port);
    std::vector<PreboundStream> streams;
    streams.emplace_back(service("first", "127.0.0.1:0", "127.0.0.1:9"), first, -1, false);
    streams.emplace_back(service("second", "127.0.0.1:0", "127.0.0.1:9"), not_a_socket, -1, false);
    streams.emplace_back(service("third", "127.0.0.1:0", "127.0.0.1:9", "udp"), -1, third, false);
    auto g = start(rt, pool, std::move(streams));
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().is(core::KirvoError::Kind::Io)) << g.error().display();
    // Checked without waiting, so the leftover descriptor must be closed by the time the failed
    // start returns.
    EXPECT_TRUE(udp_port_free(third_port));
    // The first service's loop ends on its own: its listener closes.
    EXPECT_TRUE(wait_for([&] { return !RawClient(first_port).connected(); }, 5s));
    // Ending a started service because a later one failed is a cancellation, and must not be
    // logged as a failure of that service.
    for (const auto& e : cap.events())
        EXPECT_EQ(e.message.find("stream proxy first failed"), std::string::npos) << e.message;
}

TEST(StreamServices, TcpStreamsCountTowardTheDrainAndPassTheHalfClose) {
    Runtime rt;
    boost::asio::thread_pool pool(1);
    SocatEcho echo;
    std::uint16_t port = 0;
    auto g = start(rt, pool, one(PreboundStream(service("echo", "127.0.0.1:0", echo.address()), bound_tcp(&port), -1, false)));
    ASSERT_TRUE(g.ok()) << g.error().display();
    {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        c.send("hello");
        EXPECT_EQ(c.read_exact(5), "hello");
        // The client is still connected, so this one stream keeps the group from being drained.
        EXPECT_FALSE(drained_now(rt, *g));
        // The client's end of stream reaches the upstream, whose own end comes back.
        c.send(" world");
        // Closes the sending direction alone. If the forwarder answered this by closing both
        // directions, the bytes still on their way back could be lost and read_all would come up
        // short.
        c.shutdown_write();
        bool closed = false;
        EXPECT_EQ(c.read_all(&closed), " world");
        EXPECT_TRUE(closed);
    }
    // The client may see the end of the stream slightly before the service has finished with the
    // connection, so this waits up to 10 seconds instead of taking a snapshot.
    EXPECT_TRUE(rt.run([](serving::ActiveServices& g) -> asio::awaitable<bool> {
        co_return co_await g.wait_for_drain(std::chrono::seconds(10));
    }(*g)));
    stop(rt, *g);
}

TEST(StreamServices, DataBehindAProxyHeaderReachesTheUpstreamFirst) {
    Runtime rt;
    boost::asio::thread_pool pool(1);
    SocatEcho echo;
    std::uint16_t port = 0;
    // The last argument of the stream makes the service expect a PROXY header in front of the
    // data.
    auto g = start(rt, pool, one(PreboundStream(service("pp", "127.0.0.1:0", echo.address()), bound_tcp(&port), -1, true)));
    ASSERT_TRUE(g.ok()) << g.error().display();
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    // One segment: header and data together.
    c.send("PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\nhello");
    // Getting exactly these bytes first shows two things: the header is not forwarded, and the
    // data read along with it is passed on rather than discarded. The second exchange then checks
    // that later data follows in order.
    EXPECT_EQ(c.read_exact(5), "hello");
    c.send(" again");
    EXPECT_EQ(c.read_exact(6), " again");
    stop(rt, *g);
}

TEST(StreamServices, AClientResetIsReportedAtWarn) {
    logging::EventCapture cap;
    Runtime rt;
    boost::asio::thread_pool pool(1);
    SocatEcho echo;
    std::uint16_t port = 0;
    auto g = start(rt, pool, one(PreboundStream(service("rst", "127.0.0.1:0", echo.address()), bound_tcp(&port), -1, false)));
    ASSERT_TRUE(g.ok()) << g.error().display();
    {
        RawClient c(port);
        ASSERT_TRUE(c.connected());
        // A completed round trip proves that the upstream connection stands and data is flowing,
        // so the reset hits a running stream and not one still being set up.
        c.send("x");
        EXPECT_EQ(c.read_exact(1), "x");
        c.reset();
    }
    // The client's port differs from run to run, so the message is matched by its start up to the
    // port and by the error text behind it. Calling rfind with position 0 is a starts-with test.
    EXPECT_TRUE(wait_for([&] {
        for (const auto& e : cap.events())
            if (e.level == logging::Level::Warn && e.message.rfind("stream tcp connection from 127.0.0.1:", 0) == 0 &&
                e.message.find("failed: io error: Connection reset by peer") != std::string::npos)
                return true;
        return false;
    }, 10s));
    stop(rt, *g);
}

TEST(StreamServices, UdpDatagramsBeyondTheInflightCapAreDropped) {
    logging::EventCapture cap;
    Runtime rt;
    boost::asio::thread_pool pool(1);
    // An upstream that never answers: every datagram task waits its full 2 seconds.
    std::uint16_t silent_port = 0;
    // Bound so that datagrams can be received and counted, but the test sends nothing back from
    // it.
    const int silent = bound_udp(&silent_port);
    std::uint16_t port = 0;
    auto g = start(rt, pool,
                   one(PreboundStream(service("cap", "127.0.0.1:0", "127.0.0.1:" + std::to_string(silent_port), "udp"),
                                      -1, bound_udp(&port), false)));
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_TRUE(drained_now(rt, *g)) << "datagrams never count towards the drain";

    const int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each datagram is received by the upstream once its task took a permit.
    std::size_t received = 0;
    char buf[64];
    // Sending one at a time and waiting for its arrival means that no datagram is lost to a full
    // socket buffer and each one counted holds a permit. The loop has to finish, and datagram 257
    // has to follow, while the first tasks are still within their 2 seconds; otherwise permits
    // would be free again and nothing would be dropped.
    for (int i = 0; i < 256; ++i) {
        ::sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{silent, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1 && ::recv(silent, buf, sizeof buf, 0) == 1) ++received;
    }
    // With fewer than 256 the cap would not be reached, and the checks that follow would mean
    // nothing.
    ASSERT_EQ(received, 256u);
    ::sendto(client, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const auto has = [&](std::string_view prefix) {
        for (const auto& e : cap.events())
            if (e.message.rfind(prefix, 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(wait_for([&] { return has("stream cap udp dropping datagram from 127.0.0.1:"); }, 10s));
    // The prefix check above cannot see the end of the message, where the cap's value stands, so
    // the events are searched once more for it.
    bool shows_cap = false;
    for (const auto& e : cap.events())
        if (e.message.find("udp dropping datagram from") != std::string::npos)
            shows_cap = shows_cap || e.message.ends_with("due to inflight cap 256");
    EXPECT_TRUE(shows_cap);
    // Once the waiting tasks end with their timeout, datagrams are taken again.
    EXPECT_TRUE(wait_for([&] { return has("stream cap udp upstream recv timeout"); }, 10s));
    bool taken_again = false;
    // A datagram sent before a permit is free is simply dropped, so it is sent again, up to 50
    // times with 200 ms each, about 10 seconds. The earlier 256 were read from the socket and the
    // one beyond the cap was dropped, so anything readable here is new.
    for (int i = 0; i < 50 && !taken_again; ++i) {
        ::sendto(client, "r", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{silent, POLLIN, 0};
        taken_again = ::poll(&p, 1, 200) == 1;
    }
    EXPECT_TRUE(taken_again);
    ::close(client);
    ::close(silent);
    stop(rt, *g);
}

TEST(StreamServices, StoppingEndsEveryLoopWithoutAnError) {
    // Declared before the runtime and the group, so it is in place before they can log and is
    // destroyed after them.
    logging::EventCapture cap;
    Runtime rt;
    boost::asio::thread_pool pool(1);
    std::uint16_t tcp_port = 0, udp_port = 0;
    std::vector<PreboundStream> streams;
    streams.emplace_back(service("t", "127.0.0.1:0", "127.0.0.1:9"), bound_tcp(&tcp_port), -1, false);
    streams.emplace_back(service("u", "127.0.0.1:0", "127.0.0.1:9", "udp"), -1, bound_udp(&udp_port), false);
    auto g = start(rt, pool, std::move(streams));
    ASSERT_TRUE(g.ok()) << g.error().display();
    EXPECT_EQ(g->task_count(), 2u);
    stop(rt, *g);
    // Nothing accepts on the port once stop has returned.
    EXPECT_FALSE(RawClient(tcp_port).connected());
    // Cancelling a pending accept or receive surfaces as an error code inside the loops; stopping
    // must not turn it into an Error event. Events at lower levels are allowed.
    for (const auto& e : cap.events()) EXPECT_NE(e.level, logging::Level::Error) << e.message;
}
