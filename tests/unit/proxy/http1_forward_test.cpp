// `forward` towards scripted HTTP/1.1 backends: pooling, the stale-connection retry, time
// limits, truncated and close-delimited bodies, streamed uploads, chunked trailers, lookups.

#include "proxy_test_support.hpp"

#include "logging/capture.hpp"
#include "proxy/upstream_client.hpp"

namespace kirvo::proxy::test {
namespace {


router::ForwardRequest request_to(const std::string& base, const std::string& path) {
    router::ForwardRequest in;
    in.base = base;
    in.request = get_request(path);
    return in;
}



std::string checksum(const std::string& s) {
    std::uint64_t sum = 0;
    for (unsigned char c : s) sum += c;
    return std::to_string(sum % 1000003);
}

class Http1Forward : public ::testing::Test {
protected:
    kirvo::test::TempDir dir_;
    Runtime rt_;
    std::unique_ptr<ProxyClientTable> table_ = make_table(rt_);
    PyBackend backend_{dir_};

    Got get(const std::string& path, router::ProxyClientKey key = {}) {
        return rt_.run(fetch(*table_, request_to(backend_.url(), path), key));
    }
    void TearDown() override { rt_.stop(); }
};

TEST_F(Http1Forward, PooledConnectionIsReused) {
    ASSERT_NE(backend_.port(), 0);
    EXPECT_EQ(get("/conn").body, "conn=1 req=1");
    EXPECT_EQ(get("/conn").body, "conn=1 req=2");
    EXPECT_EQ(get("/conn").body, "conn=1 req=3");
}

TEST_F(Http1Forward, WithoutKeepaliveEveryRequestOpensItsOwnConnection) {
    router::ProxyClientKey off{true, std::nullopt, false};
    EXPECT_EQ(get("/conn", off).body, "conn=1 req=1");
    EXPECT_EQ(get("/conn", off).body, "conn=2 req=1");
    EXPECT_TRUE(backend_.wait_closed(2));
}

TEST_F(Http1Forward, PooledConnectionClosedByTheBackendIsReplaced) {
    EXPECT_EQ(get("/close-after").body, "bye");
    // The backend closed the pooled connection: the next request goes out on a new one.
    ASSERT_TRUE(backend_.wait_closed(1));
    Got g = get("/conn");
    EXPECT_FALSE(g.error) << *g.error;
    EXPECT_EQ(g.body, "conn=2 req=1");
}

TEST_F(Http1Forward, PooledConnectionEndingBeforeAnyAnswerIsReplacedOnlyWhenTheRequestMayBeReplayed) {
    // The backend takes the request on the pooled connection and closes it without a word, as
    // one does that gives up an idle connection while the request is on its way.
    struct Case {
        const char* method;
        bool may_replay;
        bool replayed;
    };
    const Case cases[] = {
        {"GET", true, true},
        {"POST", true, true},  // the retry conditions allow any method
        {"POST", false, false},
        {"GET", false, false},
    };
    std::size_t conns = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.may_replay ? " may be replayed" : " may not be replayed"));
        ++conns;
        EXPECT_EQ(get("/drop-reused").body, "conn=" + std::to_string(conns) + " req=1");
        const std::size_t seen = backend_.requests().size();
        auto in = request_to(backend_.url(), "/drop-reused");
        in.request.method = c.method;
        in.may_replay = c.may_replay;
        Got g = rt_.run(fetch(*table_, std::move(in)));
        const std::vector<std::string> requests = backend_.requests();
        if (c.replayed) {
            ++conns;
            ASSERT_FALSE(g.error) << *g.error;
            EXPECT_EQ(g.body, "conn=" + std::to_string(conns) + " req=1");
            EXPECT_EQ(requests.size(), seen + 2);
        } else {
            ASSERT_TRUE(g.error);
            EXPECT_EQ(*g.error, "http1 error: connection closed before message completed");
            EXPECT_EQ(requests.size(), seen + 1);
        }
        ASSERT_TRUE(backend_.wait_closed(conns - (c.replayed ? 1 : 0)));
        // Whatever was left in the pool is gone: the next case starts on a new connection.
        if (c.replayed) {
            EXPECT_EQ(get("/close-after").body, "bye");
        }
        ASSERT_TRUE(backend_.wait_closed(conns));
    }
}

