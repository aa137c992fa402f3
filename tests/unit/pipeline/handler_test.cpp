/*
 * Drives the whole request path in process, from a hand-built request to the finished response,
 * and checks what a back end would have been given on the way. A test builds site settings and
 * turns them into an application state. It then runs the handler to completion with fake
 * dispatchers, which copy the request and its facts into a record shared with the test. With no
 * dispatchers supplied, the error text for an unavailable back end tells which kind of location
 * was chosen. Other assertions read the limiter counters, captured log events and access log
 * lines, since refusals and given-back slots do not show in the response alone.
 */
#include "pipeline/handler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/acme.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/request_context.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;
namespace asio = boost::asio;

// What a test dispatcher saw of the request it served.
struct Seen {
    // Grows across all requests of a test unless the test resets it, so assertions either compare
    // with an earlier value or set it to zero first.
    int calls = 0;
    // Holds the method, target and headers of the latest request served; record() copies nothing
    // else, so the other members keep their defaults.
    core::Request req;
    RequestFacts facts;
};

// Takes the record by value so that the coroutine frame keeps it alive while the operation exists.
// The context is a reference that ends with the request, so whatever a test reads afterwards has
// to be copied here. Each call overwrites the previous request and facts.
asio::awaitable<core::Result<core::Response>> record(std::shared_ptr<Seen> seen, RequestContext& ctx) {
    ++seen->calls;
    seen->req.method = ctx.req.method;
    seen->req.target = ctx.req.target;
    seen->req.headers = ctx.req.headers;
    seen->facts = ctx.facts;
    core::Response r;
    r.status = 200;
    r.body = core::Body(std::string("served"));
    co_return r;
}

// Waits until cancelled (or an hour): a backend that never answers.
asio::awaitable<core::Result<core::Response>> hang(std::shared_ptr<Seen> seen) {
    // Runs when the coroutine is first resumed, not when hang() is called. A rising count
    // therefore proves that the request has reached its back end, and an unchanged count proves
    // that the operation was not started.
    ++seen->calls;
    // The timer uses the executor of the running coroutine, so the wait belongs to the io_context
    // a test drives by hand. Cancelling the wait makes it throw from the co_await, so the error
    // below is returned only if the hour really passes.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return core::KirvoError::config("hang ended");
}

// GoogleTest constructs a new fixture for each test, so the directories, the files written below
// and the record of served requests are not carried from one test to the next.
class HandlerTest : public ::testing::Test {
protected:
    // The directories are members and thus exist before this body runs. Challenge files are laid
    // out as root, then host, then token, so example.org/abc-123 answers the token abc-123 asked
    // of example.org.
    HandlerTest() {
        write_file(www / "index.html", "home");
        write_file(www / "docs/index.html", "docs");
        write_file(acme / "example.org/abc-123", "token-bytes");
    }

    // One site with a location for each kind of back end, plus "/manual/", which has none and ends
    // in a 404. The upstream addresses only make the locations valid for routing: the tests use
    // fake or unavailable dispatchers, so nothing has to listen there.
    config::SiteConfig main_site() const {
        config::SiteConfig s;
        s.name = "main";
        s.server_name = {"example.com"};
        // The listeners differ in their protocols: the second names HTTP/1 and HTTP/2, while the
        // first keeps the helper's default, on which RoutingOutcomes expects HTTP/2 to be refused
        // with 426.
        s.listen = {listen_on("127.0.0.1:8080"), listen_on("127.0.0.1:8081", {"http1", "http2"})};
        config::RouteConfig root = static_location("/", www.path());
        root.index = {"index.html"};
        s.location = {root, proxy_location("/api/", "http://127.0.0.1:9"), location("/manual/")};
        config::RouteConfig grpc = location("/grpc/");
        grpc.grpc_pass = std::vector<std::string>{"http://127.0.0.1:9"};
        config::RouteConfig php = static_location("/php/", www.path());
        php.fastcgi_pass = std::vector<std::string>{"127.0.0.1:9000"};
        // Places the upload directory inside the challenge root on purpose. AcmeRefusals then asks
        // for a token with the host "bodies" and must not be given a file from it.
        php.client_body_temp_path = acme / "bodies";
        s.location.push_back(grpc);
        s.location.push_back(php);
        return s;
    }

    // A null dispatcher set is passed on as it is; the state then answers a matched location with
    // a "dispatch not available" error, which RoutingOutcomes relies on. The site list is compiled
    // into the router here, so changing a SiteConfig afterwards has no effect on the state.
    std::shared_ptr<AppState> make_state(std::vector<config::SiteConfig> sites,
                                         std::shared_ptr<const Dispatchers> dispatchers = nullptr,
                                         config::MainConfig main = {}) {
        AppStateParts parts;
        parts.router = build(sites, ip_lists.path());
        parts.main_config = std::move(main);
        parts.acme_challenge_root = acme.path();
        parts.dispatchers = std::move(dispatchers);
        return make_app_state(std::move(parts));
    }

    // Starts from the unavailable set and replaces two entries, so a request that strays to the
    // gRPC or PHP back end still shows up as an error instead of being recorded as served.
    std::shared_ptr<const Dispatchers> recording() {
        Dispatchers d = Dispatchers::unavailable();
        // Captures a copy of the shared pointer, not the fixture, so the record lives as long as
        // the dispatchers that write to it.
        d.static_files = [s = seen](RequestContext& ctx) { return record(s, ctx); };
        d.proxy = d.static_files;
        return std::make_shared<const Dispatchers>(std::move(d));
    }

