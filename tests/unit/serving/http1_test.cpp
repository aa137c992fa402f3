// HTTP/1.1 connections on real loopback sockets, driven by a raw client and by curl.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "config/pages.hpp"
#include "logging/capture.hpp"
#include "serving/http1_connection.hpp"
#include "test_app.hpp"
#include "test_support.hpp"

using namespace kirvo;
using namespace kirvo::serving;
using namespace kirvo::serving::test;

namespace {

class Http1Test : public ServerTest {
protected:
    // Starts a drain in the background; the future tells whether it completed in time.
    std::future<bool> drain(std::chrono::milliseconds limit) {
        return asio::co_spawn(
            rt_.context(1),
            [](ActiveServices* s, std::chrono::milliseconds l) -> asio::awaitable<bool> {
                co_return co_await s->wait_for_drain(l);
            }(server_.services.get(), limit),
            asio::use_future);
    }
};

std::string body_of(const std::string& response) {
    auto pos = response.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : response.substr(pos + 4);
}

}  // namespace

TEST_F(Http1Test, KeepAliveRequestsShareTheConnectionAndCountFromOne) {
    start();
    RawClient c(server_.port);
    ASSERT_TRUE(c.connected());
    c.send("GET /info HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string first = c.read_response();
    c.send("GET /info?x HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string second = c.read_response();
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("GET /info HTTP/1.1 idx=1 "), std::string::npos) << first;
    EXPECT_NE(second.find("GET /info?x HTTP/1.1 idx=2 "), std::string::npos) << second;
    auto conn = [](const std::string& r) { return r.substr(r.find("conn="), r.find(" peer=") - r.find("conn=")); };
    EXPECT_EQ(conn(first), conn(second));
    EXPECT_NE(first.find("peer=127.0.0.1 listener=127.0.0.1:" + std::to_string(server_.port) + " local=127.0.0.1"),
              std::string::npos)
        << first;
    RawClient other(server_.port);
    other.send("GET /info HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string third = other.read_response();
    EXPECT_NE(conn(third), conn(first));
    EXPECT_NE(third.find("idx=1 "), std::string::npos);
}

TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
    start();
    RawClient c(server_.port);
    c.send("GET /wait?ms=150 HTTP/1.1\r\nHost: a\r\n\r\n"
           "GET /info?second HTTP/1.1\r\nHost: a\r\n\r\n"
           "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
           "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string all = c.read_all(&closed);
    EXPECT_TRUE(closed);
    auto a = all.find("waited idx=1");
    auto b = all.find("GET /info?second HTTP/1.1 idx=2");
    auto u = all.find("len=5 hash=");
    auto d = all.find("connection: close\r\n\r\nhello world");
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(b, std::string::npos) << all;
    ASSERT_NE(u, std::string::npos) << all;
    ASSERT_NE(d, std::string::npos) << all;
    EXPECT_LT(a, b);
    EXPECT_LT(b, u);
    EXPECT_LT(u, d);
}

TEST_F(Http1Test, SlowHeadIsCutAtTheHeaderReadTimeout) {
    auto s = test_settings();
    s.http1_header_read_timeout = 300ms;
    start(s);
    logging::EventCapture cap;
    RawClient c(server_.port);
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n");
    EXPECT_TRUE(c.peer_closed(3000ms));
    EXPECT_TRUE(wait_for([&] { return cap.has(logging::Level::Warn, "HTTP connection error: http1 error: read header from client timeout"); }));
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http1Test, IdleKeepAliveConnectionEndsQuietlyAtTheHeaderReadTimeout) {
    auto s = test_settings();
    s.http1_header_read_timeout = 300ms;
    start(s);
    logging::EventCapture cap;
    RawClient c(server_.port);
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.read_response().find("hello world"), std::string::npos);
    EXPECT_TRUE(c.peer_closed(3000ms));
    std::this_thread::sleep_for(50ms);
    for (const auto& e : cap.events()) EXPECT_NE(e.level, logging::Level::Warn) << e.message;
}

TEST_F(Http1Test, EscapedErrorsGetTheShortPlainAnswer) {
    start();
    struct Case {
        const char* path;
        std::string expected;
        std::string warn;
    } cases[] = {
        {"/timeout", "HTTP/1.1 504 Gateway Timeout\r\ncontent-length: 19\r\n\r\n504 Gateway Timeout",
         "request handler error: io error: upstream timed out"},
        {"/fail", "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 15\r\n\r\n502 Bad Gateway",
         "request handler error: config error: upstream refused"},
    };
    RawClient c(server_.port);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        logging::EventCapture cap;
        c.send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_EQ(c.read_response(), k.expected);
        EXPECT_TRUE(cap.has(logging::Level::Warn, k.warn));
    }
}