TEST_F(Http1Forward, BytesTheBackendSentAfterItsAnswerNeverPassForTheNextAnswer) {
    // A second answer nobody asked for, and the body a faulty backend sends behind its answer to
    // a HEAD, arrive while the connection lies in the pool: it is closed, not handed out, even
    // to the very next request that could be replayed.
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        const std::size_t strays = backend_.count("stray sent");
        auto first = request_to(backend_.url(), "/stray");
        first.request.method = method;
        first.may_replay = true;
        Got g = rt_.run(fetch(*table_, std::move(first)));
        ASSERT_FALSE(g.error) << *g.error;
        EXPECT_EQ(g.body, std::string(method) == "GET" ? "first" : "");
        // The stray bytes are in our socket once the backend has sent them (loopback).
        ASSERT_TRUE(backend_.wait_for("stray sent", strays + 1));
        auto next = request_to(backend_.url(), "/conn");
        next.may_replay = true;
        Got n = rt_.run(fetch(*table_, std::move(next)));
        ASSERT_FALSE(n.error) << *n.error;
        EXPECT_TRUE(n.body.starts_with("conn=")) << n.body;
        EXPECT_TRUE(n.body.ends_with(" req=1")) << n.body;
    }
}

TEST_F(Http1Forward, TimeLimitDiscardsTheConnection) {
    auto in = request_to(backend_.url(), "/never");
    in.send_timeout = 1;
    in.connect_timeout = 5;
    Got g = rt_.run(fetch(*table_, std::move(in)));
    ASSERT_TRUE(g.error);
    EXPECT_EQ(*g.error, "config error: proxy send timeout");
    EXPECT_TRUE(backend_.wait_closed(1));
    EXPECT_EQ(get("/conn").body, "conn=2 req=1");
}

TEST_F(Http1Forward, TimeLimitOnAPooledConnectionDiscardsIt) {
    struct Case {
        std::uint64_t connect, send;
        const char* error;
    };
    int conns = 0;
    for (const Case& c : {Case{5, 1, "config error: proxy send timeout"}, Case{1, 1, "config error: proxy connect timeout"}}) {
        SCOPED_TRACE(c.error);
        // A connection goes back to the pool, and the next request takes it.
        ++conns;
        EXPECT_EQ(get("/conn").body, "conn=" + std::to_string(conns) + " req=1");
        auto in = request_to(backend_.url(), "/never");
        in.send_timeout = c.send;
        in.connect_timeout = c.connect;
        Got g = rt_.run(fetch(*table_, std::move(in)));
        ASSERT_TRUE(g.error);
        EXPECT_EQ(*g.error, c.error);
        // The limit closed it: it is not handed out again.
        EXPECT_TRUE(backend_.wait_closed(conns));
    }
    EXPECT_EQ(get("/conn").body, "conn=" + std::to_string(conns + 1) + " req=1");
}

TEST_F(Http1Forward, TimeLimitOnAPooledConnectionWhateverTheLimitOfTheExchangeBefore) {
    // The connection's timer, left waiting by the exchange before, must still end this one in
    // time: woken earlier when this limit is shorter, waiting on when it is longer.
    struct Case {
        std::uint64_t before, now;
    };
    int conns = 0;
    for (const Case& c : {Case{100, 1}, Case{1, 2}}) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << "s, now " << c.now << "s");
        ++conns;
        auto first = request_to(backend_.url(), "/conn");
        first.send_timeout = c.before;
        first.connect_timeout = 100;
        Got done = rt_.run(fetch(*table_, std::move(first)));
        EXPECT_FALSE(done.error);
        EXPECT_EQ(done.body, "conn=" + std::to_string(conns) + " req=1");
        auto in = request_to(backend_.url(), "/never");
        in.send_timeout = c.now;
        in.connect_timeout = 100;
        Got g = rt_.run(fetch(*table_, std::move(in)));
        ASSERT_TRUE(g.error);
        EXPECT_EQ(*g.error, "config error: proxy send timeout");
        EXPECT_TRUE(backend_.wait_closed(conns));
    }
}