    core::ConnInfo conn(std::string listener = "127.0.0.1:8080") const { return test_conn(std::move(listener)); }

    // run() returns once the operation has its result, so the connection and state passed by
    // reference need to live only for the length of this call.
    core::Result<core::Response> call(const AppState& state, core::Request req, const core::ConnInfo& c) {
        return run(handle_request(std::move(req), c, state));
    }
    // The connection is a named local because the operation refers to it until the nested call
    // returns.
    core::Result<core::Response> call(const AppState& state, core::Request req) {
        const core::ConnInfo c = conn();
        return call(state, std::move(req), c);
    }

    TempDir www, acme, ip_lists;
    // Shared with the dispatcher lambdas and with coroutine frames that may still be suspended
    // when a test looks at it.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// An ASSERT in a helper leaves only the helper, so the calling test continues after a failure
// here. The message is searched with its paragraph tags, which makes it match the whole paragraph
// and not just a part of a longer one. Both common headers are required on error pages too.
void expect_page(const core::Result<core::Response>& r, std::uint16_t status, std::string_view message) {
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, status);
    EXPECT_NE(body_text(*r).find("<p>" + std::string(message) + "</p>"), std::string::npos) << body_text(*r);
    EXPECT_TRUE(r->headers.contains("server"));
    EXPECT_TRUE(r->headers.contains("x-request-id"));
}

// For failures that come back as an error value and not as a page; the full display text is
// compared, including its "config error: " prefix.
void expect_error(const core::Result<core::Response>& r, std::string_view display) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), display);
}

TEST_F(HandlerTest, LineBreakInHeaderValueIsRefusedBeforeAnything) {
    auto state = make_state({main_site()}, recording());
    // Also an ACME path: the header check comes first.
    for (const char* value : {"a\r\nx-injected: 1", "a\nb", "a\rb"}) {
        SCOPED_TRACE(value);
        // The token file exists for this host, so a 200 here would mean that the challenge was
        // answered before the headers were checked.
        auto r = call(*state, request("GET", "/.well-known/acme-challenge/abc-123",
                                      {{"host", "example.org"}, {"x-test", value}}));
        expect_page(r, 400, "malformed request header");
        // The refusal comes before the request gets an id, so both the page and the header carry
        // the placeholder "-".
        EXPECT_NE(body_text(*r).find("Request ID: <strong>-</strong>"), std::string::npos);
        EXPECT_EQ(*r->headers.get("x-request-id"), "-");
    }
    // A tab is allowed in a header value. This is also the only request that may reach the
    // dispatcher: the count of 1 below covers the three refused requests as well.
    auto ok = call(*state, request("GET", "/", {{"host", "example.com"}, {"x-test", "a\tb"}}));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(seen->calls, 1);
}

// Notes the received headers as a back end sees them, after it took the request's own list
// apart when `take_apart`.
asio::awaitable<core::Result<core::Response>> note_front_headers(std::shared_ptr<std::vector<core::HeaderMap>> into,
                                                                 RequestContext& ctx, bool take_apart) {
    // Leaves the request with a single false origin. If the facts read the request's own list
    // instead of the headers as received, "changed" would appear in the recorded copy.
    if (take_apart) {
        core::HeaderMap taken = std::move(ctx.req.headers);
        ctx.req.headers.clear();
        ctx.req.headers.append("origin", "changed");
    }
    // Stored as a copy, since the context is gone by the time the test looks at the headers.
    into->push_back(ctx.facts.headers.list());
    core::Response r;
    r.status = 200;
    co_return r;
}

// A back end that takes the request's headers for itself (as the proxy road does on its last
// attempt); the answer's site headers still read the headers as received.
TEST_F(HandlerTest, ReceivedHeadersOutliveARequestTakenApart) {
    auto headers_after = std::make_shared<std::vector<core::HeaderMap>>();
    Dispatchers d = Dispatchers::unavailable();
    d.proxy = [headers_after](RequestContext& ctx) { return note_front_headers(headers_after, ctx, true); };
    d.static_files = [headers_after](RequestContext& ctx) { return note_front_headers(headers_after, ctx, false); };
    auto state = make_state({main_site()}, std::make_shared<const Dispatchers>(std::move(d)));

    // The first path goes to the proxy location, where the list is taken apart, and the second to
    // the static one, where it is left alone. The same expectations hold for both.
    for (const char* path : {"/api/x", "/index.html"}) {
        SCOPED_TRACE(path);
        headers_after->clear();
        // The two spellings "x-two" and "X-Two" name one header, so looking up either must give
        // both values in the order they were sent.
        auto r = call(*state, request("GET", path,
                                      {{"host", "example.com"}, {"origin", "https://a.example"},
                                       {"x-forwarded-for", "203.0.113.7"}, {"x-two", "1"}, {"X-Two", "2"}}));
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_EQ(headers_after->size(), 1u);
        const core::HeaderMap& h = headers_after->front();
        EXPECT_EQ(h.get_all("origin"), std::vector<std::string_view>{"https://a.example"});
        EXPECT_EQ(h.get_all("x-two"), (std::vector<std::string_view>{"1", "2"}));
        EXPECT_FALSE(h.contains("x-forwarded-for"));  // as the clean-up left them
    }
}

