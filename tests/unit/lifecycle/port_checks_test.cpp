// The checks that refuse unworkable listening addresses before anything is bound for service.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/prctl.h>

#include <filesystem>

#include <fmt/format.h>

#include "harness.hpp"
#include "lifecycle/port_checks.hpp"
#include "logging/capture.hpp"
#include "serving/socket_options.hpp"
#include "test_sockets.hpp"

namespace kirvo::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace kirvo::lifecycle::testing;

config::StreamProxyConfig stream(std::string listen, std::string protocol) {
    config::StreamProxyConfig s;
    // Built before listen is moved from on the next line; in the other order the name would be
    // read from a moved-from string.
    s.name = "svc-" + listen;
    s.listen = std::move(listen);
    s.protocol = std::move(protocol);
    return s;
}

router::Site port_site(std::string name, std::vector<std::string> addresses) {
    router::Site s;
    s.name = std::move(name);
    for (auto& a : addresses) {
        config::ListenConfig l;
        l.address = std::move(a);
        s.listen.push_back(std::move(l));
    }
    return s;
}

// Each plan has HTTP/1, so there is a TCP side to try even when http3 is set. QUIC cannot run
// without TLS, hence http3 turns tls on by itself.
serving::ListenerPlan port_plan(std::string address, bool http3 = false, bool tls = false) {
    serving::ListenerPlan p;
    p.address = std::move(address);
    p.tls = tls || http3;
    p.http1 = true;
    p.http3 = http3;
    p.sites = {"s"};
    return p;
}

