// The road of served answers: the HTTP/3 advertisement, compression, the validators of PHP
// answers, the common headers, the access line and the connection slots.
#include "pipeline/finish.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "pipeline/handler.hpp"
#include "pipeline/header_pairs.hpp"
#include "pipeline/static_dispatch.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;

// An entry qualifies when it has TLS, lists HTTP/3 and has an address the port can be read from.
// Protocol names match in the spellings http3, h3 and HTTP3.
TEST(Http3Advertisement, PortOfTheFirstTlsHttp3Entry) {
    struct Case {
        const char* name;
        std::vector<config::ListenConfig> listen;
        std::optional<std::string> value;
    };
    // In the row with four entries, port 80 lacks TLS and 443 lacks HTTP/3, so 8443 is the first
    // to have both and 9443 is not looked at. A host name in place of an IP address gives no
    // advertisement, even with TLS and HTTP/3.
    const std::vector<Case> cases = {
        {"any address", {listen_on("0.0.0.0:443", {"http1", "http3"}, true)}, "h3=\":443\"; ma=86400"},
        {"bare port", {listen_on("8443", {"h3"}, true)}, "h3=\":8443\"; ma=86400"},
        {"IPv6", {listen_on("[::1]:9443", {"HTTP3"}, true)}, "h3=\":9443\"; ma=86400"},
        {"first qualifying entry",
         {listen_on("0.0.0.0:80", {"http3"}, false), listen_on("0.0.0.0:443", {"http1"}, true),
          listen_on("0.0.0.0:8443", {"http3"}, true), listen_on("0.0.0.0:9443", {"http3"}, true)},
         "h3=\":8443\"; ma=86400"},
        {"host name", {listen_on("example.com:443", {"http3"}, true)}, std::nullopt},
        {"no protocols", {listen_on("0.0.0.0:443", {}, true)}, std::nullopt},
        {"no entries", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http3_port_advertisement(c.listen), c.value);
    }
}

TEST(HeaderPairs, CollectAndLowercase) {
    core::HeaderMap h;
    h.append("Set-Cookie", "a=1");
    h.append("x-bin", "caf\xc3\xa9");
    h.append("set-cookie", "b=2");
    h.append("x-tab", "a\tb");
    // Repeated names stay separate pairs in the order they were added, with names in lower case.
    // The x-bin header is gone because its value holds non-ASCII bytes, while a tab is allowed in
    // a value.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-tab", "a\tb"}};
    EXPECT_EQ(collect_header_pairs(h), expected);

    const std::vector<std::string> names = {"Set-Cookie", "VARY", "set-cookie", "x-Accel-Expires"};
    // Names that differ just in case fall together, so four names leave three entries.
    EXPECT_EQ(lowercase_header_set(names), (std::set<std::string>{"set-cookie", "vary", "x-accel-expires"}));
}

// A streamed body whose first read fails.
class BrokenBody final : public core::BodyStream {
public:
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        co_return core::KirvoError::http_engine("http", "upstream reset");
    }
};

// Runs whole requests through handle_request against a plain site on port 8080 and a TLS site on
// 8443. Static files are served for real from a temporary directory, while the PHP and proxy
// locations end in recording dispatchers whose answer a test sets through seen->reply. Tests go
// through call(), which also checks the connection slots.
class FinishTest : public ::testing::Test {
protected:
    FinishTest() {
        // The two sizes lie on either side of the compression threshold: 6 + 10240 + 7 = 10253
        // bytes is compressed, 100 bytes is not.
        write_file(www / "page.html", "<html>" + std::string(10240, 'a') + "</html>");
        write_file(www / "small.html", std::string(100, 'b'));
        // Both limits are 1, so a single slot that was not given back would show up at the next
        // request.
        const std::string body =
            " gzip on;\n connection_limit 1;\n client_connection_limit 1;\n"
            " location / { root " + www.path() + "; }\n"
            " location /php/ { root " + www.path() + "; fastcgi_pass 127.0.0.1:9000; }\n"
            " location /api/ { proxy_pass http://127.0.0.1:9; }\n";
        // Copied out of the shared object so that the static dispatcher can be replaced before the
        // set becomes const.
        Dispatchers d = *recording_dispatchers(seen);
        d.static_files = make_static_dispatcher(pool);
        AppStateParts parts;
        parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
        state = state_from_text(server_blocks({"127.0.0.1:8080", "127.0.0.1:8443 ssl http1 http3"},
                                              " cors { allowed_origins *; }\n" + body),
                                std::move(parts));
    }
    // Runs before the members are destroyed, so no job is left on the pool when the state and the
    // directory go away.
    ~FinishTest() override { pool->join(); }