TEST_F(HandlerTest, ForwardingHeadersAndClientAddress) {
    config::MainConfig main;
    main.trusted_proxies = {*core::IpNetwork::parse("10.0.0.0/8")};
    main.real_ip_header = "X-Forwarded-For";
    auto state = make_state({main_site()}, recording(), main);

    core::ConnInfo untrusted = conn();
    ASSERT_TRUE(call(*state,
                     request("GET", "/", {{"host", "example.com"}, {"x-forwarded-for", "203.0.113.7"},
                                          {"x-real-ip", "203.0.113.8"}, {"user-agent", "t"}}),
                     untrusted)
                    .ok());
    EXPECT_FALSE(seen->req.headers.contains("x-forwarded-for"));
    EXPECT_FALSE(seen->req.headers.contains("x-real-ip"));
    EXPECT_FALSE(seen->facts.headers.contains("x-forwarded-for"));
    EXPECT_EQ(seen->facts.client_ip, "192.0.2.1");
    EXPECT_FALSE(seen->facts.trusted_peer);
    EXPECT_EQ(seen->facts.trusted_proxy_addr, std::nullopt);

    core::ConnInfo trusted = conn();
    trusted.set_peer_addr("10.0.0.5");
    ASSERT_TRUE(call(*state,
                     request("GET", "/", {{"host", "example.com"}, {"x-forwarded-for", "203.0.113.7, 10.0.0.2"}}),
                     trusted)
                    .ok());
    EXPECT_EQ(seen->req.headers.get_all("x-forwarded-for"), std::vector<std::string_view>{"203.0.113.7"});
    EXPECT_EQ(seen->facts.client_ip, "203.0.113.7");
    EXPECT_EQ(seen->facts.trusted_proxy_addr, "10.0.0.5");
    EXPECT_EQ(seen->facts.remote_port, 40000);
    EXPECT_EQ(seen->facts.server_port, 8080);
    EXPECT_EQ(seen->facts.server_addr, core::IpAddr::parse("127.0.0.1"));

    core::ConnInfo no_peer = conn();
    no_peer.set_peer_addr("");
    ASSERT_TRUE(call(*state, request("GET", "/", {{"host", "example.com"}, {"x-real-ip", "1.2.3.4"}}), no_peer).ok());
    EXPECT_EQ(seen->facts.client_ip, std::nullopt);
    EXPECT_EQ(seen->facts.remote_port, std::nullopt);
    EXPECT_FALSE(seen->req.headers.contains("x-real-ip"));

    // The requests of one connection share its facts; each reads the connection's addresses,
    // and a connection whose address changed is read afresh.
    core::ConnInfo shared = conn();
    shared.set_peer_addr("2001:db8::9");
    shared.set_local_addr("2001:db8::1");
    // The repeated address exercises the reuse of facts on one connection, and the third value
    // exercises the change. If stale facts were kept, the last round would still report
    // 2001:db8::9.
    for (const char* peer : {"2001:db8::9", "2001:db8::9", "198.51.100.4"}) {
        SCOPED_TRACE(peer);
        shared.set_peer_addr(peer);
        ASSERT_TRUE(call(*state, request("GET", "/", {{"host", "example.com"}}), shared).ok());
        EXPECT_EQ(seen->facts.peer_ip, core::IpAddr::parse(peer));
        EXPECT_EQ(seen->facts.client_ip, peer);
        EXPECT_EQ(seen->facts.server_addr, core::IpAddr::parse("2001:db8::1"));
    }
}

TEST_F(HandlerTest, AcmeAnswersComeBeforeRouting) {
    // The host's site would refuse the path (its location cannot be dispatched), and a request
    // for a host no site knows would get the welcome page: the challenge is answered anyway.
    auto state = make_state({main_site()});
    // The file sits under the normalised host: port cut off, letter case kept.
    write_file(acme / "EXAMPLE.org/abc-123", "token-bytes");
    // The first host finds the file written by the fixture. The second becomes "EXAMPLE.org" once
    // ":8080" is cut off, and reads the file written just above.
    for (const char* host : {"example.org", "EXAMPLE.org:8080"}) {
        SCOPED_TRACE(host);
        auto r = call(*state, request("GET", "/.well-known/acme-challenge/abc-123", {{"host", host}}));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(body_text(*r), "token-bytes");
        EXPECT_FALSE(r->headers.contains("content-type"));
        EXPECT_TRUE(r->headers.contains("x-request-id"));
        // Unlike the refusal of malformed headers, a challenge answer already has a real request
        // id.
        EXPECT_NE(*r->headers.get("x-request-id"), "-");
    }
    // The prefix repeated at the start is removed as many times as it is there.
    auto twice = call(*state, request("GET", "/.well-known/acme-challenge//.well-known/acme-challenge/abc-123",
                                      {{"host", "example.org"}}));
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->status, 200);
    EXPECT_EQ(body_text(*twice), "token-bytes");
}