// An empty error text stands for success, which is how the tables below mark their passing cases.
// The ASSERT leaves just this helper, so a case that wrongly succeeds does not go on to read a
// missing error, and the caller's loop continues with its next case.
void expect_status(const core::Status& r, const std::string& error) {
    if (error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error().display();
        return;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(r.error().text(), error);
}

TEST(ValidateStreamPorts, Table) {
    struct Case {
        std::vector<config::StreamProxyConfig> services;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{stream("0.0.0.0:53", "tcp"), stream("127.0.0.1:53", "tcp"), stream("0.0.0.0:54", "udp")}, ""},
        // The protocol does not take part.
        {{stream("0.0.0.0:5353", "tcp"), stream("0.0.0.0:5353", "udp")}, "duplicate L4 listen address 0.0.0.0:5353"},
        // Texts compare exactly.
        {{stream("0.0.0.0:53", "tcp"), stream("0.0.0.0:053", "tcp")}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        expect_status(validate_stream_ports(c.services), c.error);
    }
}

// A stream service with an upstream. Its name replaces the one that stream() made from the listen
// address.
config::StreamProxyConfig forwarding(std::string name, std::string listen, std::string protocol, std::string to) {
    config::StreamProxyConfig s = stream(std::move(listen), std::move(protocol));
    s.name = std::move(name);
    s.proxy_pass = std::move(to);
    // Uses the name set above: "dns" gives /etc/kirvo/l4-proxies/dns.conf:3, the place that the
    // expected messages quote in brackets.
    s.proxy_pass_origin = "/etc/kirvo/l4-proxies/" + s.name + ".conf:3";
    return s;
}

TEST(ValidateUdpForwarding, Table) {
    // 127.0.0.0/8 and 192.0.2.10 are this host's in the table.
    const LocalAddressTest is_local = [](const boost::asio::ip::address& a) {
        return a.is_loopback() || a == boost::asio::ip::make_address("192.0.2.10");
    };
    struct Case {
        std::string name;
        std::vector<config::StreamProxyConfig> services;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"none", {}, ""},
        {"an upstream elsewhere", {forwarding("dns", "0.0.0.0:53", "udp", "10.0.0.53:53")}, ""},
        {"itself",
         {forwarding("dns", "127.0.0.1:5300", "udp", "127.0.0.1:5300")},
         "stream dns: udp proxy_pass 127.0.0.1:5300 (/etc/kirvo/l4-proxies/dns.conf:3) forwards to its own listen "
         "address 127.0.0.1:5300: every datagram would come back round"},
        {"a wildcard listener reached through a local address",
         {forwarding("dns", "0.0.0.0:5300", "udp", "192.0.2.10:5300")},
         "stream dns: udp proxy_pass 192.0.2.10:5300 (/etc/kirvo/l4-proxies/dns.conf:3) forwards to its own listen "
         "address 0.0.0.0:5300: every datagram would come back round"},
        {"a wildcard listener reached through localhost",
         {forwarding("dns", "[::]:5300", "udp", "localhost:5300")},
         "stream dns: udp proxy_pass localhost:5300 (/etc/kirvo/l4-proxies/dns.conf:3) forwards to its own listen "
         "address [::]:5300: every datagram would come back round"},
        {"a wildcard listener, another host's address", {forwarding("dns", "0.0.0.0:5300", "udp", "10.1.1.1:5300")}, ""},
        {"two services pointed at each other",
         {forwarding("a", "127.0.0.1:18414", "udp", "127.0.0.3:18514"),
          forwarding("b", "127.0.0.1:18415", "udp", "127.0.0.1:18414")},
         "stream b: udp proxy_pass 127.0.0.1:18414 (/etc/kirvo/l4-proxies/b.conf:3) forwards to the listen address "
         "of stream a 127.0.0.1:18414: every datagram would come back round"},
        {"another port", {forwarding("a", "127.0.0.1:18414", "udp", "127.0.0.1:18415")}, ""},
        {"a tcp listener on that port is no loop",
         {forwarding("a", "127.0.0.1:7000", "udp", "127.0.0.1:7001"), forwarding("b", "127.0.0.1:7001", "tcp", "x:1")},
         ""},
        {"tcp services are not checked", {forwarding("t", "127.0.0.1:7000", "tcp", "127.0.0.1:7000")}, ""},
        {"a name is not looked up", {forwarding("n", "0.0.0.0:5300", "udp", "dns.internal:5300")}, ""},
        {"a wildcard upstream reaches a local listener",
         {forwarding("w", "127.0.0.1:5300", "udp", "0.0.0.0:5300")},
         "stream w: udp proxy_pass 0.0.0.0:5300 (/etc/kirvo/l4-proxies/w.conf:3) forwards to its own listen address "
         "127.0.0.1:5300: every datagram would come back round"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The services go in together, because a target is compared with the listen addresses of
        // the whole list and not just with its own service's.
        expect_status(validate_udp_forwarding(c.services, is_local), c.error);
    }
}

TEST(ValidatePortSharing, Table) {
    struct Case {
        std::vector<router::Site> sites;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{port_site("a", {"0.0.0.0:80"}), port_site("b", {"127.0.0.1:80"})},
         "port 80 cannot mix 0.0.0.0 with specific IP binds across sites: a, b"},
        {{port_site("a", {"0.0.0.0:80"}), port_site("b", {"0.0.0.0:80"})}, ""},
        {{port_site("a", {"127.0.0.1:80"}), port_site("b", {"10.0.0.1:80"})}, ""},
        {{port_site("a", {"[::]:443"}), port_site("b", {"192.0.2.7:443"})},
         "port 443 cannot mix 0.0.0.0 with specific IP binds across sites: a, b"},
        {{port_site("a", {"[::]:443"}), port_site("b", {"0.0.0.0:443"})}, ""},
        {{port_site("a", {"80"}), port_site("b", {"127.0.0.1:81"})}, ""},
        // A bare port is the IPv4 wildcard.
        {{port_site("a", {"80"}), port_site("b", {"127.0.0.1:80"})},
         "port 80 cannot mix 0.0.0.0 with specific IP binds across sites: a, b"},
        // A site with two addresses is named twice; a repeated identical pair only once.
        {{port_site("a", {"0.0.0.0:80", "127.0.0.1:80", "127.0.0.1:80"}), port_site("b", {"0.0.0.0:80"})},
         "port 80 cannot mix 0.0.0.0 with specific IP binds across sites: a, a, b"},
        {{port_site("a", {"300.1.1.1:80"})},
         "invalid listen address 300.1.1.1:80 for site a: invalid socket address syntax"},
        {{port_site("a", {"localhost:80"})},
         "invalid listen address localhost:80 for site a: invalid socket address syntax"},
        // Address errors come before any mixing problem.
        {{port_site("a", {"0.0.0.0:80"}), port_site("b", {"127.0.0.1:80"}), port_site("c", {"*:80"})},
         "invalid listen address *:80 for site c: invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        expect_status(validate_port_sharing(c.sites), c.error);
    }
}

// The reader drops the first line of a table whatever it holds, so a table built without this
// header loses its first record.
constexpr std::string_view kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One record in the layout of /proc/net/tcp. Split at blanks, the local address is field 1, the
// state field 3 and the inode field 9, counting from 0; the tests vary these three and leave the
// rest fixed. Ports are hexadecimal, so 1F90 is 8080 and 0050 is 80.
std::string table_line(std::string_view local, std::string_view state, std::string_view inode) {
    return fmt::format("   0: {} 00000000:0000 {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                       "0000000000000000 100 0 0 10 0\n",
                       local, state, inode);
}

TEST(SocketInodesForPort, ReadsMatchingLinesOfBothTables) {
    // The tcp table mixes usable and broken records. Lower-case digits (1002) and a leading plus
    // sign (1004) still read as port 8080. The record numbered 9 stops before its inode, 1G90 is
    // not hexadecimal, 0100007F has no port, x1007 is not a number, and 11F90 is 73616, above the
    // largest port 65535. These are skipped without an error, and the second table is still read.
    TempDir dir;
    // The first line is a header even when it looks like a record.
    write_file(dir / "tcp", table_line("0100007F:1F90", "0A", "999") + table_line("0100007F:1F90", "0A", "1001") +
                                table_line("00000000:1f90", "01", "1002") + table_line("0100007F:0050", "0A", "1003") +
                                table_line("0100007F:+1F90", "0A", "1004") +
                                "   9: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n" +
                                table_line("0100007F:1G90", "0A", "1005") + table_line("0100007F", "0A", "1006") +
                                table_line("0100007F:1F90", "0A", "x1007") + table_line("0100007F:11F90", "0A", "1008"));
    write_file(dir / "tcp6", std::string(kTableHeader) + table_line("00000000000000000000000000000000:1F90", "0A", "2001"));
    // The bytes ff and fe occur in no UTF-8 text. The record behind them is well formed and would
    // match port 8080, so an empty result shows that the whole file was dropped and not just one
    // line.
    write_file(dir / "bad", std::string(kTableHeader) + "\xff\xfe" + table_line("0100007F:1F90", "0A", "3001"));

    struct Case {
        std::uint16_t port;
        std::string a, b;
        // Without a state, records in any state match, which is what adds 1002 (state 01) to the
        // second case.
        std::optional<std::string_view> state;
        std::set<std::uint64_t> want;
    };
    // The result is the union of both tables. A table that does not exist counts as empty, so tcp6
    // alone supplies 2001 in the fifth case.
    const std::vector<Case> cases = {
        {8080, dir / "tcp", dir / "tcp6", "0A", {1001, 1004, 2001}},
        {8080, dir / "tcp", dir / "tcp6", std::nullopt, {1001, 1002, 1004, 2001}},
        {80, dir / "tcp", dir / "tcp6", "0A", {1003}},
        {80, dir / "tcp", dir / "tcp6", "01", {}},
        {8080, dir / "missing", dir / "tcp6", "0A", {2001}},
        {8080, dir / "bad", dir / "missing", std::nullopt, {}},  // not UTF-8: skipped whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {} {}", c.port, c.a, c.b, c.state.value_or("-")));
        EXPECT_EQ(socket_inodes_for_port(c.port, c.a, c.b, c.state), c.want);
    }
}

// A /proc look-alike: socket tables and a few processes with their names and descriptors.
class FakeProc {
public:
    FakeProc() {
        fs::create_directories(dir_ / "net");
        // The inode ties a port to a process: a record here gives port and inode, and a descriptor
        // link below gives inode and process. In decimal the ports are 1F90 = 8080, 1F91 = 8081,
        // 1F92 = 8082, 1F93 = 8083 and 2382 = 9090. All are in the listening state 0A except 9090,
        // which has 01.
        write_file(dir_ / "net/tcp", std::string(kTableHeader) + table_line("0100007F:1F90", "0A", "5001") +
                                         table_line("0100007F:1F91", "0A", "5003") +
                                         table_line("0100007F:1F92", "0A", "5004") +
                                         table_line("0100007F:2382", "01", "5002") +
                                         table_line("0100007F:1F93", "0A", "5005"));
        write_file(dir_ / "net/tcp6", std::string(kTableHeader));
        // 14E9 is port 5353. There is no udp6 table at all, so a UDP lookup has to cope with its
        // absence.
        write_file(dir_ / "net/udp", std::string(kTableHeader) + table_line("0100007F:14E9", "07", "6001"));
        // Process 100 has the worker's name in comm, process 300 has a foreign comm and can be
        // known just by the last part of its exe link, and process 200 matches by neither.
        process("100", "kirvo-worker\n", "/usr/sbin/kirvo-renamed", {"5001", "5002", "6001"});
        process("200", "nginx\n", "/usr/sbin/nginx", {"5003"});
        process("300", "something", "/opt/bin/kirvo", {"5004"});
        process("self", "kirvo", "/usr/sbin/kirvo", {"5005"});  // no process id: not looked at
    }
    // Points the code under test at this tree instead of the real /proc.
    ProcSources sources() const { return {dir_.path()}; }

private:
    void process(const std::string& pid, const std::string& comm, const std::string& exe,
                 const std::vector<std::string>& inodes) {
        fs::create_directories(dir_ / (pid + "/fd"));
        write_file(dir_ / (pid + "/comm"), comm);
        // The link targets need not exist. What counts is the text of the link, as with the socket
        // links below.
        fs::create_symlink(exe, dir_ / (pid + "/exe"));
        // A descriptor that is not a socket, which the search has to pass over.
        fs::create_symlink("/dev/null", dir_ / (pid + "/fd/0"));
        int n = 3;
        // Numbering starts at 3, so process 100 gets fd/3 for socket:[5001], fd/4 for
        // socket:[5002] and fd/5 for socket:[6001].
        for (const auto& inode : inodes) fs::create_symlink("socket:[" + inode + "]", dir_ / (pid + "/fd/" + std::to_string(n++)));
    }
    TempDir dir_;
};

// An error with the code EADDRINUSE, the one condition that can be excused. Its text matters just
// for the later comparison, which shows that a refused error comes back unchanged.
core::KirvoError in_use(std::string_view address) {
    return core::KirvoError::io(core::IoError::custom(EADDRINUSE, fmt::format("failed to bind tcp listener {}: in use", address)));
}

TEST(MaybeSkipInUse, ExcusesOnlyThisProgramsPortsInTestMode) {
    FakeProc proc;
    struct Case {
        std::string name;
        core::KirvoError error;
        std::string address;
        bool udp;
        bool test;
        bool excused;
    };
    const std::vector<Case> cases = {
        {"listening socket of a kirvo-worker", in_use("127.0.0.1:8080"), "127.0.0.1:8080", false, true, true},
        {"the address part is not compared", in_use("[::1]:8080"), "[::1]:8080", false, true, true},
        {"outside test mode nothing is excused", in_use("127.0.0.1:8080"), "127.0.0.1:8080", false, false, false},
        {"another program's port", in_use("127.0.0.1:8081"), "127.0.0.1:8081", false, true, false},
        {"recognised by the executable's name", in_use("127.0.0.1:8082"), "127.0.0.1:8082", false, true, true},
        {"a socket that is not listening does not count", in_use("127.0.0.1:9090"), "127.0.0.1:9090", false, true,
         false},
        {"entries that are no process id are skipped", in_use("127.0.0.1:8083"), "127.0.0.1:8083", false, true,
         false},
        {"UDP sockets count in any state", in_use("127.0.0.1:5353"), "127.0.0.1:5353", true, true, true},
        {"a UDP port is not looked up in the TCP tables", in_use("127.0.0.1:5353"), "127.0.0.1:5353", false, true,
         false},
        {"a port nobody holds", in_use("127.0.0.1:1"), "127.0.0.1:1", false, true, false},
        {"other I/O errors", core::KirvoError::io(core::IoError::custom(EACCES, "denied")), "127.0.0.1:8080", false,
         true, false},
        {"errors that are not I/O errors", core::KirvoError::config("bad"), "127.0.0.1:8080", false, true, false},
        {"an address that does not parse", in_use("x"), "localhost:8080", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the event counts below belong to one call.
        logging::EventCapture cap;
        auto r = maybe_skip_in_use(c.error, c.address, c.udp, c.test, proc.sources());
        if (c.excused) {
            EXPECT_TRUE(r.ok());
            const auto events = cap.events();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].level, logging::Level::Info);
            EXPECT_EQ(events[0].message, "port already in use by kirvo; skipping check for test mode");
            EXPECT_EQ(*events[0].field("addr"), c.address);
        } else {
            ASSERT_FALSE(r.ok());
            // A refusal hands back the very error that came in and logs nothing.
            EXPECT_EQ(r.error(), c.error);
            EXPECT_TRUE(cap.events().empty());
        }
    }
}