    core::Result<core::Response> call(std::string method, std::string target,
                                      std::vector<std::pair<std::string, std::string>> headers = {}, bool tls = false) {
        core::Request req = request(std::move(method), std::move(target), {{"host", "example.com"}});
        for (auto& [n, v] : headers) req.headers.append(n, std::move(v));
        // The local address of the connection decides which of the two sites answers; the host
        // header is the same for both.
        const core::ConnInfo c = test_conn(tls ? "127.0.0.1:8443" : "127.0.0.1:8080", tls);
        auto r = run(handle_request(std::move(req), c, *state));
        // Whatever the answer, the slots are free again.
        EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
        // The answer in r is still alive here, so the slots must be released by the time
        // handle_request ends and not with the answer. An entry has to leave the map, since a
        // count of zero left behind would still add to its size.
        EXPECT_EQ(state->client_connection_limiter.counts->size(), 0u);
        return r;
    }
    // Counts the access lines equal to the expected one in full. The request id comes from the
    // answer itself, so another request for the same path is not counted. For main the line begins
    // "http main /page.html 200"; another site begins with "https". The answer must carry
    // x-request-id, as the header is read without a check.
    static std::size_t logged(std::string_view site, const core::Response& r, std::string_view path,
                              std::uint16_t status) {
        const std::string line = fmt::format("http{} {} {} {} ip=192.0.2.1 req={}", site == "main" ? "" : "s", site,
                                             path, status, *r.headers.get("x-request-id"));
        const auto lines = site_log_lines(site);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }

    TempDir www;
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
    std::shared_ptr<Served> seen = std::make_shared<Served>();
    std::shared_ptr<AppState> state;
};

TEST_F(FinishTest, Http3AdvertisementNamesThePort) {
    // The last argument moves the request to the TLS site, the one whose listen entries include
    // HTTP/3.
    auto served = call("GET", "/api/x", {}, true);
    ASSERT_TRUE(served.ok()) << served.error().display();
    EXPECT_EQ(*served->headers.get("alt-svc"), "h3=\":8443\"; ma=86400");

    // A preflight is finished by its own road and names the port the same way.
    auto preflight = call("OPTIONS", "/api/x", {}, true);
    ASSERT_TRUE(preflight.ok());
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(*preflight->headers.get("alt-svc"), "h3=\":8443\"; ma=86400");

    // The plain site advertises nothing.
    auto plain = call("GET", "/api/x");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->headers.contains("alt-svc"));
}

TEST_F(FinishTest, CompressionOfStaticFiles) {
    auto big = call("GET", "/page.html", {{"accept-encoding", "gzip"}});
    ASSERT_TRUE(big.ok()) << big.error().display();
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(*big->headers.get("content-encoding"), "gzip");
    // The file's length no longer fits the compressed body, so it must not be sent along.
    EXPECT_FALSE(big->headers.contains("content-length"));
    EXPECT_TRUE(big->headers.contains("etag"));  // a file keeps its validators
    EXPECT_EQ(logged("main", *big, "/page.html", 200), 1u);

    auto small = call("GET", "/small.html", {{"accept-encoding", "gzip"}});
    ASSERT_TRUE(small.ok());
    EXPECT_FALSE(small->headers.contains("content-encoding"));
    EXPECT_EQ(*small->headers.get("content-length"), "100");
    // Asserted rather than expected, because the value is read again below to build the
    // conditional request.
    ASSERT_TRUE(small->headers.contains("etag"));
    EXPECT_TRUE(small->headers.contains("last-modified"));

    // The same large file without accept-encoding shows that the client's offer, not the size
    // alone, turns compression on.
    auto plain = call("GET", "/page.html");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->headers.contains("content-encoding"));

    // A 304 is logged as such and has nothing to compress.
    auto unchanged =
        call("GET", "/small.html", {{"accept-encoding", "gzip"}, {"if-none-match", *small->headers.get("etag")}});
    ASSERT_TRUE(unchanged.ok());
    EXPECT_EQ(unchanged->status, 304);
    EXPECT_FALSE(unchanged->headers.contains("content-encoding"));
    EXPECT_EQ(logged("main", *unchanged, "/small.html", 304), 1u);
}

