// Layer-4 services of the real binary: TCP forwarding with half-close and PROXY headers (haproxy in
// front), UDP forwarding with one reply per datagram, the loop guard, the drain on reload and the
// configuration test's errors for layer-4 files.

#include <poll.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

std::string peers_script() { return source_dir() + "/tests/e2e/l4_peers.py"; }

void write_l4(const std::string& name, const std::string& text) {
    write_file("/etc/kirvo/l4-proxies/" + name + ".conf", text);
}

std::string event_logs() { return read_file("/var/log/kirvo/kirvo.log") + read_file("/var/log/kirvo/kirvo-error.log"); }

bool log_has(const std::string& text) { return event_logs().find(text) != std::string::npos; }

// A scripted peer that listens until the test ends.
void start_peer(KirvoRun& peer, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", peers_script()};
    argv.insert(argv.end(), args.begin(), args.end());
    peer.start_program(argv);
    ASSERT_TRUE(wait_until([&] { return peer.out().find("ready") != std::string::npos; }, 60s))
        << "peer " << args[0] << " never got ready: " << peer.err();
}

// Starts a master and waits for the events that the services' loops have begun.
void start_master_for_all(KirvoRun& master, const std::vector<std::string>& started) {
    master.start();
    for (const std::string& event : started) {
        // A worker of the sanitizer build starts slowly on a busy machine.
        ASSERT_TRUE(wait_until([&] { return log_has(event); }, 60s))
            << "never saw \"" << event << "\"\nstderr:\n" << master.err() << "\nevents:\n" << event_logs();
    }
}
void start_master_for(KirvoRun& master, const std::string& started) {
    start_master_for_all(master, {started});
}