// ---- trial binds on real sockets ----

std::string port_in_use_text(std::string_view what, std::string_view address) {
    // The system's own wording for the errno is looked up, so the expected text does not depend on
    // how the C library phrases it.
    return fmt::format("{} {}: {}", what, address, core::IoError::from_errno(EADDRINUSE).message);
}

void expect_in_use(const core::Status& r, std::string_view what, std::string_view address) {
    ASSERT_FALSE(r.ok());
    // Checked before the next line dereferences it: an error of another kind has no I/O part.
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().display();
    EXPECT_EQ(r.error().io_error()->code, EADDRINUSE);
    EXPECT_EQ(r.error().text(), port_in_use_text(what, address));
}

TEST(CheckListenerPorts, PortHeldByAnotherProgramFails) {
    OwnedFd held = exclusive_socket(SOCK_STREAM);
    ASSERT_GE(held.fd, 0);
    const std::string addr = loopback(local_port(held.fd));
    TempDir empty_proc;
    config::SocketTuningConfig settings;
    // Neither source leads to a kirvo process. The empty directory has no tables at all, and in
    // the real /proc the holder is this test process, which does not go by that name. Test mode
    // must therefore fail just like normal mode.
    const std::vector<ProcSources> procs = {{empty_proc.path()}, {"/proc"}};
    for (bool test : {false, true}) {
        for (const auto& proc : procs) {
            SCOPED_TRACE(fmt::format("test={} proc={}", test, proc.proc_dir));
            expect_in_use(check_listener_ports_with_kirvo({port_plan(addr)}, test, settings, proc),
                          "failed to bind tcp listener", addr);
        }
    }
}

