// Backend connections with a PROXY header, received by haproxy (accept-proxy), which passes the
// addresses it read on to a scripted backend that echoes the request head.

#include "proxy_test_support.hpp"

namespace kirvo::proxy::test {
namespace {

// haproxy reading PROXY headers on `bind_host` and forwarding to the backend, adding what it read.
class Haproxy {
public:
    // Writes the configuration, starts haproxy on it and waits for the port. haproxy reads the
    // addresses from the PROXY header and passes them to the backend as x-src, x-dst and
    // x-dst-port, so the echoed request head shows what it understood.
    Haproxy(const kirvo::test::TempDir& dir, const std::string& bind_host, std::uint16_t backend_port)
        : host_(bind_host), port_(free_port(bind_host)) {
        const std::string bind = bind_host.find(':') != std::string::npos ? "[" + bind_host + "]" : bind_host;
        std::ofstream cfg(dir / "haproxy.cfg");
        cfg << "global\n  maxconn 100\n"
            << "defaults\n  mode http\n  timeout connect 5s\n  timeout client 10s\n  timeout server 10s\n"
            << "frontend fe\n  bind " << bind << ":" << port_ << " accept-proxy\n"
            << "  http-request set-header x-src %[src]\n"
            << "  http-request set-header x-dst %[dst]\n"
            << "  http-request set-header x-dst-port %[dst_port]\n"
            << "  default_backend be\n"
            << "backend be\n  server s1 127.0.0.1:" << backend_port << "\n";
        // The file must be flushed and closed before haproxy starts and reads it.
        cfg.close();
        // -db keeps haproxy in the foreground, so the process that Peer started is the one
        // serving.
        peer_ = std::make_unique<Peer>(std::vector<std::string>{"haproxy", "-db", "-f", dir / "haproxy.cfg"},
                                       dir / "haproxy.out");
        ready_ = wait_listening(bind_host, port_);
    }
    bool ready() const { return ready_; }
    std::string url() const {
        const std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        return "http://" + h + ":" + std::to_string(port_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::string host_;
    std::uint16_t port_;
    std::unique_ptr<Peer> peer_;
    bool ready_ = false;
};

// Folds success and failure into one string, so a test can compare either with a single
// expectation. The client is a local of the coroutine and stays alive until the body has been
// read.
asio::awaitable<std::string> forward_text(ProxyClientTable& table, router::ForwardRequest in) {
    auto client = table.client_for({});
    auto r = co_await client.forward(std::move(in));
    if (!r.ok()) co_return "ERROR: " + r.error().display();
    co_return co_await read_all(r->body);
}

// An empty client means that no client address is known; the header is still sent. The limits are
// defaults that a test may override before forwarding.
router::ForwardRequest with_header(const std::string& base, router::ProxyProtocolVersion v,
                                   std::optional<std::string> client) {
    router::ForwardRequest in;
    in.base = base;
    in.request = get_request("/head");
    in.proxy_protocol = v;
    in.proxy_client_addr = std::move(client);
    in.connect_timeout = 5;
    in.send_timeout = 10;
    return in;
}

// The leading CR LF ties the match to the start of a header line, and the ": " keeps x-dst from
// matching x-dst-port. The 4 added to the name's length covers those two pairs of characters. The
// match is case-sensitive and the first one wins.
std::string field(const std::string& head, const std::string& name) {
    const auto pos = head.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return "(none)";
    const auto start = pos + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

class ProxyHeader : public ::testing::Test {
protected:
    // Stops the runtime before the members are destroyed. They go in reverse order, so backend_
    // and table_ leave before rt_, and dir_ goes last.
    void TearDown() override { rt_.stop(); }
    kirvo::test::TempDir dir_;
    Runtime rt_;
    std::unique_ptr<ProxyClientTable> table_ = make_table(rt_);
    PyBackend backend_{dir_};
};

TEST_F(ProxyHeader, HaproxyReadsBothVersionsWithTheRightAddresses) {
    Haproxy v4(dir_, "127.0.0.1", backend_.port());
    ASSERT_TRUE(v4.ready());
    for (auto version : {router::ProxyProtocolVersion::V1, router::ProxyProtocolVersion::V2}) {
        SCOPED_TRACE(static_cast<int>(version));
        const std::string head = rt_.run(forward_text(*table_, with_header(v4.url(), version, "203.0.113.7")));
        EXPECT_EQ(field(head, "x-src"), "203.0.113.7") << head;
        EXPECT_EQ(field(head, "x-dst"), "127.0.0.1");
        // The announced destination is the address the proxy connected to, which here is haproxy's
        // own listener.
        EXPECT_EQ(field(head, "x-dst-port"), std::to_string(v4.port()));
        // Origin form, with the client's Host (an absolute form with another authority is refused).
        EXPECT_TRUE(head.starts_with("GET /head HTTP/1.1\r\n")) << head;
        EXPECT_EQ(field(head, "host"), "example.test");
        // Without a client address the header carries the unspecified address of the backend's
        // family, here 0.0.0.0.
        const std::string anonymous = rt_.run(forward_text(*table_, with_header(v4.url(), version, std::nullopt)));
        EXPECT_EQ(field(anonymous, "x-src"), "0.0.0.0") << anonymous;
    }
}

TEST_F(ProxyHeader, HeaderFamilyIsTheBackendsOne) {
    Haproxy v6(dir_, "::1", backend_.port());
    // Without an IPv6 loopback haproxy cannot bind ::1 and never becomes ready, so the test is
    // skipped rather than failed.
    if (!v6.ready()) GTEST_SKIP() << "no IPv6 loopback";
    for (auto version : {router::ProxyProtocolVersion::V1, router::ProxyProtocolVersion::V2}) {
        SCOPED_TRACE(static_cast<int>(version));
        const std::string v4_client = rt_.run(forward_text(*table_, with_header(v6.url(), version, "203.0.113.7")));
        // An IPv4 client cannot be expressed in an IPv6 header, so it is announced as "::"; the
        // IPv6 client below arrives unchanged.
        EXPECT_EQ(field(v4_client, "x-src"), "::") << v4_client;
        EXPECT_EQ(field(v4_client, "x-dst"), "::1");
        const std::string v6_client = rt_.run(forward_text(*table_, with_header(v6.url(), version, "2001:db8::7")));
        EXPECT_EQ(field(v6_client, "x-src"), "2001:db8::7") << v6_client;
    }
}

TEST_F(ProxyHeader, RefusalsAndLimits) {
    // The expected text is a config error and not a refused connection, so the scheme has to be
    // rejected before the connection attempt decides the outcome.
    auto https = with_header("https://127.0.0.1:1", router::ProxyProtocolVersion::V1, "203.0.113.7");
    EXPECT_EQ(rt_.run(forward_text(*table_, std::move(https))),
              "ERROR: config error: proxy_protocol outbound does not support https upstreams");
    // The .invalid domain is reserved and does not resolve. Only the start of the message is
    // compared, because the resolver's own text follows it.
    auto unresolvable = with_header("http://no-such-host.invalid:81", router::ProxyProtocolVersion::V1, std::nullopt);
    const std::string r = rt_.run(forward_text(*table_, std::move(unresolvable)));
    EXPECT_TRUE(r.starts_with("ERROR: config error: cannot resolve no-such-host.invalid:81: ")) << r;
    // The port was free a moment ago and nothing has been started on it, so the connection is
    // refused.
    auto refused = with_header("http://127.0.0.1:" + std::to_string(free_port()), router::ProxyProtocolVersion::V2,
                               std::nullopt);
    const std::string rr = rt_.run(forward_text(*table_, std::move(refused)));
    EXPECT_TRUE(rr.starts_with("ERROR: io error: Connection refused")) << rr;
    // The send limit covers the request and the response head.
    auto slow = with_header(backend_.url(), router::ProxyProtocolVersion::V1, std::nullopt);
    slow.request.target = "/never";
    // Lowered from the 10 set by with_header, so this limit ends the wait for a response head.
    slow.send_timeout = 1;
    EXPECT_EQ(rt_.run(forward_text(*table_, std::move(slow))), "ERROR: config error: proxy send timeout");
}

}  // namespace
}  // namespace kirvo::proxy::test