// The access line shows the path in URI form: a blank or a non-ASCII byte the client encoded
// never splits or garbles the line's fields, whatever spelling it came in.
TEST_F(FinishTest, AccessLineShowsThePathInUriForm) {
    write_file(www / "a b.txt", "spaced\n");
    write_file(www / "caf\xC3\xA9.txt", "accent\n");
    // The path is decoded to find the file "a b.txt" and encoded again for the log line.
    auto spaced = call("GET", "/a%20b.txt");
    ASSERT_TRUE(spaced.ok()) << spaced.error().display();
    EXPECT_EQ(spaced->status, 200);
    EXPECT_EQ(logged("main", *spaced, "/a%20b.txt", 200), 1u);

    auto accent = call("GET", "/caf%c3%a9.txt");
    ASSERT_TRUE(accent.ok()) << accent.error().display();
    EXPECT_EQ(accent->status, 200);
    // The client sent lower-case hex digits; the line has them in upper case, so two spellings of
    // one path look alike in the log.
    EXPECT_EQ(logged("main", *accent, "/caf%C3%A9.txt", 200), 1u);

    auto missing = call("GET", "/no%20such%2Ffile");
    ASSERT_TRUE(missing.ok()) << missing.error().display();
    EXPECT_EQ(missing->status, 404);
    // The encoded slash comes out as a plain one because the path is decoded before it is encoded
    // again, and a slash needs no encoding in a path. The blank does and returns as %20.
    EXPECT_EQ(logged("main", *missing, "/no%20such/file", 404), 1u);
}

TEST_F(FinishTest, PhpAnswersLoseTheirValidators) {
    // Used for both the PHP and the proxied location, so the last check can compare how the same
    // answer fares on each.
    seen->reply = [] {
        core::Response r;
        r.headers.append("content-type", "text/html");
        r.headers.append("etag", "\"v1\"");
        r.headers.append("last-modified", "Thu, 01 Jan 2015 00:00:00 GMT");
        r.headers.append("server", "backend/1.0");
        r.headers.append("content-length", "10240");
        r.body = core::Body(std::string(10240, 'p'));
        return r;
    };
    // The validators have to go in both rounds, which shows that their removal does not depend on
    // compression. Content-Length differs: it is dropped when the body is compressed and kept when
    // it is not.
    for (bool gzip : {true, false}) {
        SCOPED_TRACE(gzip ? "compressed" : "plain");
        auto r = call("GET", "/php/index.php", gzip ? std::vector<std::pair<std::string, std::string>>{{"accept-encoding", "gzip"}}
                                                    : std::vector<std::pair<std::string, std::string>>{});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_FALSE(r->headers.contains("etag"));
        EXPECT_FALSE(r->headers.contains("last-modified"));
        EXPECT_EQ(r->headers.contains("content-encoding"), gzip);
        EXPECT_EQ(r->headers.contains("content-length"), !gzip);
        // Comparing the whole list shows that the backend's own server header was replaced and not
        // joined by a second one.
        EXPECT_EQ(r->headers.get_all("server"), std::vector<std::string_view>{"Vessik KIRVO/2.1.3"});
        EXPECT_TRUE(r->headers.contains("date"));
    }
    // A proxied answer keeps them.
    auto proxied = call("GET", "/api/x");
    ASSERT_TRUE(proxied.ok());
    EXPECT_EQ(*proxied->headers.get("etag"), "\"v1\"");
}

// Compression has to read the body before the answer can leave, so a stream that fails on its
// first read turns the whole request into an error. The slots must come back on this path as well.
TEST_F(FinishTest, FailedCompressionGivesTheSlotsBack) {
    seen->reply = [] {
        core::Response r;
        r.headers.append("content-type", "text/html");
        r.body = core::Body(core::Body::Stream(std::make_shared<BrokenBody>()));
        return r;
    };
    auto r = call("GET", "/api/x", {{"accept-encoding", "gzip"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "http error: upstream reset");
    // The site's limit of 1 admits the next request.
    seen->reply = nullptr;
    // With no reply set, the recording dispatcher gives its ordinary answer. Reaching it shows
    // that the failed request no longer holds the one slot.
    auto next = call("GET", "/api/x");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace kirvo::pipeline