TEST(CheckListenerPorts, TestModeExcusesAPortThisProgramListensOn) {
    OwnedFd held = exclusive_socket(SOCK_STREAM);
    ASSERT_GE(held.fd, 0);
    const std::string addr = loopback(local_port(held.fd));
    // The child holds the listener too and carries the worker's process name.
    const std::string message = run_forked([&] {
        ::prctl(PR_SET_NAME, "kirvo-worker", 0, 0, 0);
        logging::EventCapture cap;
        config::SocketTuningConfig settings;
        // The strict check runs first to prove that the port really is refused. Without it, the
        // success in test mode could simply mean that the port was free to bind.
        auto strict = check_listener_ports_with_kirvo({port_plan(addr)}, false, settings);
        // A gtest failure recorded in the child would not reach the parent's results, so the child
        // returns a text and an empty one means success.
        if (strict.ok()) return std::string("bound outside test mode");
        // Here the real /proc is searched. After the fork both processes hold the same socket
        // inode, and the parent does not have the worker's name; one holder that does is enough.
        auto r = check_listener_ports_with_kirvo({port_plan(addr)}, true, settings);
        if (!r.ok()) return r.error().display();
        if (!cap.has(logging::Level::Info, "port already in use by kirvo; skipping check for test mode"))
            return std::string("no event");
        return std::string();
    });
    EXPECT_EQ(message, "");
}