TEST_F(Http1Forward, ConnectTextWhenTheLimitsTie) {
    auto in = request_to(backend_.url(), "/never");
    in.send_timeout = 1;
    in.connect_timeout = 1;
    Got g = rt_.run(fetch(*table_, std::move(in)));
    ASSERT_TRUE(g.error);
    EXPECT_EQ(*g.error, "config error: proxy connect timeout");
}

TEST_F(Http1Forward, TruncatedBodiesAbortAndCloseDelimitedBodiesEnd) {
    struct Case {
        std::string path;
        bool aborts;
        std::size_t size;
    };
    for (const Case& c : {Case{"/truncate", true, 0}, Case{"/truncate-chunked", true, 0}, Case{"/eof-body", false, 3000}}) {
        SCOPED_TRACE(c.path);
        Got g = get(c.path);
        EXPECT_EQ(g.status, 200);
        if (c.aborts) {
            EXPECT_EQ(g.body, "ERROR: http1 error: connection closed before message completed");
        } else {
            EXPECT_EQ(g.body, pattern_bytes(c.size));
        }
    }
    // None of those connections went back to the pool.
    EXPECT_EQ(get("/conn").body, "conn=4 req=1");
}

TEST_F(Http1Forward, RequestHeadAsSent) {
    auto in = request_to(backend_.url(), "/head?q=1");
    in.request.headers = core::HeaderMap{{"host", "front.test"}, {"connection", "close"}, {"cookie", "a=1"},
                                         {"cookie", "b=2"}};
    in.client_ip = "192.0.2.9";
    in.set_headers = {{"X-Via", "$scheme-proxy"}};
    in.vars = router::VarMap{{"scheme", "http"}};
    in.revalidate = router::Revalidation{"\"v1\"", "Thu, 01 Jan 2026 00:00:00 GMT"};
    Got g = rt_.run(fetch(*table_, std::move(in)));
    ASSERT_FALSE(g.error) << *g.error;
    EXPECT_EQ(g.body,
              "GET /head?q=1 HTTP/1.1\r\nhost: front.test\r\nx-forwarded-for: 192.0.2.9\r\n"
              "x-forwarded-proto: http\r\nx-forwarded-host: front.test\r\nx-via: http-proxy\r\ncookie: a=1; b=2\r\n"
              "if-none-match: \"v1\"\r\nif-modified-since: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n");
}

TEST_F(Http1Forward, HostFromTheBackendWhenTheRequestHasNone) {
    auto in = request_to(backend_.url(), "/head");
    in.request.headers = {};
    in.request.version = core::HttpVersion::Http10;
    in.version = core::HttpVersion::Http10;
    Got g = rt_.run(fetch(*table_, std::move(in)));
    ASSERT_FALSE(g.error) << *g.error;
    EXPECT_TRUE(g.body.starts_with("GET /head HTTP/1.0\r\nx-forwarded-proto: http\r\nhost: 127.0.0.1:" +
                                   std::to_string(backend_.port()) + "\r\n"))
        << g.body;
}

TEST_F(Http1Forward, StreamedAndSizedUploads) {
    const std::string data = pattern_bytes(300000);
    for (bool sized : {false, true}) {
        SCOPED_TRACE(sized);
        auto in = request_to(backend_.url(), "/upload");
        in.request.method = "POST";
        if (sized) in.request.body = std::make_unique<core::MemoryBodyStream>(data);
        else in.request.body = std::make_unique<PieceStream>(data, 7000);
        Got g = rt_.run(fetch(*table_, std::move(in)));
        ASSERT_FALSE(g.error) << *g.error;
        EXPECT_EQ(g.body, "len=300000 sum=" + checksum(data));
    }
    // Both uploads used the same connection.
    EXPECT_EQ(get("/conn").body, "conn=1 req=3");
}

