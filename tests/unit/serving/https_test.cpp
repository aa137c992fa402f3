// HTTPS listeners with real clients: ALPN choosing HTTP/2 or HTTP/1.1, the TLS facts every
// request carries, keep-alive and pipelining over TLS, file bodies, client certificates, the
// handshake time limit and how failed handshakes are reported.

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>

#include "logging/capture.hpp"
#include "serving/tls_connection.hpp"
#include "test_app.hpp"
#include "unit/tls/site_fixtures.hpp"
#include "unit/tls/test_certs.hpp"

namespace kirvo::serving::test {
namespace {

using tls::test::CertDir;
using tls::test::KeyType;

// A blocking TLS client on loopback for exchanges curl cannot script (pipelining, pauses).
class TlsClient {
public:
    // The handshake runs inside the constructor, so callers check ok() before anything else. No
    // ALPN list is offered, which is why these clients end up speaking HTTP/1.1. A max_version of
    // 0 leaves the library's own upper limit; the server's certificate is not verified, as that is
    // the default of a fresh client context.
    explicit TlsClient(std::uint16_t port, const char* sni = "a.test", int max_version = 0) : raw_(port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, raw_.fd());
        SSL_set_tlsext_host_name(ssl_, sni);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~TlsClient() {
        // SSL_free sends no close_notify, so destroying a client looks to the server like a peer
        // that simply went away. Tests that want an orderly end call close_notify() first.
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool ok() const { return ok_; }
    int fd() const { return raw_.fd(); }
    // The result is not looked at: after a failed write the following read comes back short or
    // empty, and the test fails there. Data that fits in one TLS record leaves as a single record
    // per call.
    void send(std::string_view data) { SSL_write(ssl_, data.data(), static_cast<int>(data.size())); }
    // One answer with a content-length body.
    std::string read_response() {
        std::string head = read_head();
        // A head cut off by the end of the connection is returned as it is, so the caller's
        // expectation fails showing what did arrive.
        if (!head.ends_with("\r\n\r\n")) return head;
        std::size_t len = 0;
        // The search is case-sensitive and expects lower-case header names. Without the header the
        // body length stays 0, which is what the 101 answer of the upgrade test relies on.
        auto pos = head.find("content-length: ");
        // 16 is the length of "content-length: ", so the substring starts at the first digit;
        // stoul stops by itself at the carriage return.
        if (pos != std::string::npos) len = std::stoul(head.substr(pos + 16));
        return head + read_body(len);
    }
    // An answer's head, up to its empty line.
    std::string read_head() {
        std::string head;
        // Reading one byte at a time guarantees that nothing past the empty line is consumed, so
        // read_body() or the next read_response() starts at the right place. The size check comes
        // first because size() - 4 would wrap around on a shorter string.
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            char c;
            if (SSL_read(ssl_, &c, 1) != 1) return head;
            head.push_back(c);
        }
        return head;
    }
    // `len` bytes of body (fewer when the connection ends first).
    std::string read_body(std::size_t len) {
        std::string body(len, '\0');
        std::size_t got = 0;
        // SSL_read hands out at most one record's data per call, so a large body takes many
        // rounds.
        while (got < len) {
            const int n = SSL_read(ssl_, body.data() + got, static_cast<int>(len - got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Cutting to the bytes received lets callers detect an early end by comparing sizes.
        body.resize(got);
        return body;
    }
    // Everything until the server closes.
    std::string read_all() {
        std::string out;
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Sends each of `records` as a TLS record of its own, the records' bytes cut at `cuts`
    // (offsets) with a pause between the pieces, so that the server receives records split
    // across its reads, and pieces holding the end of one record and the start of the next.
    void send_cut(std::vector<std::string_view> records_in, std::vector<std::size_t> cuts) {
        // The session's write side is pointed at a memory BIO for a while, so SSL_write encrypts
        // into memory and the finished bytes can be sent over the raw socket in chosen pieces.
        // This works only on an established session, whose record sequence simply continues.
        BIO* mem = BIO_new(BIO_s_mem());
        BIO* sock = SSL_get_wbio(ssl_);
        // SSL_set0_wbio releases the session's reference to the old write BIO and takes over the
        // one it is given. The extra reference keeps the socket BIO alive during the swap and is
        // the one handed back when it is restored.
        BIO_up_ref(sock);
        SSL_set0_wbio(ssl_, mem);
        for (std::string_view data : records_in) SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        char* p = nullptr;
        const long len = BIO_get_mem_data(mem, &p);
        // The bytes are copied because p points into the memory BIO's own buffer, which is gone
        // after the next call.
        const std::string records(p, static_cast<std::size_t>(len));
        SSL_set0_wbio(ssl_, sock);  // frees the memory BIO
        std::string_view rest(records);
        std::size_t at = 0;
        // Cuts are absolute offsets in ascending order, none beyond the end of the records. With
        // {2, 20} the pieces are bytes 0 to 1, 2 to 19, and the rest from 20.
        for (std::size_t cut : cuts) {
            raw_.send(rest.substr(at, cut - at));
            at = cut;
            // Without the pause the kernel could merge neighbouring pieces, and the server would
            // get them in one read.
            std::this_thread::sleep_for(20ms);
        }
        raw_.send(rest.substr(at));
    }
    // Asks for a new handshake on the established connection; true when it completed.
    bool renegotiate() { return SSL_renegotiate(ssl_) == 1 && SSL_do_handshake(ssl_) == 1; }
    // Sends close_notify and leaves the connection open.
    void close_notify() { SSL_shutdown(ssl_); }
    // Whether the server closed the connection (close_notify or end of stream).
    bool closed() {
        char c;
        // Any failed read counts as closed, not just an orderly one. A byte that does arrive is
        // consumed and gives false, so call this only after the expected answers have been read.
        return SSL_read(ssl_, &c, 1) <= 0;
    }

private:
    // Declared first so that it is destroyed last: the TLS session uses its descriptor without
    // owning it, and the descriptor has to outlive the session.
    RawClient raw_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
};

// Fixture holding one runtime, one application and at most one running server. A test calls
// start() itself, because the listener settings are what differs between tests; those that loop
// over configurations stop the server and start another.
class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA signs the server certificate here and is also the trust anchor for client
        // certificates in the ClientCertificates test.
        certs_.make_ca("ca");
        certs_.make_leaf("a", "ca", "a.test", {"a.test"});
    }
    void TearDown() override {
        // The server is stopped while the runtime is still running. Tests that stop their server
        // at the end of each case reach this call with it already stopped, so stop_server has to
        // accept that.
        stop_server(rt_, server_);
        rt_.stop();
    }

    // Starts an HTTPS listener on an ephemeral loopback port. Without `with_config` the
    // listener has no TLS configuration.
    void start(config::TlsSecurityConfig sec = {}, bool http1 = true, bool http2 = true,
               ServingSettings settings = test_settings(), bool with_config = true) {
        config::SocketTuningConfig tuning;
        // Binding to port 0 lets the kernel choose a free port. It is read back before the plan is
        // built because the plan's address, and with it the key of the TLS configuration, must
        // carry the real number.
        auto fd = bind_listener("127.0.0.1:0", tuning);
        ASSERT_TRUE(fd.ok());
        server_.port = local_port(*fd);
        ListenerPlan plan;
        plan.address = "127.0.0.1:" + std::to_string(server_.port);
        plan.tls = true;
        plan.http1 = http1;
        plan.http2 = http2;
        plan.sites = {"a"};
        // Configurations are looked up by listener address, so the key has to be the very string
        // in plan.address. Leaving the map empty is how the test without a configuration gets its
        // listener.
        auto configs = std::make_shared<tls::ListenerTlsConfigs>();
        if (with_config) {
            auto cfg = tls::build_tls_config_for_sites(
                {tls::test::make_site("a", {"a.test"}, {{certs_.crt("a"), certs_.key("a")}}, sec)}, std::nullopt);
            ASSERT_TRUE(cfg.ok()) << cfg.error().display();
            (*configs)[plan.address] = *cfg;
        }
        std::vector<PreboundListener> ls;
        ls.emplace_back(plan, *fd);
        // The handler captures the fixture, so the services must be stopped before the fixture
        // goes away; TearDown takes care of that.
        RequestHandler handler = [this](core::Request req, const core::ConnInfo& info) {
            return handle(std::move(req), info);
        };
        auto started = start_http_services(std::move(ls), rt_.runtime(), settings, std::move(handler), configs);
        ASSERT_TRUE(started.ok()) << started.error().display();
        server_.services = std::make_unique<ActiveServices>(std::move(started).value());
    }

    // A request for /tls is answered here from the connection's facts, and everything else goes to
    // the application. The coroutine keeps only a reference to info, so the caller must keep that
    // object alive until the answer is ready.
    asio::awaitable<core::Result<core::Response>> handle(core::Request req, const core::ConnInfo& info) {
        if (req.target != "/tls") co_return co_await app_.handle(std::move(req), info);
        const core::TlsInfo t = info.tls_info.value_or(core::TlsInfo{});
        // Tests search for pieces of this line, including the spaces between fields ("idx=1 " does
        // not match idx=10), so field order and separators matter. Absent facts print as "-".
        co_return TestApp::text(fmt::format("tls={} sni={} version={} cipher={} conn={} idx={} http={}", info.tls,
                                            t.sni.value_or("-"), t.version.value_or("-"), t.cipher.value_or("-"),
                                            info.connection_id, info.request_index,
                                            core::http_version_text(req.version)));
    }

    // The name is used instead of the address because curl takes the SNI value from the URL's
    // host.
    std::string url(const std::string& path) const {
        return "https://a.test:" + std::to_string(server_.port) + path;
    }
    // curl with the test host resolved to loopback and the certificate not checked.
    ProcessResult curl(std::vector<std::string> args) {
        std::vector<std::string> argv = {"curl", "-sk", "--resolve",
                                         "a.test:" + std::to_string(server_.port) + ":127.0.0.1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    CertDir certs_;
    Runtime rt_;
    TestApp app_;
    // Declared last so that it is destroyed first, before the application and runtime its services
    // use.
    Server server_;
};

// Runs one listener per combination of flags and lets curl offer its protocols. The http field of
// the answer shows what was chosen, as the server itself sees it.
TEST_F(HttpsTest, AlpnChoosesTheProtocolWithinTheListenersFlags) {
    struct Case {
        std::string name;
        bool http1, http2;
        std::string curl_flag;
        std::string version;  // "" when the handshake must fail
    };
    const std::vector<Case> cases = {
        {"both, h2 client", true, true, "--http2", "HTTP/2.0"},
        {"both, 1.1 client", true, true, "--http1.1", "HTTP/1.1"},
        {"1.1 only, h2 client", true, false, "--http2", "HTTP/1.1"},
        {"h2 only, h2 client", false, true, "--http2", "HTTP/2.0"},
        {"h2 only, 1.1 client", false, true, "--http1.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({}, c.http1, c.http2);
        auto r = curl({c.curl_flag, url("/tls")});
        // A listener with only HTTP/2 has nothing in common with a client that insists on 1.1, so
        // curl has to fail rather than be served over the wrong protocol.
        if (c.version.empty()) {
            EXPECT_NE(r.exit_code, 0) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // Only the prefix of the cipher is compared, since which TLS 1.3 suite is picked
            // depends on what the installed curl offers.
            EXPECT_NE(r.out.find("tls=true sni=a.test version=TLSv1_3 cipher=TLS13_"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("http=" + c.version), std::string::npos) << r.out;
        }
        // The next start() overwrites server_, so the running server is stopped first.
        stop_server(rt_, server_);
    }
}

TEST_F(HttpsTest, TlsFactsByProtocolVersion) {
    start();
    struct Case {
        std::vector<std::string> flags;
        std::string facts;
    };
    for (const Case& c :
         std::vector<Case>{{{"--tlsv1.2", "--tls-max", "1.2", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                            "version=TLSv1_2 cipher=TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
                           {{"--tls13-ciphers", "TLS_CHACHA20_POLY1305_SHA256"},
                            "version=TLSv1_3 cipher=TLS13_CHACHA20_POLY1305_SHA256"}}) {
        SCOPED_TRACE(c.facts);
        auto args = c.flags;
        args.push_back(url("/tls"));
        auto r = curl(args);
        EXPECT_NE(r.out.find(c.facts), std::string::npos) << r.out << r.err;
    }
}

TEST_F(HttpsTest, KeepAliveAndPipeliningOverOneTlsConnection) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    // One after the other: each request's read follows an exchange whose hang-up watch was
    // still reading when its answer went out.
    client.send("GET /tls HTTP/1.1\r\nhost: a.test\r\n\r\n");
    const std::string first = client.read_response();
    EXPECT_NE(first.find("idx=1 http=HTTP/1.1"), std::string::npos) << first;
    // Half of the promised ten bytes go out now and the rest after a pause, so the handler has to
    // wait for body data from a later record. The length and hash checked below prove that both
    // halves arrived in order.
    client.send("POST /upload HTTP/1.1\r\nhost: a.test\r\ncontent-length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(50ms);
    client.send("56789");
    const std::string second = client.read_response();
    EXPECT_NE(second.find(fmt::format("len=10 hash={}", std::hash<std::string>{}("0123456789"))), std::string::npos)
        << second;
    // Two requests in one write, then a third.
    client.send("GET /tls HTTP/1.1\r\nhost: a.test\r\n\r\nGET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    // The upload was request 2, so the pipelined pair counts as 3 and 4. The /hello answer shows
    // no index, but the final request reporting 5 confirms that it was counted.
    EXPECT_NE(client.read_response().find("idx=3"), std::string::npos);
    EXPECT_NE(client.read_response().find("hello world"), std::string::npos);
    client.send("GET /tls HTTP/1.1\r\nhost: a.test\r\nconnection: close\r\n\r\n");
    const std::string last = client.read_response();
    EXPECT_NE(last.find("idx=5"), std::string::npos) << last;
    // Cuts "conn=N" out of the first answer. Searching the last answer for it with a trailing
    // space keeps conn=1 from matching conn=12, and a match proves that all five requests shared
    // one connection.
    const auto conn = first.substr(first.find("conn="), first.find(" idx") - first.find("conn="));
    EXPECT_NE(last.find(conn + " "), std::string::npos);
    EXPECT_TRUE(client.closed());
}

// A drain that starts while an answer promising keep-alive is still being sent: the client's
// next request, sent right after that answer, is answered with the close.
TEST_F(HttpsTest, DrainDuringAnAnswerThatPromisedKeepAliveAnswersTheNextRequest) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    // 33554432 bytes are 32 MiB, meant to exceed what the socket buffers hold, so the server stays
    // blocked in this answer until the client reads on.
    client.send("GET /bytes?n=33554432 HTTP/1.1\r\nhost: a.test\r\n\r\n");
    const std::string head = client.read_head();
    ASSERT_NE(head.find("200"), std::string::npos) << head;
    // The head must have gone out without a close: the case under test is a promise made before
    // the drain began.
    EXPECT_EQ(head.find("connection: close"), std::string::npos) << head;
    // The body is still being written (the client has not read it) when the drain starts.
    auto drained = asio::co_spawn(
        rt_.context(1),
        [](ActiveServices* s) -> asio::awaitable<bool> { co_return co_await s->wait_for_drain(30s); }(
            server_.services.get()),
        asio::use_future);
    // Reading the body before the drain is under way could let the answer finish first, and the
    // test would then cover an ordinary drain of an idle connection.
    ASSERT_TRUE(wait_until([&] { return server_.services->drain()->draining(); }));
    std::this_thread::sleep_for(50ms);
    // Only this read frees the server to finish writing. All 32 MiB must come through, so the
    // drain may not cut the answer short.
    EXPECT_EQ(client.read_body(32u << 20).size(), 32u << 20);
    client.send("GET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    const std::string r = client.read_response();
    EXPECT_NE(r.find("hello world"), std::string::npos) << r;
    EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(client.closed());
    // The drain coroutine works through a plain pointer to the services, so it has to finish
    // before the fixture tears them down.
    drained.get();
    EXPECT_TRUE(wait_until([&] { return server_.services->drain()->active() == 0; }, std::chrono::seconds(30)));
}

// Between two requests the connection gives way to other work before it reads again: whatever
// the client sends meanwhile (the next request, close_notify, both) is still read and handled.
TEST_F(HttpsTest, NextRequestIsReadHoweverItArrivesAfterAnAnswer) {
    start();
    for (const auto& k : kNextRequestCases) {
        SCOPED_TRACE(k.name);
        TlsClient client(server_.port);
        ASSERT_TRUE(client.ok());
        client.send("GET /tls HTTP/1.1\r\nhost: a.test\r\n\r\n");
        EXPECT_NE(client.read_response().find("idx=1 "), std::string::npos);
        if (k.send_next) client.send("GET /tls HTTP/1.1\r\nhost: a.test\r\n\r\n");
        // This sends the alert without waiting for the server's own and closes only the client's
        // sending side. The answer to a request sent just before can therefore still be read
        // below.
        if (k.close_with_it) client.close_notify();
        if (k.send_next) {
            const std::string second = client.read_response();
            EXPECT_NE(second.find("idx=2 "), std::string::npos) << second;
        }
        if (k.close_with_it) {
            EXPECT_TRUE(client.closed());
        }
    }
    // Covers the clients that left without close_notify as well: no connection may stay counted as
    // active after its peer is gone.
    EXPECT_TRUE(wait_until([&] { return server_.services->drain()->active() == 0; }, std::chrono::seconds(30)));
}

TEST_F(HttpsTest, RecordsSplitAcrossReadsOrSharingOne) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    // The request is 35 bytes long. As a TLS 1.3 record it grows to 57: a 5-byte header, the data,
    // one content-type byte and a 16-byte tag. So offset 2 lies in the header, 20 in the body, and
    // 90 inside the second record, which covers bytes 57 to 113.
    const std::string one = "GET /tls HTTP/1.1\r\nhost: a.test\r\n\r\n";
    // Cut inside the first record's header, inside its body, and where the second record
    // begins in the same piece as the first one's end.
    client.send_cut({one}, {2, 20});
    EXPECT_NE(client.read_response().find("idx=1"), std::string::npos);
    // Each record is some 60 bytes: the second piece ends inside the second record.
    client.send_cut({one, one}, {3, 90});
    EXPECT_NE(client.read_response().find("idx=2"), std::string::npos);
    EXPECT_NE(client.read_response().find("idx=3"), std::string::npos);
}

TEST_F(HttpsTest, LargeAnswersKeepTheirOrderOnOneConnection) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    // An answer far larger than the socket takes at once, then one pipelined behind it: the
    // records still waiting go out before the next answer's.
    client.send("GET /bytes?n=3000000 HTTP/1.1\r\nhost: a.test\r\n\r\nGET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    const std::string big = client.read_response();
    const auto body = big.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
    EXPECT_TRUE(big.substr(body + 4) == pattern_bytes(3000000));
    EXPECT_NE(client.read_response().find("hello world"), std::string::npos);
    // A further request after the backlog has drained shows that the connection's write state is
    // usable again.
    client.send("GET /bytes?n=100000 HTTP/1.1\r\nhost: a.test\r\n\r\n");
    const std::string next = client.read_response();
    EXPECT_TRUE(next.substr(next.find("\r\n\r\n") + 4) == pattern_bytes(100000));
}

TEST_F(HttpsTest, CloseNotifyDuringAnAnswerCancelsTheRequest) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    client.send("GET /wait?ms=10000 HTTP/1.1\r\nhost: a.test\r\n\r\n");
    // Waits up to 3 seconds for the handler to start, since a close sent earlier might be seen
    // before there is any request to cancel.
    for (int i = 0; i < 300 && app_.calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    client.close_notify();
    // Also bounded at 3 seconds, well short of the 10 seconds the handler would wait, so a request
    // that merely ran to its end does not pass for a cancelled one.
    for (int i = 0; i < 300 && app_.cancelled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(app_.cancelled.load(), 1);
    EXPECT_TRUE(client.closed());
}

TEST_F(HttpsTest, RenegotiationIsRefusedAndServingGoesOn) {
    start();
    // Capped at TLS 1.2 because TLS 1.3 has no renegotiation.
    TlsClient client(server_.port, "a.test", TLS1_2_VERSION);
    ASSERT_TRUE(client.ok());
    client.send("GET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    EXPECT_NE(client.read_response().find("hello world"), std::string::npos);
    EXPECT_FALSE(client.renegotiate());
    // The refusal may cost the first client its connection, so whether the listener still serves
    // is checked with a new one.
    TlsClient other(server_.port, "a.test", TLS1_2_VERSION);
    ASSERT_TRUE(other.ok());
    other.send("GET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    EXPECT_NE(other.read_response().find("hello world"), std::string::npos);
}

TEST_F(HttpsTest, ClientLeavingWithoutCloseNotifyIsNoWarning) {
    start();
    // Capturing begins after start(), which keeps events from the startup out of the check.
    logging::EventCapture cap;
    {
        TlsClient client(server_.port);
        ASSERT_TRUE(client.ok());
        client.send("GET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
        EXPECT_NE(client.read_response().find("hello world"), std::string::npos);
    }  // gone without close_notify, as most clients go
    // A warning about the departure would be logged while the connection ends, so the events are
    // examined only once the server has let go of it.
    for (int i = 0; i < 300 && server_.services->drain()->active() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server_.services->drain()->active(), 0u);
    for (const auto& e : cap.events()) EXPECT_NE(e.level, logging::Level::Warn) << e.message;
}

TEST_F(HttpsTest, UpgradeAfterAKeepAliveRequestHandsOverTheTlsStream) {
    start();
    TlsClient client(server_.port);
    ASSERT_TRUE(client.ok());
    client.send("GET /hello HTTP/1.1\r\nhost: a.test\r\n\r\n");
    EXPECT_NE(client.read_response().find("hello world"), std::string::npos);
    // EXTRA travels in the same write as the request head, so the server may already hold it
    // decrypted when it switches protocols. Those bytes must be passed to the upgrade handler and
    // not lost with the HTTP parser's buffer.
    client.send("GET /upgrade HTTP/1.1\r\nhost: a.test\r\nconnection: upgrade\r\nupgrade: test\r\n\r\nEXTRA");
    EXPECT_EQ(client.read_response(),
              "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: test\r\n\r\n");
    client.send("NEXT");
    // Data read along with the head is reported as already, data read from the stream afterwards
    // as next. read_all() returns because the server closes when it is done.
    EXPECT_EQ(client.read_all(), "already=EXTRA;next=NEXT");
}

TEST_F(HttpsTest, ClientHangUpCancelsTheRequest) {
    start();
    {
        TlsClient client(server_.port);
        ASSERT_TRUE(client.ok());
        client.send("GET /wait?ms=10000 HTTP/1.1\r\nhost: a.test\r\n\r\n");
        for (int i = 0; i < 300 && app_.calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 300 && app_.cancelled.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(app_.cancelled.load(), 1);
}

TEST_F(HttpsTest, FileBodiesAndStreamsOverTls) {
    start();
    struct Case {
        std::string flag, path;
        std::size_t size;
    };
    for (const Case& c : std::vector<Case>{{"--http1.1", "/file", app_.file_content.size()},
                                           {"--http2", "/file", app_.file_content.size()},
                                           {"--http1.1", "/stream?n=300000", 300000}}) {
        SCOPED_TRACE(c.flag + " " + c.path);
        auto r = curl({c.flag, url(c.path)});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // The size is asserted before the content, so a truncated body is reported by its length.
        // For the stream the length is all that is compared.
        ASSERT_EQ(r.out.size(), c.size);
        if (c.path == "/file") {
            EXPECT_TRUE(r.out == app_.file_content);
        }
    }
}

TEST_F(HttpsTest, SessionsResumeOnLaterConnections) {
    // Written once and named only by the last case; the others leave ssl_session_ticket_key unset
    // and have tickets switched off.
    const std::string key = certs_.write("ticket.key", std::string(64, 'e'));
    struct Case {
        std::string name;
        bool tickets;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{{"session cache, TLS 1.2", false, "-tls1_2"},
                                           {"session cache, TLS 1.3", false, "-tls1_3"},
                                           {"ticket key file, TLS 1.3", true, "-tls1_3"}}) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig sec;
        sec.ssl_session_tickets = c.tickets;
        if (c.tickets) sec.ssl_session_ticket_key = {key};
        start(sec);
        const std::string sess = certs_.path("sess.pem");
        auto run = [&](const std::string& session_flag) {
            // With -ign_eof the client keeps reading after its input ends, until "connection:
            // close" makes the server finish. That matters for TLS 1.3, where session tickets
            // arrive only after the handshake and would be missed by an immediate exit.
            return run_process({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_.port),
                                "-servername", "a.test", c.version, session_flag, sess, "-ign_eof"},
                               10000ms, "GET /hello HTTP/1.1\r\nhost: a.test\r\nconnection: close\r\n\r\n");
        };
        // The first run stores its session in the file and the second offers it, so the order is
        // fixed. Each case saves a fresh session over the previous one before using it.
        auto first = run("-sess_out");
        EXPECT_NE(first.out.find("hello world"), std::string::npos) << first.out << first.err;
        auto second = run("-sess_in");
        // s_client prints "Reused," for a resumed session and "New," for a full handshake.
        EXPECT_NE(second.out.find("Reused,"), std::string::npos) << second.out;
        EXPECT_NE(second.out.find("hello world"), std::string::npos);
        stop_server(rt_, server_);
    }
}

TEST_F(HttpsTest, ClientCertificates) {
    certs_.make_leaf("client", "ca", "client", {}, KeyType::P256, "clientAuth");
    certs_.make_ca("other-ca");
    certs_.make_leaf("stranger", "other-ca", "stranger", {}, KeyType::P256, "clientAuth");
    // The last argument "ca" makes this leaf an intermediate CA, so the client's chain is deep,
    // inter, ca.
    certs_.make_leaf("inter", "ca", "inter", {}, KeyType::P256, "ca");
    certs_.make_leaf("deep", "inter", "deep", {}, KeyType::P256, "clientAuth");
    // The client's own certificate has to come first in the file, followed by its issuer. The
    // server trusts only the root, so without the intermediate it could not build the chain.
    const std::string deep_chain = certs_.concat("deep-chain.pem", {certs_.crt("deep"), certs_.crt("inter")});
    struct Case {
        std::string name;
        config::SslVerifyClient mode;
        std::uint32_t depth;
        std::optional<std::pair<std::string, std::string>> client;  // certificate file, key
        bool served;
        std::string warning;  // the handshake's WARN when it fails on our side
    };
    using config::SslVerifyClient;
    // The same two-step chain is refused at depth 1 and accepted at depth 2, while depth 0 means
    // no limit. Optional excuses a missing certificate but not one from an unknown CA.
    const std::vector<Case> cases = {
        {"required, with certificate", SslVerifyClient::Required, 1,
         std::pair{certs_.crt("client"), certs_.key("client")}, true, ""},
        {"required, without", SslVerifyClient::Required, 1, std::nullopt, false, ""},
        {"optional, without", SslVerifyClient::Optional, 1, std::nullopt, true, ""},
        {"optional, other CA", SslVerifyClient::Optional, 1, std::pair{certs_.crt("stranger"), certs_.key("stranger")},
         false, ""},
        {"chain too deep for depth 1", SslVerifyClient::Required, 1, std::pair{deep_chain, certs_.key("deep")}, false,
         "TLS accept error: client certificate chain exceeds ssl_verify_depth"},
        {"same chain with depth 2", SslVerifyClient::Required, 2, std::pair{deep_chain, certs_.key("deep")}, true, ""},
        {"depth 0 does not limit", SslVerifyClient::Required, 0, std::pair{deep_chain, certs_.key("deep")}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig sec;
        sec.ssl_verify_client = c.mode;
        sec.ssl_client_certificate = certs_.crt("ca");
        sec.ssl_verify_depth = c.depth;
        start(sec);
        logging::EventCapture cap;
        std::vector<std::string> args = {"--http1.1"};
        if (c.client) args.insert(args.end(), {"--cert", c.client->first, "--key", c.client->second});
        args.push_back(url("/tls"));
        auto r = curl(args);
        // Under TLS 1.3 a client can finish its side of the handshake before the server rejects
        // its certificate, so being served is judged by the exit code and the answer's content
        // together.
        EXPECT_EQ(r.exit_code == 0 && r.out.find("tls=true") != std::string::npos, c.served) << r.out << r.err;
        if (!c.warning.empty()) {
            for (int i = 0; i < 100 && !cap.has(logging::Level::Warn, c.warning); ++i)
                std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(cap.has(logging::Level::Warn, c.warning));
        }
        stop_server(rt_, server_);
    }
}

// With tcp_nopush a connection is corked only while an answer is written: a cork held through
// the handshake would make every flight of it wait for the cork's timer.
TEST_F(HttpsTest, NoPushCorksOnlyAroundAnswers) {
    ServingSettings s = test_settings();
    s.tcp_nopush = true;
    start({}, true, true, s);
    // This client never speaks, which holds its connection at the point just before the handshake
    // for as long as the test needs.
    RawClient silent(server_.port);
    int fd = -1;
    // The kernel completes the TCP connection before the server accepts it, so the server's
    // descriptor may not exist yet and the lookup is repeated until it gives one.
    ASSERT_TRUE(wait_until([&] { return (fd = server_end_of(silent.fd())) >= 0; }));
    EXPECT_EQ(tcp_cork_of(fd), 0) << "corked before the handshake";

    TlsClient c(server_.port);
    ASSERT_TRUE(c.ok());
    fd = server_end_of(c.fd());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcp_cork_of(fd), 0) << "corked after the handshake";
    c.send("GET /bytes?n=100000 HTTP/1.1\r\nHost: a.test\r\n\r\n");
    EXPECT_GT(c.read_response().size(), 100000u);
    // The client can have the last byte before the server has removed the cork, so the state is
    // polled instead of read once.
    EXPECT_TRUE(wait_until([&] { return tcp_cork_of(fd) == 0; })) << "corked after the answer";
}

TEST_F(HttpsTest, SilentClientIsDroppedAtTheHandshakeLimit) {
    ServingSettings s = test_settings();
    s.tls_handshake_timeout = 300ms;
    logging::EventCapture cap;
    start({}, true, true, s);
    RawClient silent(server_.port);
    ASSERT_TRUE(silent.connected());
    // The allowance is far longer than the 300 ms limit to tolerate a slow machine; the logged
    // timeout_ms below is what ties the drop to the configured value.
    EXPECT_TRUE(silent.peer_closed(5000ms));
    bool logged = false;
    // The client may see the close before the event is recorded, so the log is polled for up to
    // about 2 seconds.
    for (int i = 0; i < 100 && !logged; ++i) {
        for (const auto& e : cap.events())
            if (e.message == "dropping TLS client: handshake timeout" && e.field("timeout_ms") &&
                *e.field("timeout_ms") == "300")
                logged = true;
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
}

TEST_F(HttpsTest, FailedHandshakesAreLoggedByWhoEndedThem) {
    config::TlsSecurityConfig sec;
    // Allowing TLS 1.3 only is what makes the client capped at 1.2 fail for want of a common
    // version.
    sec.ssl_protocols = std::vector<std::string>{"TLSv1.3"};
    start(sec);
    struct Case {
        std::string name;
        std::function<void()> client;
        logging::Level level;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"plain HTTP on the TLS port",
         [&] {
             RawClient c(server_.port);
             c.send("GET / HTTP/1.1\r\nhost: a.test\r\n\r\n");
             (void)c.read_all();
         },
         logging::Level::Warn, "TLS accept error: "},
        {"no common version",
         [&] { (void)curl({"--tlsv1.2", "--tls-max", "1.2", url("/hello")}); },
         logging::Level::Warn, "TLS accept error: "},
        {"closed during the handshake",
         [&] {
             RawClient c(server_.port);
             // The length is passed explicitly because the data contains a zero byte, at which a
             // plain C string would end.
             c.send(std::string("\x16\x03\x01\x00\x05", 5));  // a record header, then nothing
             // Closing just the sending side gives the server an end of stream in the middle of
             // the handshake. This counts as the client's doing and is logged at Debug, while the
             // other two cases are Warn.
             c.shutdown_write();
             (void)c.read_all();
         },
         logging::Level::Debug, "TLS handshake closed before completion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps one case's event from satisfying the next; two of them
        // expect the same message prefix.
        logging::EventCapture cap;
        c.client();
        bool seen = false;
        for (int i = 0; i < 100 && !seen; ++i) {
            for (const auto& e : cap.events())
                if (e.level == c.level && e.message.rfind(c.message, 0) == 0) seen = true;
            if (!seen) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(HttpsTest, ListenerWithoutConfigurationRefusesEveryConnection) {
    logging::EventCapture cap;
    // A missing configuration does not make startup fail: the listener starts and reports so, and
    // the error appears once a connection comes in and is closed.
    start({}, true, true, test_settings(), /*with_config*/ false);
    EXPECT_TRUE(cap.has(logging::Level::Info, "HTTPS listener started"));
    RawClient c(server_.port);
    EXPECT_TRUE(c.peer_closed());
    for (int i = 0; i < 100 && !cap.has(logging::Level::Error, "TLS configuration unavailable for HTTPS listener"); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(cap.has(logging::Level::Error, "TLS configuration unavailable for HTTPS listener"));
}

TEST(HandshakeErrorTest, Classification) {
    namespace ssl = boost::asio::ssl;
    using boost::system::error_code;
    struct Case {
        std::string name;
        error_code ec;
        // A note is the server's own reason for ending the handshake. It outranks the error code:
        // the last case carries the same end of stream as the first, yet is not blamed on the
        // client and takes the note as its text.
        const char* note;
        bool by_client;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"end of stream", boost::asio::error::eof, nullptr, true, "tls handshake eof"},
        {"truncated", ssl::error::stream_truncated, nullptr, true, "tls handshake eof"},
        {"reset", error_code(ECONNRESET, boost::system::system_category()), nullptr, true,
         "Connection reset by peer (os error 104)"},
        {"broken pipe", error_code(EPIPE, boost::system::system_category()), nullptr, true,
         "Broken pipe (os error 32)"},
        {"timed out", error_code(ETIMEDOUT, boost::system::system_category()), nullptr, true,
         "Connection timed out (os error 110)"},
        {"refused by the policy", error_code(ENOTCONN, boost::system::system_category()), nullptr, false,
         "Transport endpoint is not connected (os error 107)"},
        {"our own reason", boost::asio::error::eof, "client certificate chain exceeds ssl_verify_depth", false,
         "client certificate chain exceeds ssl_verify_depth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a note the code decides. Resets, broken pipes and time-outs count as the
        // client's, ENOTCONN as the server's, and system errors read as the message followed by
        // Linux's errno number.
        const HandshakeFailure f = classify_handshake_error(c.ec, c.note);
        EXPECT_EQ(f.by_client, c.by_client);
        EXPECT_EQ(f.text, c.text);
    }
}

TEST(ListenerAlpnTest, FromTheListenersFlags) {
    using V = std::vector<std::string>;
    // The first flag stands for HTTP/1.1 and the second for HTTP/2, yet h2 is listed first when
    // both are on. The order is part of the expectation, as the vectors are compared element by
    // element.
    EXPECT_EQ(listener_alpn({true, true}), (V{"h2", "http/1.1"}));
    EXPECT_EQ(listener_alpn({false, true}), (V{"h2"}));
    EXPECT_EQ(listener_alpn({true, false}), (V{"http/1.1"}));
}

}  // namespace
}  // namespace kirvo::serving::test