TEST_F(Http1Test, HeadCarriesTheLengthAndNoBody) {
    start();
    RawClient c(server_.port);
    c.send("HEAD /bytes?n=1234 HTTP/1.1\r\nHost: a\r\n\r\nGET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string head = c.read_until("\r\n\r\n");
    EXPECT_NE(head.find("content-length: 1234\r\n"), std::string::npos) << head;
    // The next bytes are the next answer, not a body.
    std::string next = c.read_response();
    EXPECT_EQ(next.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << next;
    EXPECT_EQ(body_of(next), "hello world");

    auto r = run_process({"curl", "-sS", "-I", url("/file")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("content-length: " + std::to_string(app_.file_content.size())), std::string::npos) << r.out;
}

TEST_F(Http1Test, ExpectContinueIsSentWhenTheBodyIsRead) {
    start();
    RawClient c(server_.port);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abcde");
    std::string r = c.read_until("\r\n0\r\n\r\n");
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n");

    // A handler that never reads the body gets no interim answer; the connection then closes.
    RawClient d(server_.port);
    d.send("POST /hello HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string h = d.read_response();
    EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
    EXPECT_NE(h.find("connection: close\r\n"), std::string::npos) << h;
    EXPECT_TRUE(d.peer_closed());
}

TEST_F(Http1Test, UpgradeHandsOverTheConnectionWithTheBytesAlreadyRead) {
    start();
    RawClient c(server_.port);
    c.send("GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nEXTRA");
    std::string head = c.read_until("\r\n\r\n");
    EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: test\r\n\r\n");
    c.send("NEXT");
    bool closed = false;
    EXPECT_EQ(c.read_all(&closed), "already=EXTRA;next=NEXT");
    EXPECT_TRUE(closed);
}

TEST_F(Http1Test, ClientHangUpCancelsTheRequest) {
    start();
    logging::EventCapture cap;
    {
        RawClient c(server_.port);
        c.send("GET /wait?ms=10000 HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(wait_for([&] { return app_.calls.load() == 1; }));
    }
    EXPECT_TRUE(wait_for([&] { return app_.cancelled.load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
    // The abandoned request is no handler error, and a hang-up is the client's doing.
    for (const auto& e : cap.events()) EXPECT_NE(e.level, logging::Level::Warn) << e.message;
}

// However the client goes away while its request waits, and whether or not its connection's
// hang-up watch has begun by then, the request is cancelled and the connection ends.
TEST_F(Http1Test, ClientGoneWhileItsRequestWaitsCancelsIt) {
    start();
    struct Case {
        const char* name;
        std::chrono::milliseconds before;  // how long the request has waited when the client goes
        bool half_close;
    };
    const Case cases[] = {
        {"closed at once", 0ms, false},
        {"closed once the watch is under way", 200ms, false},
        {"half-closed at once", 0ms, true},
        {"half-closed once the watch is under way", 200ms, true},
    };
    int cancelled = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::optional<RawClient> c(std::in_place, server_.port);
        const int calls = app_.calls.load();
        c->send("GET /wait?ms=10000 HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(wait_for([&] { return app_.calls.load() == calls + 1; }));
        std::this_thread::sleep_for(k.before);
        if (k.half_close) {
            c->shutdown_write();
            bool closed = false;
            EXPECT_EQ(c->read_all(&closed), "");
            EXPECT_TRUE(closed);
        }
        c.reset();
        ++cancelled;
        EXPECT_TRUE(wait_for([&] { return app_.cancelled.load() == cancelled; }));
    }
    EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
}

// A client that stops reading its answer holds the connection only until a write has made no
// progress for the send timeout.
TEST_F(Http1Test, ClientThatStopsReadingIsDroppedAtTheSendTimeout) {
    auto s = test_settings();
    s.http1_send_timeout = 300ms;
    start(s);
    for (const std::string path : {"/bytes?n=67108864", "/stream?n=500000000"}) {
        SCOPED_TRACE(path);
        logging::EventCapture cap;
        RawClient c(server_.port);
        c.send("GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
        // Read nothing until the server has given up.
        EXPECT_TRUE(wait_for([&] {
            return cap.has(logging::Level::Warn,
                           "HTTP connection error: http1 error: error writing to connection: Connection timed out "
                           "(os error 110)");
        }));
        bool closed = false;
        const std::string got = c.read_all(&closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(got.size(), 67108864u);
        EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
    }
}

TEST_F(Http1Test, ClientResetsAreTheClientsDoingNotWarnings) {
    start();
    logging::EventCapture cap;
    {
        // Reset while the connection waits for its next request: the client simply left.
        RawClient idle(server_.port);
        idle.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_NE(idle.read_response().find("hello world"), std::string::npos);
        idle.reset();
        // Reset in the middle of a request head, and while a request is being answered.
        RawClient partial(server_.port);
        partial.send("GET /hello HTTP/1.1\r\nHo");
        RawClient busy(server_.port);
        busy.send("GET /wait?ms=10000 HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_TRUE(wait_for([&] { return app_.calls.load() == 2; }));
        partial.reset();
        busy.reset();
    }
    EXPECT_TRUE(wait_for([&] { return app_.cancelled.load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
    for (const auto& e : cap.events()) EXPECT_NE(e.level, logging::Level::Warn) << e.message;
    EXPECT_TRUE(cap.has(logging::Level::Debug, "HTTP connection closed: http1 error: connection closed before message completed"));
}

TEST_F(Http1Test, ClientThatAskedToCloseGetsItsAnswerAndAnOrderlyEnd) {
    start();
    RawClient c(server_.port);
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string r = c.read_all(&closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("hello world"), std::string::npos) << r;
}

// The listening socket of `port` in this process, found among its descriptors.
int listener_of(std::uint16_t port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 && sa.sin_family == AF_INET &&
            ntohs(sa.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST_F(Http1Test, ListenersCarryTheNoDelaySettingForTheirConnections) {
    // Accepted connections inherit the listener's TCP_NODELAY, so it is set there once.
    for (bool nodelay : {true, false}) {
        SCOPED_TRACE(nodelay);
        auto s = test_settings();
        s.tcp_nodelay = nodelay;
        start(s);
        const int fd = listener_of(server_.port);
        ASSERT_GE(fd, 0);
        int v = -1;
        socklen_t len = sizeof v;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
        EXPECT_EQ(v != 0, nodelay);
        RawClient c(server_.port);
        c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_NE(c.read_response().find("hello world"), std::string::npos);
        stop_server(rt_, server_);
    }
}

TEST_F(Http1Test, Http10KeepAliveOnlyWhenAsked) {
    start();
    RawClient c(server_.port);
    c.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_NE(r.find("connection: keep-alive\r\n"), std::string::npos) << r;
    c.send("GET /hello HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string r2 = c.read_all(&closed);
    EXPECT_NE(r2.find("connection: close\r\n"), std::string::npos) << r2;
    EXPECT_TRUE(closed);
}

TEST_F(Http1Test, MalformedRequestsAreRefusedAndTheConnectionEnds) {
    start();
    struct Case {
        std::string request;
        std::string status_line;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GET / HTTP/3.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status_line);
        RawClient c(server_.port);
        c.send(k.request);
        bool closed = false;
        std::string r = c.read_all(&closed);
        EXPECT_EQ(r.rfind(k.status_line, 0), 0u) << r.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http1Test, PrefaceOnAnHttp1OnlyListenerIsAnError) {
    start(test_settings(), true, false);
    logging::EventCapture cap;
    auto r = run_process({"curl", "-sS", "--http2-prior-knowledge", url("/hello")});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(wait_for([&] {
        for (const auto& e : cap.events())
            if (e.level == logging::Level::Warn && e.message.rfind("HTTP connection error: ", 0) == 0) return true;
        return false;
    }));
}

TEST_F(Http1Test, LargeUploadsAndDownloadsWithCurl) {
    auto s = test_settings();
    s.tcp_nopush = true;
    start(s);
    const std::string big = pattern_bytes(2 * 1024 * 1024 + 3);
    TempFile up(big);
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--data-binary", "@" + up.path(), url("/echo")}, big},
        {{"--data-binary", "@" + up.path(), "-H", "Transfer-Encoding: chunked", url("/echo")}, big},
        {{"--data-binary", "@" + up.path(), url("/upload")},
         "len=" + std::to_string(big.size()) + " hash=" + std::to_string(std::hash<std::string>{}(big))},
        {{url("/stream?n=2000000")}, pattern_bytes(2000000)},
        // More than the socket takes at once: what the first send leaves goes out as the
        // client reads, after the head and in order.
        {{url("/bytes?n=16777219")}, pattern_bytes(16777219)},
        {{url("/file")}, app_.file_content},
        {{url("/trailers")}, pattern_bytes(10)},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.args.back());
        std::vector<std::string> argv = {"curl", "-sS", "--http1.1", "-H", "Expect:"};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        auto r = run_process(argv, 10000ms);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.size(), k.expected.size());
        EXPECT_TRUE(r.out == k.expected);
    }
}

TEST_F(Http1Test, AbortedBodyNeverLooksComplete) {
    start();
    auto r = run_process({"curl", "-sS", "--http1.1", url("/abort")});
    EXPECT_NE(r.exit_code, 0) << r.out.size();
}

TEST_F(Http1Test, StreamedBodiesAlreadyHereGoOutWholeOrNotAtAll) {
    // A stream whose bytes are all here is written with its head; one that does not end where
    // its length says never leaves an answer that looks complete, and its connection closes.
    struct Case {
        std::string tail;
        bool answered;
        std::string_view error;
    };
    const Case cases[] = {
        {"end", true, ""},
        {"later", true, ""},
        {"more", false, "response body longer than its content-length"},
        {"fail", false, "error from the response body stream: "},
        {"short", false, "response body shorter than its content-length"},
    };
    start();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.tail);
        logging::EventCapture cap;
        RawClient c(server_.port);
        for (const std::size_t n : {std::size_t{1000}, std::size_t{300000}}) {
            c.send(fmt::format("GET /ready?n={}&tail={} HTTP/1.1\r\nHost: a\r\n\r\n", n, k.tail));
            if (k.answered) {
                // Also larger than the socket takes at once; the connection serves the next one.
                const std::string r = c.read_response();
                EXPECT_NE(r.find(fmt::format("content-length: {}\r\n", n)), std::string::npos) << r.substr(0, 200);
                EXPECT_TRUE(body_of(r) == pattern_bytes(n));
                continue;
            }
            bool closed = false;
            const std::string r = c.read_all(&closed);
            EXPECT_TRUE(closed);
            EXPECT_LT(body_of(r).size(), n);
            EXPECT_TRUE(wait_for([&] {
                for (const auto& e : cap.events())
                    if (e.message.find(k.error) != std::string::npos) return true;
                return false;
            }));
            break;
        }
    }
}

// A drain answers the request a keep-alive client sends while it waits (closing the connection
// with the answer), closes a connection that sends nothing only at the drain's deadline and
// then lingering, and tells busy connections to close after their answer.
TEST_F(Http1Test, DrainAnswersALastRequestOnIdleConnectionsAndTellsBusyOnes) {
    start();
    auto idle = std::make_unique<RawClient>(server_.port);
    idle->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(idle->read_response().find("hello world"), std::string::npos);
    auto silent = std::make_unique<RawClient>(server_.port);
    silent->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(silent->read_response().find("hello world"), std::string::npos);

    auto busy = std::make_unique<RawClient>(server_.port);
    busy->send("GET /wait?ms=800 HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(wait_for([&] { return app_.calls.load() == 3; }));

    // Its deadline comes before the silent connection's own keep-alive deadline.
    auto drained = drain(1000ms);
    ASSERT_TRUE(wait_for([&] { return server_.services->drain()->draining(); }));
    // The idle client's next request, sent while the drain is on, is answered and closes.
    idle->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string ir = idle->read_response();
    EXPECT_NE(ir.find("hello world"), std::string::npos) << ir;
    EXPECT_NE(ir.find("connection: close\r\n"), std::string::npos) << ir;
    EXPECT_TRUE(idle->peer_closed());
    std::string r = busy->read_response();
    EXPECT_NE(r.find("waited"), std::string::npos) << r;
    EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(busy->peer_closed());
    // The silent one ends at the drain's deadline, cleanly.
    EXPECT_TRUE(silent->peer_closed(10000ms));
    EXPECT_GE(std::chrono::steady_clock::now(), server_.services->drain()->last_request_deadline());

    // A connection accepted while draining answers its first request and closes.
    auto late = std::make_unique<RawClient>(server_.port);
    late->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string lr = late->read_response();
    EXPECT_NE(lr.find("connection: close\r\n"), std::string::npos) << lr;
    EXPECT_TRUE(late->peer_closed());
    // Clients that close their side end the last connections.
    idle.reset();
    silent.reset();
    busy.reset();
    late.reset();
    // (The silent connection's lingering close may outlast the drain's limit.)
    drained.get();
    EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
}

// An answer whose head promised keep-alive before the drain started ends while draining: the
// client may send its next request right after it, so the connection waits for that one (to
// the drain's deadline) and answers it with the close, rather than closing unannounced.
TEST_F(Http1Test, DrainDuringAnAnswerThatPromisedKeepAliveAnswersTheNextRequest) {
    start();
    RawClient c(server_.port);
    constexpr std::size_t kBody = 32u << 20;
    c.send("GET /bytes?n=33554432 HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string head = c.read_until("\r\n\r\n");
    ASSERT_NE(head.find("200"), std::string::npos) << head;
    EXPECT_EQ(head.find("connection: close"), std::string::npos) << head;
    // The body is still being written (the client has not read it) when the drain starts.
    auto drained = drain(30s);
    ASSERT_TRUE(wait_for([&] { return server_.services->drain()->draining(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.read_exact(kBody).size(), kBody);
    c.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string r = c.read_response();
    EXPECT_NE(r.find("hello world"), std::string::npos) << r;
    EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.peer_closed());
    EXPECT_TRUE(drained.get());
}

TEST_F(Http1Test, StopEndsAcceptingButKeepsConnections) {
    start();
    RawClient kept(server_.port);
    kept.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(kept.read_response().find("hello world"), std::string::npos);
    const auto port = server_.port;
    stop_server(rt_, server_);
    kept.send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(kept.read_response().find("hello world"), std::string::npos);
    RawClient refused(port);
    EXPECT_FALSE(refused.connected());
}

// Connections that completed their handshake but were not accepted yet when the group stops
// are taken from the listener's queue and answered (with connection: close, the group being
// drained) instead of being reset by the listener's close.
TEST_F(Http1Test, StopServesTheConnectionsStillQueuedOnTheListener) {
    start();
    drain(0ms).get();
    // The accept loop runs on the first thread: hold that thread while clients queue up.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    asio::post(rt_.context(0), [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    std::vector<std::unique_ptr<RawClient>> queued;
    for (int i = 0; i < 4; ++i) {
        queued.push_back(std::make_unique<RawClient>(server_.port));
        ASSERT_TRUE(queued.back()->connected());
        queued.back()->send("GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    // The order to stop is given before the accept loop runs again.
    auto stopped = asio::co_spawn(
        rt_.context(1), [](ActiveServices* s) -> asio::awaitable<void> { co_await s->stop(); }(server_.services.get()),
        asio::use_future);
    std::promise<void> given;
    asio::post(rt_.context(1), [&given] { given.set_value(); });
    given.get_future().wait();
    release.set_value();
    stopped.get();
    for (auto& c : queued) {
        const std::string r = c->read_response();
        EXPECT_NE(r.find("hello world"), std::string::npos) << r;
        EXPECT_NE(r.find("connection: close\r\n"), std::string::npos) << r;
        EXPECT_TRUE(c->peer_closed());
    }
    RawClient refused(server_.port);
    EXPECT_FALSE(refused.connected());
}

TEST_F(Http1Test, Ipv4MappedPeersAreRecordedAsIpv4) {
    auto fd = bind_listener("[::]:0", config::SocketTuningConfig{});
    if (!fd.ok()) GTEST_SKIP() << fd.error().display();
    int v6only = 1;
    socklen_t len = sizeof v6only;
    ::getsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    if (v6only) {
        ::close(*fd);
        GTEST_SKIP() << "IPv6 sockets here are IPv6-only";
    }
    sockaddr_in6 sa{};
    len = sizeof sa;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint16_t port = ntohs(sa.sin6_port);
    ListenerPlan plan;
    plan.address = "[::]:" + std::to_string(port);
    plan.http1 = true;
    plan.sites = {"test"};
    std::vector<PreboundListener> ls;
    ls.emplace_back(plan, *fd);
    auto started = start_http_services(std::move(ls), rt_.runtime(), test_settings(), app_.handler());
    ASSERT_TRUE(started.ok()) << started.error().display();
    server_.services = std::make_unique<ActiveServices>(std::move(started).value());
    RawClient c(port);
    c.send("GET /info HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_NE(r.find("peer=127.0.0.1 listener=[::]:" + std::to_string(port) + " local=127.0.0.1 "), std::string::npos)
        << r;
}

TEST_F(Http1Test, ServicesRefuseAListenerWithoutItsSocket) {
    ListenerPlan plan;
    plan.address = "127.0.0.1:1";
    plan.http1 = true;
    std::vector<PreboundListener> ls;
    ls.emplace_back(plan, -1);
    auto r = start_http_services(std::move(ls), rt_.runtime(), test_settings(), app_.handler());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "config error: missing tcp listener for 127.0.0.1:1");

    // A plain listener that serves neither protocol starts nothing and its socket is closed.
    auto fd = bind_listener("127.0.0.1:0", config::SocketTuningConfig{});
    ASSERT_TRUE(fd.ok());
    const std::uint16_t port = local_port(*fd);
    ListenerPlan idle;
    idle.address = "127.0.0.1:" + std::to_string(port);
    std::vector<PreboundListener> ls2;
    ls2.emplace_back(idle, *fd);
    logging::EventCapture cap;
    auto ok = start_http_services(std::move(ls2), rt_.runtime(), test_settings(), app_.handler());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->task_count(), 0u);
    EXPECT_FALSE(cap.has(logging::Level::Info, "HTTP listener started"));
    RawClient c(port);
    EXPECT_FALSE(c.connected());
}

// Between two requests the connection gives way to other work before it reads again: whatever
// the client sends meanwhile, with or without its close, is still read and answered.
TEST_F(Http1Test, NextRequestIsReadHoweverItArrivesAfterAnAnswer) {
    start();
    for (const auto& k : kNextRequestCases) {
        SCOPED_TRACE(k.name);
        RawClient c(server_.port);
        c.send("GET /info?first HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_NE(c.read_response().find("GET /info?first HTTP/1.1 idx=1 "), std::string::npos);
        if (k.send_next) c.send("GET /info?second HTTP/1.1\r\nHost: a\r\n\r\n");
        if (k.close_with_it) c.shutdown_write();
        if (k.send_next) {
            std::string second = c.read_response();
            EXPECT_NE(second.find("GET /info?second HTTP/1.1 idx=2 "), std::string::npos) << second;
        }
        if (k.close_with_it) {
            EXPECT_TRUE(c.peer_closed(3000ms));
        }
    }
    EXPECT_TRUE(wait_for([&] { return server_.services->drain()->active() == 0; }));
}

namespace {

// Bytes the server has not read yet from the connection whose client end is `client_fd`.
int unread_by_server(int client_fd) {
    const int server_fd = server_end_of(client_fd);
    int queued = -1;
    if (server_fd < 0 || ::ioctl(server_fd, FIONREAD, &queued) != 0) return -1;
    return queued;
}

}  // namespace

TEST_F(Http1Test, FieldsAreWholeWhereverTheHeadIsSplitAcrossReads) {
    start();
    const std::string value = "v-" + std::string(300, 'x') + "-end";
    const std::string head = "GET /fields HTTP/1.1\r\nHost: a\r\nX-Long: " + value + "\r\nX-After: tail\r\n\r\n";
    struct Case {
        const char* name;
        std::size_t split;
    } cases[] = {
        {"inside a value", head.find("xxxx") + 100},
        {"inside a name", head.find("X-Lo") + 3},
        {"between a name and its value", head.find(": v-") + 1},
        {"before the blank line", head.size() - 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(server_.port);
        ASSERT_TRUE(c.connected());
        c.send(std::string_view(head).substr(0, k.split));
        // The second part goes only once the server has taken the first into its buffer.
        EXPECT_TRUE(wait_until([&] { return unread_by_server(c.fd()) == 0; }));
        c.send(std::string_view(head).substr(k.split));
        std::string r = c.read_response();
        EXPECT_NE(r.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.substr(0, 200);
        EXPECT_NE(r.find("\nx-long: " + value + "\nx-after: tail\n"), std::string::npos) << r;
    }
}

TEST_F(Http1Test, PipelinedRequestsKeepTheirOwnFields) {
    start();
    RawClient c(server_.port);
    const std::string one(200, '1');
    const std::string two(300, '2');
    c.send("GET /fields?n=1 HTTP/1.1\r\nHost: a\r\nX-Tag: " + one + "\r\n\r\n"
           "GET /fields?n=2 HTTP/1.1\r\nHost: b\r\nX-Tag: " + two + "\r\nX-Only-Second: yes\r\n\r\n");
    std::string first = c.read_response();
    std::string second = c.read_response();
    EXPECT_NE(first.find("/fields?n=1 len=0\nhost: a\nx-tag: " + one + "\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("x-only-second"), std::string::npos) << first;
    EXPECT_NE(second.find("/fields?n=2 len=0\nhost: b\nx-tag: " + two + "\nx-only-second: yes\n"), std::string::npos)
        << second;
}

TEST_F(Http1Test, RepeatedFieldsKeepEveryValueInOrder) {
    start();
    RawClient c(server_.port);
    c.send("GET /fields HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nx-b: 2\r\nX-A: 3\r\nCookie: a=1\r\nCOOKIE: b=2\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_NE(r.find("\nhost: a\nx-a: 1\nx-b: 2\nx-a: 3\ncookie: a=1\ncookie: b=2\n"), std::string::npos) << r;
}

TEST_F(Http1Test, LaterHttp1MinorVersionsAreAnsweredAsHttp11) {
    start();
    for (const char* version : {"HTTP/1.2", "HTTP/1.9"}) {
        SCOPED_TRACE(version);
        RawClient c(server_.port);
        c.send("GET /info HTTP/1.");
        // The version arrives in a later piece: the line is whole only then.
        EXPECT_TRUE(wait_until([&] { return unread_by_server(c.fd()) <= 0; }));
        c.send(std::string(version).substr(7) + "\r\nHost: a\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.substr(0, 200);
        EXPECT_NE(r.find("GET /info HTTP/1.1 idx=1"), std::string::npos) << r;
        // Persistent, as HTTP/1.1 is.
        c.send("GET /hello HTTP/1.2\r\nHost: a\r\n\r\n");
        EXPECT_NE(c.read_response().find("hello world"), std::string::npos);
    }
    // Another major version is still refused.
    RawClient other(server_.port);
    other.send("GET / HTTP/2.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(other.read_until("\r\n"), "HTTP/1.1 505 HTTP Version Not Supported\r\n");
}

TEST_F(Http1Test, RequestTargetTooLongGetsTheErrorPage) {
    ServingSettings s = test_settings();
    auto templates = std::make_shared<config::Pages>();
    templates->error_html = "<h1>{{STATUS_CODE}}</h1><p>{{ERROR_MESSAGE}}</p><p>{{REQUEST_ID}}</p>";
    struct Case {
        const char* name;
        std::shared_ptr<const config::Pages> pages;
        const char* body;
    } cases[] = {
        {"operator's template", templates, "<h1>414</h1><p>request target too long</p><p>-</p>"},
        {"built-in page", nullptr, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        s.pages = k.pages;
        start(s);
        RawClient c(server_.port);
        c.send("GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n");
        bool closed = false;
        const std::string r = c.read_all(&closed);
        EXPECT_EQ(r.rfind("HTTP/1.1 414 URI Too Long\r\n", 0), 0u) << r.substr(0, 200);
        EXPECT_NE(r.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos) << r.substr(0, 400);
        EXPECT_NE(r.find("connection: close\r\n"), std::string::npos);
        EXPECT_NE(r.find("date: "), std::string::npos);
        const std::string body = body_of(r);
        if (k.body) {
            EXPECT_EQ(body, k.body);
        } else {
            EXPECT_NE(body.find("414 URI Too Long"), std::string::npos) << body;
        }
        EXPECT_NE(r.find("content-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        EXPECT_TRUE(closed);
        stop_server(rt_, server_);
    }
    EXPECT_EQ(app_.calls.load(), 0);
}

TEST_F(Http1Test, HeadJustUnderTheLimitIsReadWhole) {
    start();
    RawClient c(server_.port);
    std::string value;
    for (std::size_t i = 0; value.size() < kHttp1HeadLimit - 200; ++i) value += static_cast<char>('a' + i % 26);
    c.send("GET /fields HTTP/1.1\r\nHost: a\r\nX-Big: " + value + "\r\nX-Next: n\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_NE(r.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.substr(0, 200);
    EXPECT_NE(r.find("\nx-big: " + value + "\nx-next: n\n"), std::string::npos);
}

TEST_F(Http1Test, HeadOverTheLimitIsRefusedThoughItArrivesInPieces) {
    start();
    // Fields of 1,000 bytes, ten to a piece; the server takes each piece before the next goes.
    // The parser hands over the fields of the first pieces as it goes: the limit must still
    // count them.
    const std::string start_line = "GET /fields HTTP/1.1\r\nHost: a\r\n";
    const std::string field = "X-Filler: " + std::string(988, 'f') + "\r\n";
    struct Case {
        const char* name;
        std::size_t fields;
        const char* status_line;
    } cases[] = {
        {"about 500 bytes under the limit in all", 65, "HTTP/1.1 200 OK\r\n"},
        {"about 500 bytes over the limit in all", 66, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_LT(start_line.size() + (k.fields - 1) * field.size(), kHttp1HeadLimit);
        RawClient c(server_.port);
        ASSERT_TRUE(c.connected());
        c.send(start_line);
        for (std::size_t sent = 0; sent < k.fields;) {
            std::string piece;
            for (std::size_t i = 0; i < 10 && sent < k.fields; ++i, ++sent) piece += field;
            c.send(piece);
            // Taken by the server (a refused connection drains what follows, or is gone).
            EXPECT_TRUE(wait_until([&] { return unread_by_server(c.fd()) <= 0; }));
        }
        c.send("\r\n");
        EXPECT_EQ(c.read_until("\r\n"), k.status_line);
    }
}

TEST_F(Http1Test, FieldsOutliveTheBodyReadAfterThem) {
    start();
    RawClient c(server_.port);
    const std::string body(300000, 'b');
    const std::string value = "kept-" + std::string(500, 'k');
    // The body fills and refills the connection's buffers before the fields are read back; the
    // request after it arrives in the same stream.
    c.send("POST /fields?body=1 HTTP/1.1\r\nHost: a\r\nX-Kept: " + value +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
           "GET /fields?after HTTP/1.1\r\nHost: a\r\nX-Later: l\r\n\r\n");
    std::string first = c.read_response();
    std::string second = c.read_response();
    EXPECT_NE(first.find("/fields?body=1 len=300000\nhost: a\nx-kept: " + value + "\ncontent-length: 300000\n"),
              std::string::npos)
        << first.substr(0, 400);
    EXPECT_NE(second.find("/fields?after len=0\nhost: a\nx-later: l\n"), std::string::npos) << second;
}

namespace {

// A request line the parser refuses is malformed (400) unless it is well formed and only its
// version is one we do not speak (505).
TEST_F(Http1Test, AMalformedRequestLineIsABadRequest) {
    start();
    struct Case {
        std::string request;
        std::string status_line;
    } cases[] = {
        {"GET /a.txt  HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET  /a.txt HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /a.txt HTTP/1.1 \r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /a.txt HTTP/x.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /a.txt HTTP/3.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request.substr(0, k.request.find('\r')));
        RawClient c(server_.port);
        c.send(k.request);
        bool closed = false;
        std::string r = c.read_all(&closed);
        EXPECT_EQ(r.rfind(k.status_line, 0), 0u) << r.substr(0, 200);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(app_.calls.load(), 0);
}

}  // namespace