TEST_F(HandlerTest, AcmeAnswerAtTheSizeCap) {
    auto state = make_state({main_site()});
    // The limit is inclusive: exactly ACME_MAX_BYTES is served whole, while AcmeRefusals writes
    // one byte more and expects a 404.
    const std::string bytes(ACME_MAX_BYTES, 'c');
    write_file(acme / "example.org/full", bytes);
    auto r = call(*state, request("GET", "/.well-known/acme-challenge/full", {{"host", "example.org"}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_text(*r), bytes);
}

TEST_F(HandlerTest, AcmeRefusals) {
    auto state = make_state({main_site()});
    ::mkdir((acme / "example.org/dir").c_str(), 0755);
    ::symlink((acme / "example.org/abc-123").c_str(), (acme / "example.org/link").c_str());
    ::symlink((acme / "example.org").c_str(), (acme / "linked.org").c_str());
    ::mkfifo((acme / "example.org/fifo").c_str(), 0644);
    write_file(acme / "cache/tok", "cache entry");
    write_file(acme / "client-body/tok", "upload");
    write_file(acme / "bodies/tok", "upload");
    write_file(acme / "secret", "x");
    // One byte over the limit gives a 404 instead of a shortened answer.
    write_file(acme / "example.org/huge", std::string(ACME_MAX_BYTES + 1, 'h'));

    struct Case {
        const char* host;
        const char* path;
    };
    // Each refusal gives the same page, whatever its cause. "abc%2d123" would name the existing
    // abc-123 if it were percent-decoded, so the 404 shows that the token is taken as written. The
    // fifo has no writer, so an ordinary blocking open for reading would hang the test instead of
    // failing it.
    const std::vector<Case> cases = {
        {"example.org", "/.well-known/acme-challenge/a/b"},
        {"example.org", "/.well-known/acme-challenge/.."},
        {"example.org", "/.well-known/acme-challenge/."},
        {"example.org", "/.well-known/acme-challenge/abc%2d123"},
        {"example.org", "/.well-known/acme-challenge/missing"},
        {"example.org", "/.well-known/acme-challenge/link"},  // a symbolic link
        {"linked.org", "/.well-known/acme-challenge/abc-123"},  // a linked directory
        {"example.org", "/.well-known/acme-challenge/dir"},
        {"example.org", "/.well-known/acme-challenge/fifo"},
        {"cache", "/.well-known/acme-challenge/tok"},  // the server's own directories
        {"CLIENT-BODY", "/.well-known/acme-challenge/tok"},
        {"bodies", "/.well-known/acme-challenge/tok"},
        {"..", "/.well-known/acme-challenge/secret"},
        {"", "/.well-known/acme-challenge/abc-123"},
        {"exa_mple.org", "/.well-known/acme-challenge/abc-123"},
        {"example.org", "/.well-known/acme-challenge/huge"},  // over the size cap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.path);
        expect_page(call(*state, request("GET", c.path, {{"host", c.host}})), 404, "acme token not found");
    }
}

TEST_F(HandlerTest, RoutingOutcomes) {
    // No dispatchers are given, so a request that passes all checks ends in an error naming its
    // back end, and that text shows which location was picked.
    auto state = make_state({main_site()});
    struct Case {
        const char* name;
        const char* host;
        const char* target;
        core::HttpVersion version;
        const char* listener;
        std::uint16_t status;  // 0: an error is expected
        const char* text;      // page message or error display
    };
    // The gRPC case uses port 8081 because HTTP/2 on 8080 would stop at 426 before reaching a
    // location. The two override file cases would otherwise fall to "/" and give the static error;
    // they show that the name is refused as the last segment or a middle one, in either letter
    // case. HTTP/1.0 needs no entry in the listener's protocol list here.
    const std::vector<Case> cases = {
        {"static", "example.com", "/x", core::HttpVersion::Http11, "127.0.0.1:8080", 0,
         "config error: static dispatch not available"},
        {"proxy", "example.com", "/api/x", core::HttpVersion::Http11, "127.0.0.1:8080", 0,
         "config error: proxy dispatch not available"},
        {"grpc", "example.com", "/grpc/x", core::HttpVersion::Http2, "127.0.0.1:8081", 0,
         "config error: grpc dispatch not available"},
        {"php", "example.com", "/php/x.php", core::HttpVersion::Http11, "127.0.0.1:8080", 0,
         "config error: php dispatch not available"},
        {"manual", "example.com", "/manual/x", core::HttpVersion::Http11, "127.0.0.1:8080", 404,
         "manual route matched but no return rule applied"},
        {"override file segment", "example.com", "/static/.HTKIRVO", core::HttpVersion::Http11, "127.0.0.1:8080",
         403, "access denied"},
        {"override file directory", "example.com", "/dir/.htkirvo/x", core::HttpVersion::Http11, "127.0.0.1:8080",
         403, "access denied"},
        {"HTTP/2 on an HTTP/1 listener", "example.com", "/x", core::HttpVersion::Http2, "127.0.0.1:8080", 426,
         "protocol not enabled for listener"},
        {"HTTP/3 on a listener without it", "example.com", "/x", core::HttpVersion::Http3, "127.0.0.1:8081", 426,
         "protocol not enabled for listener"},
        {"HTTP/1.0", "example.com", "/manual/", core::HttpVersion::Http10, "127.0.0.1:8080", 404,
         "manual route matched but no return rule applied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::ConnInfo ci = conn(c.listener);
        auto r = call(*state, request("GET", c.target, {{"host", c.host}}, c.version), ci);
        // Status 0 stands for a result without a response, so the text is compared with the error
        // display and not looked up in a page.
        if (c.status == 0)
            expect_error(r, c.text);
        else
            expect_page(r, c.status, c.text);
    }
}

TEST_F(HandlerTest, RequestsWithoutLocation) {
    config::SiteConfig narrow = main_site();
    narrow.name = "narrow";
    narrow.server_name = {"narrow.example"};
    // Replaces the full location list, so "/other" has no location to fall back on, not even "/".
    narrow.location = {proxy_location("/api/", "http://127.0.0.1:9")};
    // Copied before CORS is set, so the two sites differ only in name, host and CORS settings; the
    // different answers to OPTIONS below come from those settings.
    config::SiteConfig cors = narrow;
    cors.name = "cors";
    cors.server_name = {"cors.example"};
    cors.cors = config::CorsConfig{};
    cors.cors->allowed_origins = {"*"};
    auto state = make_state({narrow, cors});

    // An unknown host gets the welcome page with 200, whereas a known host with no matching
    // location gets a 404.
    auto welcome = call(*state, request("GET", "/", {{"host", "unknown.example"}}));
    ASSERT_TRUE(welcome.ok());
    EXPECT_EQ(welcome->status, 200);
    EXPECT_NE(body_text(*welcome).find("Welcome to Vessik KIRVO"), std::string::npos);
    EXPECT_TRUE(welcome->headers.contains("x-request-id"));

    expect_page(call(*state, request("GET", "/other", {{"host", "narrow.example"}})), 404, "route not found for host");
    // Without CORS settings an OPTIONS request is treated like any other method and ends in the
    // same 404.
    expect_page(call(*state, request("OPTIONS", "/other", {{"host", "narrow.example"}})), 404,
                "route not found for host");

    // A preflight is answered from the site's own CORS settings even though no location matches:
    // 204, an empty body and the allow-origin header.
    auto preflight = call(*state, request("OPTIONS", "/other", {{"host", "cors.example"},
                                                                {"origin", "https://app.example"},
                                                                {"access-control-request-method", "PUT"}}));
    ASSERT_TRUE(preflight.ok());
    EXPECT_EQ(preflight->status, 204);
    EXPECT_TRUE(preflight->body.is_empty());
    EXPECT_TRUE(preflight->headers.contains("access-control-allow-origin"));
}

TEST_F(HandlerTest, HostSources) {
    config::MainConfig main;
    // Turns on the "request routing" event, from which this test reads the chosen host and where
    // it came from.
    main.debug_requests = true;
    auto state = make_state({main_site()}, recording(), main);
    struct Case {
        const char* name;
        core::Request req;
        bool tls;
        std::optional<std::string> sni;
        // The name used for routing, with the port cut off; `source` below keeps the port, so a
        // case can tell the two apart.
        const char* host;
        const char* source;
    };
    std::vector<Case> cases;
    // The spaces around the value are trimmed in both fields. The source then reads
    // "Example.COM:8080" and the host "Example.COM", with the capitals left alone.
    cases.push_back({"host header, port cut, case kept", request("GET", "/", {{"host", " Example.COM:8080 "}}), false,
                     std::nullopt, "Example.COM", "Example.COM:8080"});
    core::Request h2 = request("GET", "/", {}, core::HttpVersion::Http2);
    h2.authority = "Authority.example:8443";
    cases.push_back({"URI authority, port kept in the source", std::move(h2), false, std::nullopt,
                     "Authority.example", "Authority.example:8443"});
    // Host and target disagree on purpose: the authority of the absolute form must win over
    // example.com. The field is set by hand because the request is built directly and does not
    // pass through a parser.
    core::Request absolute = request("GET", "http://target.example:81/", {{"host", "example.com"}});
    absolute.authority = "target.example:81";
    cases.push_back({"absolute form over Host", std::move(absolute), false, std::nullopt, "target.example",
                     "target.example:81"});
    // The TLS server name is the last source to be tried, used when there is neither an authority
    // nor a Host header.
    cases.push_back({"SNI (HTTP/1.0 may send no Host)", request("GET", "/", {}, core::HttpVersion::Http10), true,
                     "sni.example", "sni.example", "sni.example"});
    cases.push_back({"nothing", request("GET", "/", {}, core::HttpVersion::Http10), false, std::nullopt, "", ""});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, before the call, so the events counted below belong to this
        // request alone.
        logging::EventCapture cap;
        core::ConnInfo ci = conn();
        ci.tls = c.tls;
        if (c.sni) ci.tls_info = core::TlsInfo{c.sni, std::nullopt, std::nullopt};
        // Moves the request out of the case, which is why the loop takes its cases by non-const
        // reference and why each case can be run once.
        ASSERT_TRUE(call(*state, std::move(c.req), ci).ok());
        int routing_events = 0;
        for (const auto& e : cap.events()) {
            if (e.message != "request routing") continue;
            ++routing_events;
            EXPECT_EQ(*e.field("host"), c.host);
            EXPECT_EQ(*e.field("host_source"), c.source);
            EXPECT_EQ(*e.field("host_sni"), c.sni.value_or(""));
            EXPECT_EQ(*e.field("tls"), c.tls ? "true" : "false");
        }
        // Without this count the test would also pass if no event were logged, because the checks
        // inside the loop would not run.
        EXPECT_EQ(routing_events, 1);
    }
    // Without the flag there is no routing event.
    auto quiet = make_state({main_site()}, recording());
    logging::EventCapture cap;
    ASSERT_TRUE(call(*quiet, request("GET", "/", {{"host", "example.com"}})).ok());
    EXPECT_FALSE(cap.has(logging::Level::Info, "request routing"));
}

TEST_F(HandlerTest, PathNormalisationAndIndexRerouting) {
    auto state = make_state({main_site()}, recording());

    // The doubled slash is merged, "./" is dropped and "c/.." cancels out, which gives /a/b/d. The
    // query stays on the forwarded target, while request_path keeps the client's spelling without
    // the query.
    ASSERT_TRUE(call(*state, request("GET", "/a//b/./c/../d?x=1", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->req.target, "/a/b/d?x=1");
    EXPECT_EQ(seen->facts.request_path, "/a//b/./c/../d");
    EXPECT_EQ(seen->facts.routing_path, "/a/b/d");
    EXPECT_EQ(seen->facts.request_uri, "/a/b/d?x=1");

    // In absolute form the scheme and host stay on the target, but request_uri holds just the
    // path. The question mark with nothing after it is dropped from both.
    ASSERT_TRUE(call(*state, request("GET", "http://example.com/a//b?", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->req.target, "http://example.com/a/b");
    EXPECT_EQ(seen->facts.request_uri, "/a/b");

    ASSERT_TRUE(call(*state, request("GET", "/docs/?x=1", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->req.target, "/docs/?x=1");  // the URI itself is not changed
    EXPECT_EQ(seen->facts.routing_path, "/docs/index.html");
    // `$request_uri` stays the address the client sent; `$uri` names the index.
    EXPECT_EQ(seen->facts.request_uri, "/docs/?x=1");

    // The root directory is rerouted like any other: www/index.html exists, so "/" becomes
    // "/index.html".
    ASSERT_TRUE(call(*state, request("GET", "/", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->facts.routing_path, "/index.html");

    // There is no nodir directory with an index file, so the path keeps its trailing slash and is
    // routed as it stands.
    ASSERT_TRUE(call(*state, request("GET", "/nodir/", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->facts.routing_path, "/nodir/");
}

// A rebuilt target keeps every byte the HTTP parser accepted from the client, unencoded.
TEST_F(HandlerTest, NormalisedTargetsKeepRawBytes) {
    auto state = make_state({main_site()}, recording());
    struct Case {
        const char* target;
        const char* rebuilt;
    };
    // Every target has a doubled slash or a "./" in it, which forces the target to be rebuilt.
    // Apart from that, bytes must pass through unchanged: brackets, quotes and raw UTF-8 are not
    // encoded, and %7a is not decoded to "z".
    const std::vector<Case> cases = {
        {"//list?a[]=1", "/list?a[]=1"},
        {"/a/./b{c}|d^e`f\"g<h>?q=[x]", "/a/b{c}|d^e`f\"g<h>?q=[x]"},
        {"/a//%7a/\\x", "/a/%7a/\\x"},
        {"/caf\xc3\xa9//menu", "/caf\xc3\xa9/menu"},
        {"http://example.com//p?k={v}", "http://example.com/p?k={v}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = call(*state, request("GET", c.target, {{"host", "example.com"}}));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(seen->req.target, c.rebuilt);
    }
}

// The request's one path: decoded and normalised once, before the location is chosen; the
// target forwarded to back ends keeps the client's spelling.
TEST_F(HandlerTest, OnePathChoosesTheLocationAndNamesTheFile) {
    auto state = make_state({main_site()}, recording());
    struct Case {
        const char* target;
        const char* path;         // working and routing path
        const char* forwarded;    // the target the dispatcher sees
    };
    // %61 is "a", so "/%61pi/x" is routed as /api/x while the back end still receives the encoded
    // form. Escapes are decoded before dot segments are resolved: "/a/%2e%2e/api/y" becomes
    // /a/../api/y and then /api/y. Dot segments written plainly are also removed from the
    // forwarded target, as in "/a/./b/../c", which arrives as /a/c.
    const std::vector<Case> cases = {
        {"/%61pi/x?k=1", "/api/x", "/%61pi/x?k=1"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "/caf%C3%A9.txt"},
        {"/a/%2e%2e/api/y", "/api/y", "/a/%2e%2e/api/y"},
        {"/a%2Fb", "/a/b", "/a%2Fb"},
        {"/a/./b/../c", "/a/c", "/a/c"},
        {"/a%20b;x=1", "/a b;x=1", "/a%20b;x=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = call(*state, request("GET", c.target, {{"host", "example.com"}}));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(seen->facts.working_path, c.path);
        EXPECT_EQ(seen->facts.routing_path, c.path);
        EXPECT_EQ(seen->req.target, c.forwarded);
    }
}

// A target without such a path: 400 with the error page and an access line, before any
// location or back end sees it.
TEST_F(HandlerTest, TargetsWithoutAPathAreRefused) {
    auto state = make_state({main_site()}, recording());
    // Covers fragments, paths climbing above the root, encoded control characters, broken escapes,
    // the asterisk and authority forms, user information and a scheme other than HTTP.
    // "/a/%2e%2e/.." climbs only after decoding: the first step up returns to the root and the
    // second would leave it.
    const std::vector<std::string> targets = {
        "/a.txt#frag", "/../a.txt#frag", "/../a.txt", "/a/%2e%2e/..", "/a%00.txt", "/.git/config%09",
        "/dir/b.txt%0d", "/x.php%0d%0a", "/a%zz", "/a%", "*", "example.com:443",
        "http://user@example.com/a", "ftp://example.com/a",
    };
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        // Reset for each target, so a failure points to the target that reached the dispatcher.
        seen->calls = 0;
        auto r = call(*state, request("GET", t, {{"host", "example.com"}}));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(r->headers.contains("x-request-id"));
        EXPECT_NE(body_text(*r).find("400"), std::string::npos);
        EXPECT_EQ(seen->calls, 0);
        // The access line ends with the request id, which ties it to this very request among the
        // lines the other targets have written.
        const std::string id(*r->headers.get("x-request-id"));
        // The line goes to the log of the site named by the host, even though no location was
        // chosen.
        const auto lines = site_log_lines("main");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(" 400 ") != std::string::npos && l.ends_with(id);
        })) << "no access line for " << id;
    }
}

// No DNS name is longer than 253 bytes; a longer host (from any source, port and trailing dots
// not counted) is refused before routing, whatever wildcard names the sites have.
TEST_F(HandlerTest, OverlongHostIsRefusedBeforeRouting) {
    config::SiteConfig wild = main_site();
    // The wildcard "**.example.com" lets the accepted long names match this site, so they reach
    // the dispatcher and are counted.
    wild.server_name = {"example.com", "**.example.com", "*.a.a"};
    auto state = make_state({wild}, recording());
    // 241 letters plus the 12 bytes of ".example.com" make 253, the longest name still accepted.
    const std::string longest = std::string(241, 'a') + ".example.com";  // 253 bytes
    ASSERT_EQ(longest.size(), 253u);
    // Grows to 61440 bytes, that is 30720 labels of one letter, so the host is refused by its
    // length before anything can walk it label by label against the wildcards.
    std::string labels;
    while (labels.size() < 60 * 1024) labels += "a.";
    struct Case {
        const char* name;
        std::string host;      // Host header ("" for none)
        std::string authority;  // HTTP/2 authority ("" for none)
        std::string sni;        // ("" for none)
        bool refused;
    };
    // The second entry is 262 bytes as sent, but its two dots and port do not count, which leaves
    // the allowed 253. The others go one byte or far beyond the limit, through each of the three
    // sources.
    const std::vector<Case> cases = {
        {"253 bytes", longest, "", "", false},
        {"253 bytes with a port and trailing dots", longest + "..:8080", "", "", false},
        {"254 bytes", "a" + longest, "", "", true},
        {"many labels", labels + "example.com", "", "", true},
        {"authority", "", "a" + longest, "", true},
        {"SNI", "", "", "a" + longest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen->calls = 0;
        // HTTP/1.0 when there is no Host (HTTP/1.1 must send one).
        const core::HttpVersion version = !c.authority.empty() ? core::HttpVersion::Http2
                                          : c.host.empty()     ? core::HttpVersion::Http10
                                                               : core::HttpVersion::Http11;
        // Built without a host; exactly one source is added below, so each case tests the source
        // it names.
        core::Request req = request("GET", "/", {}, version);
        if (!c.host.empty()) req.headers.append("host", c.host);
        if (!c.authority.empty()) req.authority = c.authority;
        core::ConnInfo ci = conn();
        if (!c.sni.empty()) {
            ci.tls = true;
            ci.tls_info = core::TlsInfo{c.sni, std::nullopt, std::nullopt};
        }
        auto r = call(*state, std::move(req), ci);
        if (c.refused) {
            expect_page(r, 400, "invalid host");
            // The status alone would not show when the refusal happened; the zero count shows that
            // it came before dispatch.
            EXPECT_EQ(seen->calls, 0);
        } else {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(seen->calls, 1);
        }
    }
}

TEST_F(HandlerTest, RequestFacts) {
    config::SiteConfig limited = main_site();
    // Limits of 1 make the request take both a site slot and a client slot, so the empty counters
    // below show a real release.
    limited.connection_limit = 1;
    limited.client_connection_limit = 1;
    auto state = make_state({limited}, recording());
    auto r = call(*state, request("GET", "/p", {{"host", "example.com"}, {"accept-encoding", "gzip, br"}}));
    ASSERT_TRUE(r.ok());
    // Refers to the shared record and not to a copy; another call in this test would change what
    // the checks below read.
    const RequestFacts& f = seen->facts;
    // The served answer is finished: common headers, and the slots are given back.
    EXPECT_EQ(body_text(*r), "served");
    EXPECT_EQ(*r->headers.get("x-request-id"), f.request_id);
    EXPECT_TRUE(r->headers.contains("server"));
    // An empty map means that the entry itself is removed when its last slot comes back, not left
    // behind with a count of zero.
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
    EXPECT_EQ(state->client_connection_limiter.counts->size(), 0u);
    EXPECT_EQ(f.scheme, "http");
    EXPECT_TRUE(f.host_known);
    ASSERT_TRUE(f.pre_site);
    EXPECT_EQ(f.pre_site->name, "main");
    ASSERT_TRUE(f.match);
    // "/p" matches none of the longer prefixes, so the root location is the one recorded.
    EXPECT_EQ(f.match->route->matcher.path, "/");
    EXPECT_EQ(f.accept_encoding, "gzip, br");
    EXPECT_NE(f.request_id.find('-'), std::string::npos);
    EXPECT_EQ(f.version, core::HttpVersion::Http11);
    ASSERT_TRUE(f.pages);
}

// A backend that never answers: the request is abandoned (cancelled, or its frame destroyed
// with the runtime). Every connection-limit slot it took must come back.
TEST_F(HandlerTest, AbandonedRequestGivesBackItsSlots) {
    config::SiteConfig limited = main_site();
    limited.connection_limit = 1;
    limited.client_connection_limit = 1;
    Dispatchers d = Dispatchers::unavailable();
    d.static_files = [s = seen](RequestContext&) { return hang(s); };
    auto state = make_state({limited}, std::make_shared<const Dispatchers>(std::move(d)));
    const core::ConnInfo ci = conn();

    // co_spawn only queues the operation; nothing runs until the io_context is stepped. The
    // request, connection and state are captured by reference or passed on, and they are declared
    // outside the loop, so they outlive the coroutine in both rounds.
    auto start = [&](asio::io_context& io, asio::cancellation_signal& signal, bool& done) {
        asio::co_spawn(io, handle_request(request("GET", "/x", {{"host", "example.com"}}), ci, *state),
                       asio::bind_cancellation_slot(signal.slot(),
                                                    [&done](std::exception_ptr, core::Result<core::Response>) {
                                                        // Set when the operation ends, whether with a result
                                                        // or an exception; round 0 waits for it after
                                                        // emitting the cancellation.
                                                        done = true;
                                                    }));
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "cancelled" : "destroyed");
        // The record is shared by both rounds, so reaching the back end is detected as a change
        // and not as a fixed number.
        const int calls_before = seen->calls;
        {
            // The signal outlives the runtime that may still refer to its slot.
            asio::cancellation_signal signal;
            bool done = false;
            // Declared last so that it is destroyed first. In round 1 its destruction takes the
            // suspended coroutine frame with it, and that alone must give back the slots.
            asio::io_context io;
            // The loop below steps until hang() has begun, at which point the slots are held.
            // run_one() returns 0 when no work is left, so the assertion ends the test instead of
            // looping for ever.
            start(io, signal, done);
            while (seen->calls == calls_before) ASSERT_EQ(io.run_one(), 1u);
            EXPECT_EQ(state->connection_limiter.counts->count("main"), 1u);
            EXPECT_EQ(state->client_connection_limiter.counts->count("main:192.0.2.1"), 1u);

            // A second request of the site is refused while the first holds the slot.
            expect_page(call(*state, request("GET", "/x", {{"host", "example.com"}})), 503,
                        "connection limit reached");

            // Round 0 cancels and drives the operation to its end; round 1 skips this and leaves
            // the block with the request still waiting.
            if (round == 0) {
                signal.emit(asio::cancellation_type::terminal);
                while (!done) ASSERT_EQ(io.run_one(), 1u);
            }
        }
        // Checked after the block, because in round 1 the slots come back only when the io_context
        // is destroyed.
        EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
        EXPECT_EQ(state->client_connection_limiter.counts->size(), 0u);
    }
    // The next request of the site is admitted.
    auto next = call(*state, request("GET", "/manual/", {{"host", "example.com"}}));
    expect_page(next, 404, "manual route matched but no return rule applied");
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
}

TEST_F(HandlerTest, PlainCallAnswersAtOnceOrHandsOverWhatWaits) {
    config::SiteConfig limited = main_site();
    limited.connection_limit = 1;
    Dispatchers d = Dispatchers::unavailable();
    // "/now" is ready at once; anything else waits for a backend that never answers.
    d.static_files_step = [s = seen](RequestContext& ctx) -> DispatchStep {
        if (ctx.req.target != "/now") return hang(s);
        ++s->calls;
        s->facts = ctx.facts;
        core::Response r;
        r.status = 200;
        r.body = core::Body(std::string("now"));
        return core::Result<core::Response>(std::move(r));
    };
    auto state = make_state({limited}, std::make_shared<const Dispatchers>(std::move(d)));
    const core::ConnInfo ci = conn();

    // A ready answer comes back from the call, finished, with its slot already given back.
    DispatchStep ready = handle_request_now(request("GET", "/now", {{"host", "example.com"}}), ci, 7, *state);
    ASSERT_EQ(ready.index(), 0u);
    const core::Result<core::Response>& answer = std::get<0>(ready);
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(body_text(*answer), "now");
    EXPECT_TRUE(answer->headers.contains("x-request-id"));
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);

    // A request that must wait comes back as its operation, which holds the request's slot
    // until it is dropped, even never started.
    const int calls_before = seen->calls;
    {
        DispatchStep waits = handle_request_now(request("GET", "/x", {{"host", "example.com"}}), ci, 8, *state);
        ASSERT_EQ(waits.index(), 1u);
        EXPECT_EQ(state->connection_limiter.counts->count("main"), 1u);
        // "/now" would be answered at once if it were admitted, so the 503 can only come from the
        // slot held by the waiting operation.
        expect_page(call(*state, request("GET", "/now", {{"host", "example.com"}})), 503, "connection limit reached");
    }
    // The count has not moved, so the back end was not started; dropping the unstarted operation
    // was enough to free the slot.
    EXPECT_EQ(seen->calls, calls_before);
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);

    // Awaited, the operation runs the back end and finishes its answer on the same road.
    d = Dispatchers::unavailable();
    // record() does not wait for anything, yet it is a coroutine, so its step is still an
    // operation and the call below returns index 1.
    d.static_files_step = [s = seen](RequestContext& ctx) -> DispatchStep { return record(s, ctx); };
    state = make_state({main_site()}, std::make_shared<const Dispatchers>(std::move(d)));
    DispatchStep later = handle_request_now(request("GET", "/x", {{"host", "example.com"}}), ci, 9, *state);
    ASSERT_EQ(later.index(), 1u);
    // Moving the operation out of the variant hands it to run(), which starts it; the common
    // headers are added after the back end's answer.
    const core::Result<core::Response> served = run(std::move(std::get<1>(later)));
    ASSERT_TRUE(served.ok()) << served.error().display();
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(body_text(*served), "served");
    EXPECT_TRUE(served->headers.contains("x-request-id"));
}

TEST_F(HandlerTest, ClientLimitRefusalGivesBackTheSiteSlot) {
    config::SiteConfig limited = main_site();
    limited.connection_limit = 5;
    // A client limit of 0 refuses any request that has a client address, while the site limit
    // leaves room. The site limit is applied first, so its slot is already taken when the client
    // limit refuses.
    limited.client_connection_limit = 0;
    auto state = make_state({limited}, recording());
    expect_page(call(*state, request("GET", "/x", {{"host", "example.com"}})), 503,
                "too many connections from this client");
    // Without the release on this refusal, the site would lose one of its five slots for each
    // client turned away.
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
    EXPECT_EQ(state->client_connection_limiter.counts->size(), 0u);

    // Without a client address the client limit does not count.
    core::ConnInfo no_peer = conn();
    no_peer.set_peer_addr("");
    ASSERT_TRUE(call(*state, request("GET", "/x", {{"host", "example.com"}}), no_peer).ok());
    // Only the second request is counted, so the refused one did not reach the dispatcher.
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
}

}  // namespace
}  // namespace kirvo::pipeline
