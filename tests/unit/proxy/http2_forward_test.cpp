// HTTP/2 towards nghttpd: prior knowledge on plain TCP, ALPN on TLS, gRPC schemes, large
// streamed uploads and downloads, trailers, stream reset on a dropped body, keep-alive pings.

#include "proxy_test_support.hpp"

#include "proxy/connector.hpp"
#include "proxy/http2_client.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::proxy::test {
namespace {

using tcp = asio::ip::tcp;

// nghttpd serving a document root on a port of its own.
class Nghttpd {
public:
    // Picks a free port first, then launches nghttpd on it and waits until the port accepts
    // connections, so a ready server can be used at once. With tls true, ca must be non-null and
    // must already have issued "h2", because the key and certificate paths go onto the command
    // line here.
    Nghttpd(const kirvo::test::TempDir& dir, bool tls, const LocalCa* ca = nullptr) : port_(free_port()) {
        std::vector<std::string> argv = {"nghttpd", "-d", dir / "htdocs", "-a", "127.0.0.1", "--echo-upload",
                                         "--trailer", "x-trailer: done"};
        if (!tls) argv.push_back("--no-tls");
        // nghttpd reads its trailing arguments by position: the port, then the private key, then
        // the certificate. The options therefore have to be added before this line and the key
        // before the certificate.
        argv.push_back(std::to_string(port_));
        if (tls) {
            argv.push_back(ca->key("h2"));
            argv.push_back(ca->crt("h2"));
        }
        peer_ = std::make_unique<Peer>(argv, dir / "nghttpd.out");
        // A failed start is only recorded here. The tests assert ready() before their first
        // request, so a server that did not come up is told apart from a failed exchange.
        ready_ = wait_listening("127.0.0.1", port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }

private:
    std::uint16_t port_;
    std::unique_ptr<Peer> peer_;
    bool ready_ = false;
};




// Builds a GET that tests adjust afterwards. "trailers" is the only value HTTP/2 permits in a te
// field. The version defaults to Http2; passing Http11 lets a test check that the scheme or ALPN
// leads to HTTP/2 anyway.
router::ForwardRequest h2_request(const std::string& base, const std::string& path,
                                  core::HttpVersion v = core::HttpVersion::Http2) {
    router::ForwardRequest in;
    in.base = base;
    in.request = get_request(path, {{"host", "127.0.0.1"}, {"te", "trailers"}});
    in.version = v;
    return in;
}

class Http2Forward : public ::testing::Test {
protected:
    // Fills the document root before the test body starts its server. Each temporary ofstream is
    // closed at the end of its statement, so the files are complete by then.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "htdocs");
        std::ofstream(dir_ / "htdocs/small.txt") << "hello over h2\n";
        std::ofstream(dir_ / "htdocs/large.bin", std::ios::binary) << large_;
    }
    // The runtime is stopped while the other members still exist. Members are destroyed in reverse
    // order, so table_ goes before the rt_ it was made from.
    void TearDown() override { rt_.stop(); }

    kirvo::test::TempDir dir_;
    // 3145745 bytes: 192 full frames of the default 16384-byte maximum plus 17 bytes, so the
    // length is no multiple of the frame size. It is also far above the default flow-control
    // window of 65535 bytes.
    std::string large_ = pattern_bytes(3 * 1024 * 1024 + 17);
    Runtime rt_;
    std::unique_ptr<ProxyClientTable> table_ = make_table(rt_);
};

TEST_F(Http2Forward, PriorKnowledgeBothWaysWithTrailersOnOneConnection) {
    Nghttpd server(dir_, false);
    ASSERT_TRUE(server.ready());
    Got small = rt_.run(fetch(*table_, h2_request(server.url("http"), "/small.txt")));
    ASSERT_FALSE(small.error) << *small.error;
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "hello over h2\n");
    // Trailers follow the last body data. The presence check is an ASSERT because the next line
    // dereferences the value.
    ASSERT_TRUE(small.trailers.get("x-trailer"));
    EXPECT_EQ(*small.trailers.get("x-trailer"), "done");

    Got large = rt_.run(fetch(*table_, h2_request(server.url("http"), "/large.bin")));
    ASSERT_FALSE(large.error) << *large.error;
    // Sizes are compared first to give a readable failure. The contents go through EXPECT_TRUE, as
    // EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_EQ(large.body.size(), large_.size());
    EXPECT_TRUE(large.body == large_);

    auto up = h2_request(server.url("http"), "/echo");
    up.request.method = "POST";
    // 2097157 bytes is no multiple of the 10000 passed below (209 times 10000 leaves 7157), so the
    // end of the upload falls off a round boundary. The string stays here to be compared with what
    // --echo-upload sends back.
    const std::string upload = pattern_bytes(2 * 1024 * 1024 + 5);
    up.request.body = std::make_unique<PieceStream>(upload, 10000);
    Got echoed = rt_.run(fetch(*table_, std::move(up)));
    ASSERT_FALSE(echoed.error) << *echoed.error;
    EXPECT_EQ(echoed.body.size(), upload.size());
    EXPECT_TRUE(echoed.body == upload);