TEST(CheckListenerPorts, OwnReusePortListenerIsBindableAndNeverLosesAConnection) {
    config::SocketTuningConfig settings;
    settings.tcp_defer_accept = false;  // accept as soon as the handshake is done
    // Port 0 lets the kernel choose a port, which is read back below for the address to check.
    auto listener = serving::bind_listener("127.0.0.1:0", settings);
    ASSERT_TRUE(listener.ok()) << listener.error().display();
    OwnedFd serving_fd(*listener);
    const std::string addr = loopback(local_port(serving_fd.fd));

    EXPECT_TRUE(check_listener_ports_with_kirvo({port_plan(addr)}, false, settings).ok());

    // While a trial socket is bound beside the listener, every connection still reaches the
    // listener: the trial socket never joins the group.
    auto trial = serving::trial_bind_tcp(addr);
    ASSERT_TRUE(trial.ok()) << trial.error().display();
    OwnedFd trial_fd(*trial);
    // The trial socket is bound but not listening. SO_REUSEPORT lets it share the port with the
    // listener, and the kernel hands connections to listening sockets alone.
    EXPECT_EQ(int_option(trial_fd.fd, SOL_SOCKET, SO_ACCEPTCONN), 0);
    EXPECT_EQ(int_option(trial_fd.fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(local_port(trial_fd.fd), local_port(serving_fd.fd));

    // If the trial socket did take an even share, all 16 connections would reach the listener by
    // luck just once in 65536 runs (2 to the 16th).
    constexpr int kConnections = 16;
    std::vector<OwnedFd> clients;
    for (int i = 0; i < kConnections; ++i) {
        OwnedFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(local_port(serving_fd.fd));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // connect returns once the kernel has finished the handshake, before anything is accepted,
        // so the clients can connect one after another in a single thread.
        ASSERT_EQ(::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
        // Kept open until the end, so that no connection is closed by its client before it is
        // counted.
        clients.push_back(std::move(c));
    }
    int accepted = 0;
    while (accepted < kConnections) {
        pollfd p{serving_fd.fd, POLLIN, 0};
        // A lost connection shows up as a five-second timeout, which ends the loop with too low a
        // count instead of hanging the test.
        if (::poll(&p, 1, 5000) != 1) break;
        OwnedFd conn(::accept4(serving_fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.fd < 0) break;
        ++accepted;
    }
    EXPECT_EQ(accepted, kConnections);
}

TEST(CheckListenerPorts, Http3PlansAreAlsoTriedOverUdp) {
    config::SocketTuningConfig settings;
    auto listener = serving::bind_listener("127.0.0.1:0", settings);
    ASSERT_TRUE(listener.ok());
    OwnedFd tcp(*listener);
    const std::uint16_t port = local_port(tcp.fd);
    // TCP and UDP have separate port spaces, so the number chosen for TCP may already be in use
    // for UDP by some other process. That says nothing about the code under test, hence the skip.
    OwnedFd udp = exclusive_socket(SOCK_DGRAM, port);
    if (udp.fd < 0) GTEST_SKIP() << "UDP port " << port << " is taken";
    const std::string addr = loopback(port);

    // The UDP port is already taken at this point, so success shows that a plan without HTTP/3
    // does not try UDP.
    EXPECT_TRUE(check_listener_ports_with_kirvo({port_plan(addr, false)}, false, settings).ok());
    // Both plans pass on TCP beside the listener opened above; the failure comes from the UDP side
    // of the second.
    expect_in_use(check_listener_ports_with_kirvo({port_plan(addr, false), port_plan(addr, true)}, false, settings),
                  "failed to bind udp listener", addr);
}

TEST(CheckListenerPorts, NothingStaysBoundAfterAFailure) {
    OwnedFd held = exclusive_socket(SOCK_STREAM);
    ASSERT_GE(held.fd, 0);
    const std::string held_addr = loopback(local_port(held.fd));
    const std::uint16_t free = free_port();
    // Taken after the held socket was opened, so that descriptor is in both sets.
    const auto before = open_fds();
    config::SocketTuningConfig settings;
    // The failing address comes last, behind two plans that share one free address, so there is
    // something to release when the error occurs.
    auto r = check_listener_ports_with_kirvo({port_plan(loopback(free)), port_plan(loopback(free), false, true), port_plan(held_addr)},
                                             false, settings);
    expect_in_use(r, "failed to bind tcp listener", held_addr);
    EXPECT_EQ(open_fds(), before);
    // The descriptor sets show that nothing leaked in this process; an exclusive bind also shows
    // that the kernel has given the port back.
    EXPECT_TRUE(bindable_exclusively(SOCK_STREAM, free));
}

TEST(CheckListenerPorts, AddressesThatDoNotParseFailWithTheBindersText) {
    config::SocketTuningConfig settings;
    // Test mode is on, and a bad address is still refused. The text differs from that of
    // validate_port_sharing, as a plan's address is reported without a site.
    auto r = check_listener_ports_with_kirvo({port_plan("localhost:80")}, true, settings);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid listen addr localhost:80: invalid socket address syntax");
}

}  // namespace
}  // namespace kirvo::lifecycle