TEST_F(Http1Forward, ChunkedResponseWithTrailers) {
    Got g = get("/chunked?n=25000");
    const std::string want = pattern_bytes(25000);
    EXPECT_EQ(g.body, want);
    ASSERT_TRUE(g.trailers.get("x-checksum"));
    EXPECT_EQ(*g.trailers.get("x-checksum"), checksum(want));
    EXPECT_EQ(get("/conn").body, "conn=1 req=2");
}

TEST_F(Http1Forward, AnswersWithoutBody) {
    for (const std::string code : {"204", "304"}) {
        Got g = get("/status?code=" + code);
        EXPECT_EQ(std::to_string(g.status), code);
        EXPECT_EQ(g.body, "");
    }
    auto in = request_to(backend_.url(), "/big?n=5000");
    in.request.method = "HEAD";
    Got g = rt_.run(fetch(*table_, std::move(in)));
    EXPECT_EQ(*g.headers.get("content-length"), "5000");
    EXPECT_EQ(g.body, "");
    EXPECT_EQ(get("/conn").body, "conn=1 req=4");
}

TEST_F(Http1Forward, InterimAnswersAreSkipped) {
    Got g = get("/interim");
    ASSERT_FALSE(g.error) << *g.error;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "final");
    EXPECT_EQ(g.headers.get_text("x-final"), "yes");
    EXPECT_FALSE(g.headers.contains("link"));
    // The connection served the whole exchange and went back to the pool.
    EXPECT_EQ(get("/conn").body, "conn=1 req=2");
}

TEST_F(Http1Forward, AnswerHeadsWithManyAndRepeatedFields) {
    struct Case {
        std::size_t fields;
        std::size_t size;
    };
    // A few fields, more than a usual head holds, and a head of about 88 KB.
    for (const Case& c : {Case{3, 10}, Case{40, 10}, Case{80, 1100}}) {
        SCOPED_TRACE(c.fields);
        Got g = get("/fields?n=" + std::to_string(c.fields) + "&size=" + std::to_string(c.size));
        ASSERT_FALSE(g.error) << *g.error;
        EXPECT_EQ(g.body, "fields");
        const std::vector<std::string_view> cookies = g.headers.get_all("set-cookie");
        ASSERT_EQ(cookies.size(), c.fields);
        for (std::size_t i = 0; i < c.fields; ++i)
            EXPECT_EQ(cookies[i], "c" + std::to_string(i) + "=" + std::string(c.size, 'v'));
        EXPECT_EQ(g.headers.get_all("x-dup"), (std::vector<std::string_view>{"one", "two"}));
        EXPECT_EQ(g.headers.get_text("x-odd"), "spaced value");
    }
    // Every answer left the connection for the next request.
    EXPECT_EQ(get("/conn").body, "conn=1 req=4");
}

TEST_F(Http1Forward, AnswerHeadOverTheLimitIsRefusedThoughItArrivesInPieces) {
    // About 110 KB of fields: more than one read brings, and each piece alone under the limit.
    Got g = get("/fields?n=100&size=1100");
    ASSERT_TRUE(g.error);
    EXPECT_EQ(*g.error, "http1 error: invalid response head: header limit exceeded");
}

TEST_F(Http1Forward, NamesAreLookedUpAndSchemesChecked) {
    Got named = rt_.run(fetch(*table_, request_to("http://localhost:" + std::to_string(backend_.port()), "/conn")));
    EXPECT_EQ(named.body, "conn=1 req=1");
    Got ftp = rt_.run(fetch(*table_, request_to("ftp://127.0.0.1:1", "/x")));
    ASSERT_TRUE(ftp.error);
    EXPECT_EQ(*ftp.error, "http1 error: unsupported upstream scheme ftp");
    Got refused = rt_.run(fetch(*table_, request_to("http://127.0.0.1:" + std::to_string(free_port()), "/x")));
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("http1 error: error trying to connect to 127.0.0.1:")) << *refused.error;
    Got unknown = rt_.run(fetch(*table_, request_to("http://no-such-host.invalid", "/x")));
    ASSERT_TRUE(unknown.error);
    EXPECT_NE(unknown.error->find("dns error"), std::string::npos) << *unknown.error;
}

}  // namespace
}  // namespace kirvo::proxy::test