    // The lambda captures nothing: the table reference and a copy of the URL are parameters and so
    // live in the coroutine frame. The slash completes the URL before its origin key is taken.
    const std::size_t conns = rt_.run([](ProxyClientTable& t, std::string url) -> asio::awaitable<std::size_t> {
        co_return t.client_for({}).http2_only().http2_connections(router::origin_of(url + "/")->key());
    }(*table_, server.url("http")));
    // The small download, the large download and the upload all went to this origin, so a count of
    // one means they shared a connection.
    EXPECT_EQ(conns, 1u);
}

TEST_F(Http2Forward, DroppedBodyResetsItsStreamAndTheConnectionGoesOn) {
    Nghttpd server(dir_, false);
    ASSERT_TRUE(server.ready());
    // The closure captures by reference and is kept in a named variable, because the coroutine
    // reaches its captures through the closure object, which must outlive the run.
    auto partial = [&]() -> asio::awaitable<std::string> {
        auto client = table_->client_for({});
        auto r = co_await client.forward(h2_request(server.url("http"), "/large.bin"));
        if (!r.ok()) co_return r.error().display();
        // One chunk is read out of about 3 MiB. Returning then destroys the response with most of
        // its body unread, which is the drop this test is about.
        auto chunk = co_await (*r->body.stream())->next();
        co_return chunk.ok() && *chunk ? std::string("chunk") : std::string("no chunk");
    };
    EXPECT_EQ(rt_.run(partial()), "chunk");
    Got after = rt_.run(fetch(*table_, h2_request(server.url("http"), "/small.txt")));
    ASSERT_FALSE(after.error) << *after.error;
    EXPECT_EQ(after.body, "hello over h2\n");
}

TEST_F(Http2Forward, GrpcSchemesAndAlpnOverTls) {
    LocalCa ca(dir_);
    // The certificate has to exist before the TLS server below is constructed, since its arguments
    // name the files.
    ca.issue("h2", "localhost");
    ::setenv("SSL_CERT_FILE", ca.crt("ca").c_str(), 1);
    Nghttpd plain(dir_, false);
    Nghttpd secure(dir_, true, &ca);
    ASSERT_TRUE(plain.ready());
    ASSERT_TRUE(secure.ready());
    // grpc:// speaks HTTP/2 with prior knowledge even through the general client.
    Got grpc = rt_.run(fetch(*table_, h2_request(plain.url("grpc"), "/small.txt", core::HttpVersion::Http11)));
    ASSERT_FALSE(grpc.error) << *grpc.error;
    EXPECT_EQ(grpc.body, "hello over h2\n");
    // grpcs:// is TLS with ALPN h2, verified like https.
    Got grpcs = rt_.run(fetch(*table_, h2_request(secure.url("grpcs"), "/small.txt")));
    ASSERT_FALSE(grpcs.error) << *grpcs.error;
    EXPECT_EQ(grpcs.body, "hello over h2\n");
    // https through the general client: the backend picks h2 by ALPN.
    Got https = rt_.run(fetch(*table_, h2_request(secure.url("https"), "/small.txt", core::HttpVersion::Http11)));
    ASSERT_FALSE(https.error) << *https.error;
    EXPECT_EQ(https.body, "hello over h2\n");
    ASSERT_TRUE(https.trailers.get("x-trailer"));
    // Counts in general(), where the first test counts in http2_only(): a connection that became
    // HTTP/2 through ALPN has to be pooled there too.
    const std::size_t conns = rt_.run([](ProxyClientTable& t, std::string url) -> asio::awaitable<std::size_t> {
        co_return t.client_for({}).general().http2_connections(router::origin_of(url + "/")->key());
    }(*table_, secure.url("https")));
    EXPECT_EQ(conns, 1u);
}