sockaddr_in loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// A connected TCP client, or -1.
int tcp_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Reads until `want` bytes arrived, the peer ended or 10 s passed.
std::string read_some_bytes(int fd, std::size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want && readable(fd, 10s)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Whether the peer closed (end of stream or reset) within 15 s.
bool closed_by_peer(int fd) {
    char buf[256];
    while (readable(fd, 15s)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
    return false;
}

std::string echo_through(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "<send failed>";
    return read_some_bytes(fd, text.size());
}

// A UDP socket bound to `ip:port` (port 0: any), with address and port reuse so that it may
// share a port with a wildcard socket.
int udp_socket(const char* ip = "127.0.0.1", std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const sockaddr_in sa = loopback(port, ip);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void udp_send(int fd, std::uint16_t port, const std::string& text) {
    const sockaddr_in sa = loopback(port);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// The next datagram within `limit`, or nothing.
std::optional<std::string> udp_receive(int fd, std::chrono::milliseconds limit = 10s) {
    if (!readable(fd, limit)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

const std::string kDebugMain = main_config(1, "log_level debug;\n");

// Sends one IPv4 UDP datagram whose source is `from_ip:from_port`, whatever socket holds that
// address: a raw socket writes the headers itself (the kernel fills in length and checksum).
bool send_forged(const char* from_ip, std::uint16_t from_port, const char* to_ip, std::uint16_t to_port,
                 const std::string& payload) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    std::string packet(28 + payload.size(), '\0');
    auto* b = reinterpret_cast<unsigned char*>(packet.data());
    b[0] = 0x45;  // IPv4, five words of header
    b[8] = 64;    // time to live
    b[9] = IPPROTO_UDP;
    ::inet_pton(AF_INET, from_ip, b + 12);
    ::inet_pton(AF_INET, to_ip, b + 16);
    const std::uint16_t udp_len = static_cast<std::uint16_t>(8 + payload.size());
    b[20] = static_cast<unsigned char>(from_port >> 8);
    b[21] = static_cast<unsigned char>(from_port & 0xff);
    b[22] = static_cast<unsigned char>(to_port >> 8);
    b[23] = static_cast<unsigned char>(to_port & 0xff);
    b[24] = static_cast<unsigned char>(udp_len >> 8);
    b[25] = static_cast<unsigned char>(udp_len & 0xff);
    // A checksum of zero: none, which IPv4 allows.
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    const sockaddr_in to = loopback(to_port, to_ip);
    const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(packet.size());
    ::close(fd);
    return sent;
}

// The "from" lines an echo peer wrote: one per datagram it answered.
std::size_t datagrams_seen(const KirvoRun& peer) {
    std::istringstream lines(peer.err());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("from ", 0) == 0) ++n;
    return n;
}

// A UDP socket connected to `ip:port` from an ephemeral port.
int udp_connected(int family, const char* ip, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
        const sockaddr_in sa = loopback(port, ip);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip, &sa.sin6_addr);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return fd;
    }
    ::close(fd);
    return -1;
}

}  // namespace

TEST(StreamTcp, CarriesTwentyMebibytesEachWayAcrossAHalfClose) {
    write_main_config(kDebugMain);
    write_l4("bulk", "server { listen 9100; proxy_pass 127.0.0.1:9101; }\n");
    constexpr int kSize = 20 * 1024 * 1024;
    KirvoRun upstream;
    start_peer(upstream, {"tcp-exchange", "9101", std::to_string(kSize), "7"});
    KirvoRun master;
    start_master_for(master, "stream proxy bulk listening on 0.0.0.0:9100 -> 127.0.0.1:9101 (tls_passthrough=false)");

    // The client sends everything, ends its sending half, and only then does the upstream answer.
    const ProcessResult r = run_process({"/usr/bin/python3", peers_script(), "client-exchange", "9100",
                                         std::to_string(kSize), "7"},
                                        120s);
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_FALSE(log_has("stream tcp connection from")) << event_logs();
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamTcp, UnreachableUpstreamIsLoggedAndTheClientClosed) {
    write_main_config(kDebugMain);
    write_l4("gone", "server { listen 9110; proxy_pass 127.0.0.1:9119; }\n");
    KirvoRun master;
    start_master_for(master, "stream proxy gone listening on");

    const int fd = tcp_connect(9110);
    ASSERT_GE(fd, 0);
    (void)::send(fd, "hello", 5, MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_TRUE(wait_until([] {
        return log_has("stream tcp connection from 127.0.0.1:") &&
               log_has("failed: io error: Connection refused (os error 111)");
    })) << event_logs();
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamTcp, ProxyHeadersFromHaproxyAreRemovedBeforeTheUpstream) {
    write_main_config(kDebugMain);
    write_l4("pp", "server { listen 9122 proxy_protocol; proxy_pass 127.0.0.1:9123; }\n");
    const std::string cfg = scratch() + "/haproxy.cfg";
    write_file(cfg,
               "global\n  maxconn 100\n"
               "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
               "frontend v1\n  bind 127.0.0.1:9120\n  default_backend k1\n"
               "backend k1\n  server k 127.0.0.1:9122 send-proxy\n"
               "frontend v2\n  bind 127.0.0.1:9121\n  default_backend k2\n"
               // Its health checks open connections with a LOCAL header.
               "backend k2\n  server k 127.0.0.1:9122 send-proxy-v2 check check-send-proxy inter 200ms\n");
    KirvoRun upstream;
    start_peer(upstream, {"tcp-echo", "9123"});
    KirvoRun master;
    start_master_for(master, "stream proxy pp listening on");
    KirvoRun haproxy;
    haproxy.start_program({"/usr/sbin/haproxy", "-db", "-f", cfg});
    ASSERT_TRUE(wait_until([] { return port_open(9120) && port_open(9121); })) << haproxy.err();

    for (const std::uint16_t front : {9120, 9121}) {
        SCOPED_TRACE(front);
        const int fd = tcp_connect(front);
        ASSERT_GE(fd, 0);
        // The echo shows exactly what reached the upstream: no header bytes.
        EXPECT_EQ(echo_through(fd, "first line\n"), "first line\n");
        EXPECT_EQ(echo_through(fd, "second\n"), "second\n");
        ::close(fd);
    }

    // Without a header the connection is refused before any upstream connection.
    const int plain = tcp_connect(9122);
    ASSERT_GE(plain, 0);
    (void)::send(plain, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(plain));
    ::close(plain);
    EXPECT_TRUE(wait_until([] {
        return log_has("failed: config error: missing PROXY header while proxy_protocol is enabled");
    })) << event_logs();
    EXPECT_FALSE(log_has("invalid PROXY")) << event_logs();
    haproxy.stop(SIGTERM);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamTcp, AClientThatSendsNoProxyHeaderIsClosedAfterFiveSeconds) {
    write_main_config(kDebugMain);
    write_l4("quiet", "server { listen 9125 proxy_protocol; proxy_pass 127.0.0.1:9126; }\n");
    KirvoRun master;
    start_master_for(master, "stream proxy quiet listening on");
    const int fd = tcp_connect(9125);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_TRUE(wait_until([] { return log_has("failed: config error: proxy protocol header timeout"); }))
        << event_logs();
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamTcp, SessionsSilentOnBothSidesEndAfterTheirProxyTimeout) {
    write_main_config(kDebugMain);
    write_l4("idle", "server { listen 9190; proxy_pass 127.0.0.1:9191; proxy_timeout 1s; }\n"
                     "server { listen 9192; proxy_pass 127.0.0.1:9193; proxy_timeout 3s; }\n");
    KirvoRun silent;
    start_peer(silent, {"tcp-silent", "9191"});
    KirvoRun echo;
    start_peer(echo, {"tcp-echo", "9193"});
    KirvoRun master;
    start_master_for_all(master, {"stream proxy idle listening on", "stream proxy idle-2 listening on"});

    // One client says something and waits; one sends and ends its half; one never says anything.
    const int talker = tcp_connect(9190);
    const int half = tcp_connect(9190);
    const int mute = tcp_connect(9190);
    ASSERT_GE(talker, 0);
    ASSERT_GE(half, 0);
    ASSERT_GE(mute, 0);
    ASSERT_EQ(::send(talker, "hello", 5, MSG_NOSIGNAL), 5);
    ASSERT_EQ(::send(half, "bye", 3, MSG_NOSIGNAL), 3);
    ::shutdown(half, SHUT_WR);

    // Meanwhile bytes move on a session of the other service every second or so, for twice its
    // limit in all: it stays open.
    const int busy = tcp_connect(9192);
    ASSERT_GE(busy, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(echo_through(busy, "ping\n"), "ping\n") << i;
        std::this_thread::sleep_for(1s);
    }
    ::close(busy);

    for (int fd : {talker, half, mute}) {
        EXPECT_TRUE(closed_by_peer(fd));
        ::close(fd);
    }
    // The upstream saw each of its three connections closed too: nothing is left open.
    EXPECT_TRUE(wait_until([&] {
        const std::string out = silent.out();
        std::size_t n = 0;
        for (std::size_t at = out.find("closed"); at != std::string::npos; at = out.find("closed", at + 1)) ++n;
        return n == 3;
    }, 20s)) << silent.out();
    EXPECT_TRUE(wait_until([] { return log_has("stream tcp session idle for 1s: closed"); })) << event_logs();
    EXPECT_FALSE(log_has("stream tcp session idle for 3s")) << event_logs();
    EXPECT_FALSE(log_has("stream tcp connection from")) << event_logs();
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamTcp, ReloadDrainWaitsForOpenStreams) {
    write_main_config(main_config(1, "log_level debug;\nreload_drain_secs 60;\n"));
    write_l4("long", "server { listen 9170; proxy_pass 127.0.0.1:9171; }\n");
    KirvoRun upstream;
    start_peer(upstream, {"tcp-echo", "9171"});
    KirvoRun master;
    start_master_for(master, "stream proxy long listening on");
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 1; }, 60s));
    const pid_t old_worker = children_named(m, "kirvo-worker").front();

    const int fd = tcp_connect(9170);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(echo_through(fd, "before\n"), "before\n");
    ::kill(m, SIGHUP);
    ASSERT_TRUE(wait_until([&] {
        const auto now = children_named(m, "kirvo-worker");
        return std::any_of(now.begin(), now.end(), [&](pid_t p) { return p != old_worker; });
    }, 60s)) << "no new worker";
    ASSERT_TRUE(wait_until([] { return log_has("worker received SIGHUP (reload)"); }, 60s));

    // The old worker keeps the open stream flowing while it drains.
    EXPECT_EQ(echo_through(fd, "during\n"), "during\n");
    EXPECT_EQ(process_name(old_worker), "kirvo-worker");
    const int fresh = tcp_connect(9170);
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(echo_through(fresh, "new\n"), "new\n");
    ::close(fresh);

    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return process_name(old_worker) != "kirvo-worker"; }, 20s))
        << "the old worker did not exit once its stream ended";
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, RelaysOneReplyPerDatagram) {
    write_main_config(kDebugMain);
    write_l4("dns", "server { listen 9130 udp; proxy_pass 127.0.0.1:9131; }\n");
    KirvoRun upstream;
    start_peer(upstream, {"udp-double", "9131"});
    KirvoRun master;
    start_master_for(master, "stream proxy dns udp on 0.0.0.0:9130 -> 127.0.0.1:9131");

    const int fd = udp_socket();
    ASSERT_GE(fd, 0);
    udp_send(fd, 9130, "a");
    EXPECT_EQ(udp_receive(fd), std::optional<std::string>("first:a"));
    // The upstream's second answer to "a" is never relayed: the next datagram is the answer to "b".
    udp_send(fd, 9130, "b");
    EXPECT_EQ(udp_receive(fd), std::optional<std::string>("first:b"));
    ::close(fd);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, EachDatagramLeavesFromItsOwnPortAndEmptyOnesPass) {
    write_main_config(kDebugMain);
    write_l4("echo", "server { listen 9135 udp; proxy_pass 127.0.0.1:9136; }\n");
    KirvoRun upstream;
    start_peer(upstream, {"udp-echo", "9136"});
    KirvoRun master;
    start_master_for(master, "stream proxy echo udp on");

    const int fd = udp_socket();
    ASSERT_GE(fd, 0);
    udp_send(fd, 9135, "one");
    EXPECT_EQ(udp_receive(fd), std::optional<std::string>("echo:one"));
    udp_send(fd, 9135, "");
    EXPECT_EQ(udp_receive(fd), std::optional<std::string>("echo:"));
    ::close(fd);
    // Two datagrams of one client reached the upstream from two different ports.
    std::istringstream lines(upstream.err());
    std::vector<std::string> from;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("from ", 0) == 0) from.push_back(line);
    ASSERT_EQ(from.size(), 2u) << upstream.err();
    EXPECT_NE(from[0], from[1]);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, AReplyLaterThanTwoSecondsIsNotRelayed) {
    write_main_config(kDebugMain);
    write_l4("slow", "server { listen 9140 udp; proxy_pass 127.0.0.1:9141; }\n");
    KirvoRun upstream;
    start_peer(upstream, {"udp-late", "9141", "3"});
    KirvoRun master;
    start_master_for(master, "stream proxy slow udp on");

    const int fd = udp_socket();
    ASSERT_GE(fd, 0);
    udp_send(fd, 9140, "x");
    ASSERT_TRUE(wait_until([] { return log_has("stream slow udp upstream recv timeout"); }, 20s)) << event_logs();
    ASSERT_TRUE(wait_until([&] { return upstream.out().find("late sent") != std::string::npos; }, 20s));
    EXPECT_EQ(udp_receive(fd, 500ms), std::nullopt);
    ::close(fd);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, LoopGuardDropsDatagramsThatWouldComeBackRound) {
    write_main_config(kDebugMain);
    write_l4("loop", "server { listen 9150 udp; proxy_pass 127.0.0.1:9151; }\n");
    KirvoRun master;
    start_master_for(master, "stream proxy loop udp on");

    // A socket on the upstream's own address and port: forwarded datagrams reach it.
    const int upstream = udp_socket("127.0.0.1", 9151);
    ASSERT_GE(upstream, 0);
    // A local client on another port is forwarded.
    const int client = udp_socket();
    ASSERT_GE(client, 0);
    udp_send(client, 9150, "from a client");
    EXPECT_EQ(udp_receive(upstream), std::optional<std::string>("from a client"));

    // From the upstream's address and port: dropped.
    udp_send(upstream, 9150, "from the upstream");
    ASSERT_TRUE(wait_until([] { return log_has("udp datagram from 127.0.0.1:9151 dropped: forwarding loop"); }))
        << event_logs();
    // From a local address on the service's own port (the service listens on the wildcard).
    const int own = udp_socket("127.0.0.2", 9150);
    ASSERT_GE(own, 0);
    udp_send(own, 9150, "from the service port");
    ASSERT_TRUE(wait_until([] { return log_has("udp datagram from 127.0.0.2:9150 dropped: forwarding loop"); }))
        << event_logs();
    // A later ordinary datagram is the next thing the upstream sees.
    udp_send(client, 9150, "again");
    EXPECT_EQ(udp_receive(upstream), std::optional<std::string>("again"));
    for (int fd : {upstream, client, own}) ::close(fd);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, AForgedDatagramBetweenTwoServicesGivesAtMostOneExchange) {
    write_main_config(kDebugMain);
    write_l4("pair", "server { listen 127.0.0.1:9210 udp; proxy_pass 127.0.0.1:9211; }\n"
                     "server { listen 127.0.0.1:9212 udp; proxy_pass 127.0.0.1:9213; }\n");
    KirvoRun first_upstream;
    start_peer(first_upstream, {"udp-echo", "9211"});
    KirvoRun second_upstream;
    start_peer(second_upstream, {"udp-echo", "9213"});
    KirvoRun master;
    start_master_for_all(master, {"stream proxy pair udp on", "stream proxy pair-2 udp on"});

    // To the first service, as if from the second: its reply would go to the second service,
    // whose reply would come back to the first, and so on.
    ASSERT_TRUE(send_forged("127.0.0.1", 9212, "127.0.0.1", 9210, "forged"));
    ASSERT_TRUE(wait_until([] { return log_has("udp datagram from 127.0.0.1:9212 dropped: forwarding loop"); }, 20s))
        << event_logs();
    // An ordinary client still gets its answer, and it is the only exchange either upstream saw.
    const int client = udp_socket();
    ASSERT_GE(client, 0);
    udp_send(client, 9210, "probe");
    EXPECT_EQ(udp_receive(client), std::optional<std::string>("echo:probe"));
    ::close(client);
    EXPECT_EQ(datagrams_seen(first_upstream), 1u) << first_upstream.err();
    EXPECT_EQ(datagrams_seen(second_upstream), 0u) << second_upstream.err();
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamUdp, AWildcardServiceAnswersFromTheAddressTheDatagramWentTo) {
    write_main_config(kDebugMain);
    write_l4("any", "server { listen 9215 udp; proxy_pass 127.0.0.1:9216; }\n"
                    "server { listen [::]:9217 udp; proxy_pass 127.0.0.1:9216; }\n");
    // A second IPv6 address of this host, besides ::1.
    const ProcessResult added = run_process({"ip", "-6", "addr", "add", "fd00::7/128", "dev", "lo", "nodad"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    KirvoRun upstream;
    start_peer(upstream, {"udp-echo", "9216"});
    KirvoRun master;
    start_master_for_all(master, {"stream proxy any udp on", "stream proxy any-2 udp on"});

    // Connected sockets hear only from the address and port they sent to.
    struct Case {
        int family;
        const char* ip;
        std::uint16_t port;
    } cases[] = {
        {AF_INET, "127.0.0.5", 9215}, {AF_INET, "127.0.0.1", 9215}, {AF_INET6, "fd00::7", 9217},
        {AF_INET6, "::1", 9217},      {AF_INET, "127.0.0.6", 9217},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " port " + std::to_string(c.port));
        const int fd = udp_connected(c.family, c.ip, c.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "hi", 2, 0), 2);
        EXPECT_EQ(udp_receive(fd), std::optional<std::string>("echo:hi"));
        ::close(fd);
    }
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(StreamConfigurationTest, LayerFourErrors) {
    struct Case {
        std::string name, file, error;
    } cases[] = {
        {"no listen", "server { proxy_pass 127.0.0.1:80; }\n",
         "Error: config error: stream server requires listen and proxy_pass\n"},
        {"no proxy_pass", "server { listen 9180; }\n", "Error: config error: stream server requires listen and proxy_pass\n"},
        {"duplicate listen", "server { listen 9180; proxy_pass 127.0.0.1:80; }\nserver { listen 9180 udp; proxy_pass 127.0.0.1:53; }\n",
         "Error: config error: duplicate L4 listen address 0.0.0.0:9180\n"},
        // A UDP service that forwards to a UDP listener of the configuration.
        {"udp to itself", "server {\n  listen 127.0.0.1:9220 udp;\n  proxy_pass 127.0.0.1:9220;\n}\n",
         "Error: config error: stream broken: udp proxy_pass 127.0.0.1:9220 (/etc/kirvo/l4-proxies/broken.conf:3) "
         "forwards to its own listen address 127.0.0.1:9220: every datagram would come back round\n"},
        {"udp to a wildcard listener through another local address",
         "server { listen 9221 udp; proxy_pass 127.0.0.9:9221; }\n",
         "Error: config error: stream broken: udp proxy_pass 127.0.0.9:9221 (/etc/kirvo/l4-proxies/broken.conf:1) "
         "forwards to its own listen address 0.0.0.0:9221: every datagram would come back round\n"},
        {"two udp services pointed at each other",
         "server { listen 127.0.0.1:9222 udp; proxy_pass 127.0.0.1:9223; }\n"
         "server { listen 127.0.0.1:9223 udp; proxy_pass 127.0.0.1:9222; }\n",
         "Error: config error: stream broken: udp proxy_pass 127.0.0.1:9223 (/etc/kirvo/l4-proxies/broken.conf:1) "
         "forwards to the listen address of stream broken-2 127.0.0.1:9223: every datagram would come back round\n"},
    };
    write_main_config(main_config(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_l4("broken", c.file);
        KirvoRun t;
        t.start({"-t"});
        EXPECT_EQ(exit_code(t.stop(0)), 1);
        EXPECT_EQ(t.err(), c.error);
        EXPECT_EQ(t.out(), "");
    }
    // A UDP service may forward to the address of a TCP one.
    write_l4("broken", "server { listen 9180; proxy_pass 127.0.0.1:80; proxy_timeout 5s; }\n"
                       "server { listen 127.0.0.1:9181 udp; proxy_pass 127.0.0.1:9180; }\n");
    KirvoRun ok;
    ok.start({"-t"});
    EXPECT_EQ(exit_code(ok.stop(0)), 0) << ok.err();
    EXPECT_EQ(ok.out(), "Configuration OK.\n");
}