TEST_F(Http2Forward, PingsAreAnsweredAndAnUnansweredPingEndsTheConnection) {
    Nghttpd server(dir_, false);
    ASSERT_TRUE(server.ready());
    // The connection is built directly from a socket rather than through the table, so that the
    // test can pass its own ping settings.
    router::H2Settings fast;
    fast.ping_interval = 50ms;
    fast.ping_timeout = 5s;
    auto pinged = [&]() -> asio::awaitable<std::uint64_t> {
        auto ex = co_await asio::this_coro::executor;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), server.port());
        auto sock = router::open_socket(ex, ep);
        co_await sock->async_connect(ep, core::use_nothrow);
        auto conn = co_await router::H2Connection::start(router::Transport(std::move(*sock)), fast, false);
        // Wait (bounded) for a few acknowledged pings. The next ping goes out an interval after
        // the previous one's time-out has passed, so the third comes after about ten seconds.
        asio::steady_timer t(ex);
        // At most 2400 waits of 25 ms, about a minute, so missing acknowledgements fail the
        // expectation below instead of hanging the test.
        for (int i = 0; i < 2400 && (*conn)->pings_acked() < 3; ++i) {
            t.expires_after(25ms);
            co_await t.async_wait(core::use_nothrow);
        }
        co_return (*conn)->pings_acked();
    };
    EXPECT_GE(rt_.run(pinged()), 3u);

    // A peer that never answers: the ping goes unacknowledged and the connection ends.
    const std::string port_file = dir_ / "silent.port";
    // The script writes its port to a temporary name and renames it, so the reader never sees a
    // half-written number. It then accepts one connection and sleeps without reading or writing,
    // leaving pings unanswered.
    Peer silent({"/usr/bin/python3", "-c",
                 "import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen(4)\n"
                 "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                 "import os\nos.rename(sys.argv[1]+'.tmp',sys.argv[1])\nc,_=s.accept()\ntime.sleep(60)\n",
                 port_file});
    const std::uint16_t silent_port = static_cast<std::uint16_t>(std::stoi(wait_for_file(port_file)));
    router::H2Settings strict;
    // The first ping is due after 50 ms and has 100 ms to be answered, so the end is expected long
    // before the one-minute bound of the loop below.
    strict.ping_interval = 50ms;
    strict.ping_timeout = 100ms;
    auto ended = [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), silent_port);
        auto sock = router::open_socket(ex, ep);
        co_await sock->async_connect(ep, core::use_nothrow);
        auto conn = co_await router::H2Connection::start(router::Transport(std::move(*sock)), strict, false);
        asio::steady_timer t(ex);
        for (int i = 0; i < 2400 && (*conn)->alive(); ++i) {
            t.expires_after(25ms);
            co_await t.async_wait(core::use_nothrow);
        }
        // Returns the reason for the end, so a connection that ended for another cause fails too.
        // "still alive" also stands for an end without a recorded error.
        co_return (*conn)->end_error() ? (*conn)->end_error()->display() : std::string("still alive");
    };
    EXPECT_EQ(rt_.run(ended()), "h2 error: keep-alive timed out");
}

TEST_F(Http2Forward, WithoutKeepaliveNothingIsPooled) {
    Nghttpd server(dir_, false);
    ASSERT_TRUE(server.ready());
    // The count below looks up a client with these same three values. If one place changes, the
    // other must follow, or the count would concern a different key.
    router::ProxyClientKey off{true, std::nullopt, false};
    for (int i = 0; i < 2; ++i) {
        Got g = rt_.run(fetch(*table_, h2_request(server.url("http"), "/small.txt"), off));
        ASSERT_FALSE(g.error) << *g.error;
        EXPECT_EQ(g.body, "hello over h2\n");
    }
    const std::size_t conns = rt_.run([](ProxyClientTable& t, std::string url) -> asio::awaitable<std::size_t> {
        co_return t.client_for({true, std::nullopt, false}).http2_only().http2_connections(
            router::origin_of(url + "/")->key());
    }(*table_, server.url("http")));
    EXPECT_EQ(conns, 0u);
}

TEST_F(Http2Forward, PooledConnectionLostBeforeAnyAnswerIsReplacedOnlyWhenTheRequestMayBeReplayed) {
    // The backend takes a second request on its connection and then either sends GOAWAY naming
    // only the first stream as processed, or closes without a frame for it.
    Peer server({"/usr/bin/python3", source_dir() + "/tests/unit/proxy/h2_backend.py", dir_ / "h2.port"},
                dir_ / "h2.out");
    const std::string port = wait_for_file(dir_ / "h2.port");
    ASSERT_FALSE(port.empty());
    const std::string base = "http://127.0.0.1:" + port;
    struct Case {
        const char* path;
        bool may_replay;
    };
    const Case cases[] = {
        {"/goaway-reused", true},
        {"/drop-reused", true},
        {"/goaway-reused", false},
        {"/drop-reused", false},
    };
    // Number of connections the backend should have accepted so far. It runs on across the cases
    // because they share one backend: the first requests expect conn=1, 3, 5 and 6, and the two
    // replays conn=2 and 4.
    int conns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.may_replay ? " may be replayed" : " may not be replayed"));
        // A table of its own: each case starts without pooled connections.
        auto table = make_table(rt_);
        ++conns;
        Got first = rt_.run(fetch(*table, h2_request(base, c.path)));
        ASSERT_FALSE(first.error) << *first.error;
        EXPECT_EQ(first.body, "conn=" + std::to_string(conns) + " req=1");
        auto in = h2_request(base, c.path);
        in.may_replay = c.may_replay;
        Got again = rt_.run(fetch(*table, std::move(in)));
        if (c.may_replay) {
            ++conns;
            ASSERT_FALSE(again.error) << *again.error;
            EXPECT_EQ(again.body, "conn=" + std::to_string(conns) + " req=1");
        } else {
            // No connection is added to the count here. The last case expects conn=6 after conn=5,
            // so a replacement opened in the third case would show up there.
            EXPECT_TRUE(again.error);
        }
    }
}

}  // namespace
}  // namespace kirvo::proxy::test
