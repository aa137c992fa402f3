// The proxy road through `handle_request` against real scripted backends: balancing, retries,
// failure marking, the failure pages and uploads over their limit.

#include "pipeline/proxy_dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/pages.hpp"
#include "support.hpp"
#include "unit/proxy/proxy_test_support.hpp"

namespace kirvo::pipeline {
namespace {

namespace asio = boost::asio;
using proxy::test::PyBackend;

// Outcome of one request, copied out of the response so it can be checked after the response is
// gone. When `error` is set, the other fields keep their defaults.
struct Answer {
    std::uint16_t status = 0;
    core::HeaderMap headers;
    std::string body;
    core::HeaderMap trailers;
    std::optional<std::string> error;
};

// Runs one request to the end of its body. The connection and the state are taken by reference, so
// both must stay alive until the coroutine finishes.
asio::awaitable<Answer> exchange(core::Request req, const core::ConnInfo& conn, const AppState& state) {
    auto r = co_await handle_request(std::move(req), conn, state);
    Answer a;
    if (!r.ok()) {
        a.error = r.error().display();
        co_return a;
    }
    a.status = r->status;
    a.headers = r->headers;
    a.body = co_await proxy::test::read_all(r->body);
    // Trailers follow the body, so they are looked up only after it has been read to its end.
    if (const auto* s = r->body.stream(); s && *s && (*s)->trailers()) a.trailers = *(*s)->trailers();
    co_return a;
}

// Four bytes, then (once the gate opens) more than any small limit allows, in pieces.
class GatedStream final : public core::BodyStream {
public:
    explicit GatedStream(std::shared_ptr<std::atomic<bool>> gate) : gate_(std::move(gate)) {}
    // Yields 4 bytes at once, then 8 at a time after the gate opens. The count runs 4, 12, 20 up
    // to 100, which takes twelve more pieces, and then an empty optional marks the end.
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (sent_ == 0) {
            sent_ = 4;
            co_return std::optional<core::BodyChunk>{core::BodyChunk{std::string("abcd")}};
        }
        asio::steady_timer wait(co_await asio::this_coro::executor);
        // Waiting on a timer suspends this coroutine instead of blocking its thread, so the
        // exchange that has to open the gate can go on running.
        while (!gate_->load()) {
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(core::use_nothrow);
        }
        if (sent_ >= 100) co_return std::optional<core::BodyChunk>{};
        sent_ += 8;
        co_return std::optional<core::BodyChunk>{core::BodyChunk{std::string(8, 'y')}};
    }

private:
    // Shared with exchange_then_open, which sets it.
    std::shared_ptr<std::atomic<bool>> gate_;
    std::size_t sent_ = 0;
};

// The answer's head, then the gate opens and the body is read to its end.
asio::awaitable<Answer> exchange_then_open(core::Request req, const core::ConnInfo& conn, const AppState& state,
                                           std::shared_ptr<std::atomic<bool>> gate) {
    auto r = co_await handle_request(std::move(req), conn, state);
    // Opened before the error check, so a stream still waiting is released on the failure path
    // too. handle_request must be able to return before the upload ends; if it read the body in
    // full first, neither side would move on.
    gate->store(true);
    Answer a;
    if (!r.ok()) {
        a.error = r.error().display();
        co_return a;
    }
    a.status = r->status;
    a.body = co_await proxy::test::read_all(r->body);
    co_return a;
}

// Holds everything one test needs to send requests through the pipeline. A test starts its
// backends, calls configure once their ports are known, and then uses get, post or call; these
// dereference `state`, which is null until configure has run.
class ProxyDispatchTest : public ::testing::Test {
protected:
    ProxyDispatchTest() {
        // This is the client address that `$remote_addr` expands to in the header template test.
        c.set_peer_addr("192.0.2.1");
        c.set_local_addr("127.0.0.1");
        c.local_port = 8080;
        // Matches the listen directive that configure writes.
        c.listener = "127.0.0.1:8080";
    }
    // Waits for the worker thread to finish before the members are destroyed.
    ~ProxyDispatchTest() override { pool->join(); }

    // The state of a site file whose server block holds `body`, with the proxy and gRPC roads.
    void configure(const std::string& upstreams, const std::string& body) {
        AppStateParts parts;
        parts.proxy_clients = clients;
        // Starts with every road unavailable; only the two set below are put in place.
        Dispatchers d = Dispatchers::unavailable();
        d.proxy = make_proxy_dispatcher(pool);
        d.grpc = make_grpc_dispatcher();
        parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
        parts.acme_challenge_root = acme.path();
        // The first argument is placed ahead of the server block as plain text, so it can hold
        // upstream blocks or, as one test does, a whole further server.
        state = test::state_from_text(upstreams + "server {\n listen 127.0.0.1:8080 http2;\n server_name example.com;\n" +
                                          body + "}\n",
                                      std::move(parts));
    }

    Answer call(core::Request req) { return rt.run(exchange(std::move(req), c, *state)); }
    Answer get(const std::string& target) { return call(test::request("GET", target, {{"host", "example.com"}})); }
    // Declares the body's length, unlike the tests that attach a stream and leave the length
    // unknown.
    Answer post(const std::string& target, std::string body) {
        core::Request r = test::request("POST", target,
                                        {{"host", "example.com"}, {"content-length", std::to_string(body.size())}});
        r.body = std::make_unique<core::MemoryBodyStream>(std::move(body));
        return call(std::move(r));
    }

    // Looks in the first site only and expects the route to have a pool, since the pointer is
    // dereferenced unchecked.
    const router::UpstreamPool& pool_of(std::size_t route) const {
        return *(*state->router->sites)[0].routes[route].backend.pool();
    }
    // The pool of the location with this path.
    const router::UpstreamPool& pool_for(std::string_view path) const {
        for (const router::Route& r : (*state->router->sites)[0].routes)
            if (r.matcher.path == path) return *r.backend.pool();
        // Fails loudly on a mistyped path instead of returning some other location's pool.
        throw std::runtime_error("no such location");
    }

    // The page the pipeline makes for a failure, with the request id the answer carries.
    static std::string page(std::uint16_t status, std::string_view message, const Answer& a) {
        // The page contains the request id, so the expected text is built with the id from the
        // answer's own header. That allows a comparison of the whole page, not just a part of it.
        const std::string* id = a.headers.get("x-request-id");
        core::Response r = pages::build_error_response(config::Pages{}, nullptr, status, message,
                                                       id ? std::optional<std::string_view>(*id) : std::nullopt);
        return *r.body.bytes();
    }

    // Declared first and so destroyed last: the client table below is made from it.
    proxy::test::Runtime rt;
    kirvo::test::TempDir dir;
    test::TempDir acme;
    std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(1);
    std::shared_ptr<proxy::ProxyClientTable> clients = proxy::test::make_table(rt);
    std::shared_ptr<AppState> state;
    core::ConnInfo c;
};

std::string upstream_block(const std::string& name, const std::vector<std::uint16_t>& ports) {
    std::string text = "upstream " + name + " {\n";
    for (std::uint16_t p : ports) text += " server 127.0.0.1:" + std::to_string(p) + ";\n";
    return text + "}\n";
}

// Counts exact matches of the message, so a longer message containing the same words is not
// included.
std::size_t count_events(const logging::EventCapture& cap, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : cap.events()) n += e.message == message ? 1 : 0;
    return n;
}

// Nine requests go to three servers, one of which has no listener. Each must still answer 200,
// because a failed try moves on to the next server.
TEST_F(ProxyDispatchTest, RoundRobinSkipsADeadBackendAfterItsFailures) {
    PyBackend a(dir, {"--name", "a"}, "a");
    PyBackend b(dir, {"--name", "b"}, "b");
    const std::uint16_t dead = proxy::test::free_port();
    configure(upstream_block("pool", {a.port(), dead, b.port()}), " location / { proxy_pass http://pool; }\n");
    logging::EventCapture cap;
    std::map<std::string, int> seen;
    for (int i = 0; i < 9; ++i) {
        Answer r = get("/name");
        ASSERT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.status, 200);
        ++seen[r.body];
    }
    // Only the two live names may appear as bodies.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_GE(seen["a"], 3);
    EXPECT_GE(seen["b"], 3);
    // Two failures took it out, with one event; it is skipped from then on.
    // Targets named through an upstream block carry the path "/".
    const router::Upstream* down = pool_of(0).backend_by_url("http://127.0.0.1:" + std::to_string(dead) + "/");
    ASSERT_NE(down, nullptr);
    EXPECT_FALSE(down->healthy.load());
    // The count stays at 2 over all nine requests, which shows that the dead server was not tried
    // again after it was taken out.
    EXPECT_EQ(down->failures.load(), 2u);
    EXPECT_EQ(count_events(cap, "backend marked unhealthy after upstream error"), 1u);
    EXPECT_TRUE(pool_of(0).backend_by_url(a.url() + "/")->healthy.load());
}

TEST_F(ProxyDispatchTest, FailurePagesAreExact) {
    PyBackend slow(dir, {}, "slow");
    const std::uint16_t dead = proxy::test::free_port();
    configure("", " location /dead/ { proxy_pass http://127.0.0.1:" + std::to_string(dead) +
                      "; }\n location /slow/ { proxy_pass " + slow.url() + "/" +
                      "; proxy_send_timeout 1; proxy_next_upstream off; }\n");
    // Capturing starts after the configuration is loaded, so only events from the requests are
    // counted.
    logging::EventCapture cap;
    Answer refused = get("/dead/x");
    ASSERT_FALSE(refused.error) << *refused.error;
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.body, page(502, "upstream request failed", refused));
    // Counted before the second request, which logs the same message for its timeout.
    EXPECT_EQ(count_events(cap, "upstream request failed"), 1u);

    Answer late = get("/slow/never");
    ASSERT_FALSE(late.error) << *late.error;
    EXPECT_EQ(late.status, 504);
    EXPECT_EQ(late.body, page(504, "upstream request timeout", late));
    // Both failures share one message, so the timeout is picked out by its error text, and only
    // that event's site field is examined.
    bool named = false;
    for (const auto& e : cap.events())
        if (e.message == "upstream request failed" && e.field("error") && e.field("error")->find("proxy send timeout") != std::string::npos)
            named = e.field("site") && *e.field("site") == "main";
    EXPECT_TRUE(named);
}

// A POST may have taken effect at a backend even when the try failed, so it goes to a second
// server only if the location lists non_idempotent. Without it the client gets 502 and the live
// backend hears nothing.
TEST_F(ProxyDispatchTest, PostIsReplayedOnlyWithNonIdempotent) {
    PyBackend live(dir, {}, "live");
    const std::uint16_t dead = proxy::test::free_port();
    const std::string pool = upstream_block("pool", {dead, live.port()});
    configure(pool, " location /once/ { proxy_pass http://pool; proxy_next_upstream error timeout; }\n"
                    " location /again/ { proxy_pass http://pool; proxy_next_upstream non_idempotent error; }\n");
    // The first ordering of each pool starts with the dead backend.
    Answer once = post("/once/upload", "hello");
    ASSERT_FALSE(once.error) << *once.error;
    EXPECT_EQ(once.status, 502);
    EXPECT_TRUE(live.requests().empty());

    Answer again = post("/again/upload", "hello");
    ASSERT_FALSE(again.error) << *again.error;
    EXPECT_EQ(again.status, 200);
    // The sum is that of the body's bytes: 104 + 101 + 108 + 108 + 111 = 532 for "hello". It shows
    // that the replayed body arrived whole.
    EXPECT_EQ(again.body, "len=5 sum=532");
    // The path arrives without "/again", as the target's path "/" takes the place of the location
    // prefix.
    EXPECT_EQ(live.requests(), std::vector<std::string>{"POST /upload"});
}

TEST_F(ProxyDispatchTest, RetryOnStatusAndFailureMarks) {
    PyBackend a(dir, {"--name", "a"}, "a");
    PyBackend b(dir, {"--name", "b"}, "b");
    configure(upstream_block("pool", {a.port(), b.port()}),
              " location / { proxy_pass http://pool; proxy_next_upstream http_503; }\n");
    // The first backend answers 503: the second is asked, and the 503 counts against the first.
    Answer r = get("/status?code=503");
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.status, 503);  // the last try's answer passes
    EXPECT_EQ(a.requests().size(), 1u);
    EXPECT_EQ(b.requests().size(), 1u);
    // One failure is below the two that take a server out, so the first backend stays in rotation
    // and can be healed by a later answer.
    EXPECT_EQ(pool_of(0).backend_by_url(a.url() + "/")->failures.load(), 1u);
    // A good answer heals.
    Answer ok = get("/name");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "b");  // the second ordering starts with the second backend
    Answer ok2 = get("/name");
    EXPECT_EQ(ok2.body, "a");
    // The first backend has just answered "a" with a 200, which puts its count back from 1 to 0.
    EXPECT_EQ(pool_of(0).backend_by_url(a.url() + "/")->failures.load(), 0u);
}

// An upload that breaks the client's limit ends in 413 and leaves the backend's failure count and
// health alone.
TEST_F(ProxyDispatchTest, StreamedUploadOverItsLimitIsNotTheBackendsFault) {
    PyBackend live(dir, {}, "live");
    // Without request buffering: a body of unknown length is otherwise read in full first.
    configure("", " location / { proxy_pass " + live.url() +
                      "; client_max_body_size 10; proxy_request_buffering off; }\n");
    logging::EventCapture cap;
    core::Request r = test::request("POST", "/upload", {{"host", "example.com"}}, core::HttpVersion::Http2);
    // Pieces of 4 bytes against a limit of 10: 4 and 8 pass, the third makes 12 and breaks the
    // limit in the middle of the stream. With no declared length, this cannot be known in advance.
    r.body = std::make_unique<proxy::test::PieceStream>(std::string(100, 'x'), 4);
    Answer a = call(std::move(r));
    ASSERT_FALSE(a.error) << *a.error;
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, page(413, "request body too large", a));
    // Looked up without a trailing slash, because this target is written directly in proxy_pass
    // and has no path, unlike one named through an upstream block.
    const router::Upstream* u = pool_of(0).backend_by_url(live.url());
    EXPECT_EQ(u->failures.load(), 0u);
    EXPECT_TRUE(u->healthy.load());
    EXPECT_EQ(count_events(cap, "upstream request failed"), 0u);
    // The backend saw the upload cut off, never completed.
    EXPECT_TRUE(live.wait_closed(1));
}

// Here the limit is passed too late for a 413. The first 4 bytes are within the limit of 10, the
// backend begins to answer, and only then does the gate let the next 8 through, for a total of 12.
TEST_F(ProxyDispatchTest, UploadPassingItsLimitAfterTheAnswerBeganIsAbortedBothWays) {
    PyBackend live(dir, {}, "live");
    configure("", " location / { proxy_pass " + live.url() +
                      "; client_max_body_size 10; proxy_request_buffering off; }\n");
    auto gate = std::make_shared<std::atomic<bool>>(false);
    core::Request r = test::request("POST", "/echo-chunks", {{"host", "example.com"}}, core::HttpVersion::Http2);
    r.body = std::make_unique<GatedStream>(gate);
    Answer a = rt.run(exchange_then_open(std::move(r), c, *state, gate));
    ASSERT_FALSE(a.error) << *a.error;
    // The status was already delivered when the limit broke, so it remains 200 and the failure can
    // only show in the body.
    EXPECT_EQ(a.status, 200);
    // The client's answer ends in an error, never as a clean end; the backend never saw the
    // upload end.
    EXPECT_NE(a.body.find("ERROR: "), std::string::npos) << a.body;
    // Waiting for the close comes first, so that the log is read after the backend has seen the
    // connection end.
    EXPECT_TRUE(live.wait_closed(1));
    EXPECT_EQ(kirvo::test::read_file(dir / "live.log").find("complete"), std::string::npos);
    const router::Upstream* u = pool_of(0).backend_by_url(live.url());
    EXPECT_EQ(u->failures.load(), 0u);
}

// A limit of 0 makes the backend saturated from the first request, with no need for parallel
// connections. On the proxy road this gives 502; the gRPC road answers 503 for the same condition.
TEST_F(ProxyDispatchTest, BackendAtItsConnectionLimit) {
    PyBackend live(dir, {}, "live");
    configure("", " location / { proxy_pass " + live.url() + "; upstream_connection_limit 0; }\n");
    logging::EventCapture cap;
    Answer a = get("/name");
    ASSERT_FALSE(a.error) << *a.error;
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, page(502, "upstream request failed", a));
    EXPECT_TRUE(cap.has(logging::Level::Warn, "alert: upstream saturated for site main"));
    EXPECT_TRUE(live.requests().empty());
    EXPECT_EQ(pool_of(0).backend_by_url(live.url())->failures.load(), 0u);  // not the backend's failure
}

// A gRPC call framed by hand: one message of `text`.
core::Request grpc_request(std::string target, std::string text, std::string te) {
    core::Request r = test::request("POST", std::move(target),
                                    {{"content-type", "application/grpc"}, {"te", te}}, core::HttpVersion::Http2);
    r.authority = "example.com";
    // A gRPC message starts with a flag byte and a four-byte big-endian length. Only the lowest
    // length byte is set here, so the text must be shorter than 256 bytes; "hi" gives 0 0 0 0 2.
    std::string frame(5, '\0');
    frame[4] = static_cast<char>(text.size());
    r.body = std::make_unique<core::MemoryBodyStream>(frame + text);
    return r;
}

TEST_F(ProxyDispatchTest, GrpcCallWithTrailers) {
    proxy::test::Peer server({"/usr/bin/python3", proxy::test::source_dir() + "/tests/e2e/grpc_peer.py", "server",
                              dir / "grpc.port"});
    // The peer picks its port and writes it to this file, so the configuration can be built only
    // after the file has appeared.
    const std::string port = proxy::test::wait_for_file(dir / "grpc.port");
    ASSERT_FALSE(port.empty());
    configure("", " location /test.Echo/ { grpc_pass grpc://127.0.0.1:" + port + "; }\n");
    // The backend is told the client takes trailers, whatever the client's own `te` said.
    Answer a = call(grpc_request("/test.Echo/Unary", "hi", "gzip"));
    ASSERT_FALSE(a.error) << *a.error;
    EXPECT_EQ(a.status, 200);
    // The explicit length 5 keeps the NUL bytes of the frame header. The last byte is 7, the
    // length of "echo:hi".
    EXPECT_EQ(a.body, std::string("\0\0\0\0\x07", 5) + "echo:hi");
    // gRPC reports the result of a call in its trailers, where 0 means OK; the HTTP status of 200
    // alone would not prove success.
    EXPECT_EQ(a.trailers.get_text("grpc-status").value_or("none"), "0");
    EXPECT_EQ(a.trailers.get_text("x-served-by").value_or("none"), "grpc-peer");
    EXPECT_TRUE(pool_of(0).backend_by_url("grpc://127.0.0.1:" + port)->healthy.load());
}

// Both locations name the same dead address but have pools of their own, so the failures gathered
// under /a/ do not show in the count for /b/.
TEST_F(ProxyDispatchTest, GrpcFailuresAndSaturation) {
    const std::string dead = "grpc://127.0.0.1:" + std::to_string(proxy::test::free_port());
    configure("", " location /a/ { grpc_pass " + dead + "; }\n location /b/ { grpc_pass " + dead +
                      "; upstream_connection_limit 0; }\n");
    logging::EventCapture cap;
    for (int i = 0; i < 2; ++i) {
        Answer a = call(grpc_request("/a/Call", "x", "trailers"));
        ASSERT_FALSE(a.error) << *a.error;
        EXPECT_EQ(a.status, 502);
        EXPECT_EQ(a.body, page(502, "upstream request failed", a));
    }
    // Each of the two calls logs a failed request, but the change to unhealthy is logged once,
    // when the second failure takes the backend out.
    EXPECT_EQ(count_events(cap, "backend marked unhealthy after gRPC upstream error"), 1u);
    EXPECT_EQ(count_events(cap, "upstream request failed"), 2u);
    EXPECT_FALSE(pool_for("/a/").backend_by_url(dead)->healthy.load());

    Answer busy = call(grpc_request("/b/Call", "x", "trailers"));
    ASSERT_FALSE(busy.error) << *busy.error;
    // Saturation is found before a connection is tried, so the answer differs from the 502 of a
    // refused connection and no failure is counted.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, page(503, "upstream saturated", busy));
    EXPECT_TRUE(cap.has(logging::Level::Warn,
                        "alert: upstream " + dead + " over connection limit 0 for site main"));
    EXPECT_EQ(pool_for("/b/").backend_by_url(dead)->failures.load(), 0u);
}

TEST_F(ProxyDispatchTest, HeaderTemplatesSeeTheRequestVariables) {
    PyBackend live(dir, {}, "live");
    configure("", " location /set/ { proxy_pass " + live.url() +
                      "/; proxy_set_header X-Client \"$remote_addr via $upstream_addr\"; }\n"
                      " location /plain/ { proxy_pass " + live.url() + "/; }\n");
    Answer set = get("/set/head");
    ASSERT_FALSE(set.error) << *set.error;
    // The backend returns the request head it received. Lowercasing it makes the search
    // independent of how field names are spelled.
    const std::string head = kirvo::test::lowercase(set.body);
    // `$upstream_addr` expands to the chosen backend's URL, so the template is filled in after a
    // backend has been picked.
    EXPECT_NE(head.find("x-client: 192.0.2.1 via " + live.url() + "\r\n"), std::string::npos) << set.body;
    EXPECT_NE(head.find("x-forwarded-host: example.com\r\n"), std::string::npos) << set.body;
    Answer plain = get("/plain/head");
    const std::string plain_head = kirvo::test::lowercase(plain.body);
    // The template belongs to its own location and must not show up in requests of another one.
    EXPECT_EQ(plain_head.find("x-client"), std::string::npos);
    EXPECT_NE(plain_head.find("x-forwarded-host: example.com\r\n"), std::string::npos) << plain.body;
}

TEST_F(ProxyDispatchTest, UnaskedProtocolSwitchIsABadGatewayAndMarksNothing) {
    PyBackend live(dir, {}, "live");
    configure("", " location / { proxy_pass " + live.url() + "; }\n");
    const router::Upstream* u = pool_of(0).backend_by_url(live.url());
    ASSERT_NE(u, nullptr);
    // Starting from 1 makes both mistakes visible: healing would bring the count to 0, and
    // counting a failure would bring it to 2, the number that takes a backend out.
    u->failures.store(1);  // neither healed nor counted by what follows
    logging::EventCapture cap;
    for (core::HttpVersion v : {core::HttpVersion::Http11, core::HttpVersion::Http2}) {
        Answer a = call(test::request("GET", "/switch", {{"host", "example.com"}}, v));
        ASSERT_FALSE(a.error) << *a.error;
        EXPECT_EQ(a.status, 502);
        EXPECT_EQ(a.body, page(502, "upstream request failed", a));
    }
    EXPECT_EQ(u->failures.load(), 1u);
    EXPECT_TRUE(u->healthy.load());
    EXPECT_EQ(count_events(cap, "upstream request failed"), 2u);
    // Two loop rounds, one request each.
    EXPECT_EQ(live.requests().size(), 2u);  // never retried
}

// The host that picks the site must also be the host the backend is told. If the two could differ,
// a request could be routed under one site's rules while the backend serves another.
TEST_F(ProxyDispatchTest, OneHostForRoutingAndTheBackend) {
    PyBackend live(dir, {}, "live");
    // The second site is passed in through the upstreams argument, which places it ahead of the
    // example.com block.
    configure("server {\n listen 127.0.0.1:8080;\n server_name evil.test;\n location / { return 200 evil; }\n}\n",
              " location / { proxy_pass " + live.url() + "; }\n");
    // An absolute-form target names the host, whatever the Host field says: the request is
    // routed by it, and a backend asked for it is asked for it.
    core::Request to_evil = test::request("GET", "http://evil.test/head", {{"host", "example.com"}});
    to_evil.authority = "evil.test";
    Answer evil = call(std::move(to_evil));
    ASSERT_FALSE(evil.error) << *evil.error;
    // (The evil.test site's own answer: a return rule's text.)
    EXPECT_EQ(evil.headers.get_text("location").value_or(evil.body), "evil");
    EXPECT_TRUE(live.requests().empty());
    core::Request absolute = test::request("GET", "http://example.com:8080/head", {{"host", "evil.test"}});
    absolute.authority = "example.com:8080";
    Answer proxied = call(std::move(absolute));
    ASSERT_FALSE(proxied.error) << *proxied.error;
    std::string head = kirvo::test::lowercase(proxied.body);
    // The port stays in the forwarded host, although the site is matched by its name alone.
    EXPECT_NE(head.find("\r\nhost: example.com:8080\r\n"), std::string::npos) << proxied.body;
    EXPECT_NE(head.find("\r\nx-forwarded-host: example.com:8080\r\n"), std::string::npos) << proxied.body;
    // The conflicting Host field must leave no trace anywhere in the forwarded head.
    EXPECT_EQ(head.find("evil"), std::string::npos) << proxied.body;

    // HTTP/2: `:authority` is the host, port and all; a `host` naming another one is refused.
    core::Request h2 = test::request("GET", "/head", {}, core::HttpVersion::Http2);
    h2.authority = "example.com:18443";
    Answer with_port = call(std::move(h2));
    ASSERT_FALSE(with_port.error) << *with_port.error;
    head = kirvo::test::lowercase(with_port.body);
    EXPECT_NE(head.find("\r\nhost: example.com:18443\r\n"), std::string::npos) << with_port.body;
    EXPECT_NE(head.find("\r\nx-forwarded-host: example.com:18443\r\n"), std::string::npos) << with_port.body;
    core::Request mixed = test::request("GET", "/head", {{"host", "example.com"}}, core::HttpVersion::Http2);
    mixed.authority = "evil.test";
    Answer refused = call(std::move(mixed));
    ASSERT_FALSE(refused.error) << *refused.error;
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.body.find("host does not match the authority"), std::string::npos) << refused.body;

    // HTTP/1.1 needs one valid Host; HTTP/1.0 may go without.
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        core::HttpVersion version;
        std::string refusal;  // empty: served
    };
    const std::vector<Case> cases = {
        {{}, core::HttpVersion::Http11, "missing host header"},
        {{{"host", "a b"}}, core::HttpVersion::Http11, "invalid host"},
        {{{"host", "caf\xc3\xa9.example"}}, core::HttpVersion::Http11, "invalid host"},
        {{{"host", "example.com"}, {"host", "example.com"}}, core::HttpVersion::Http11, "multiple host headers"},
        {{}, core::HttpVersion::Http10, ""},
    };
    // Taken here because the earlier requests have already reached the backend; only the growth
    // from this point matters.
    const std::size_t before = live.requests().size();
    // This `c` hides the fixture's connection info inside the loop, but call() still uses the
    // member.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        core::Request r = test::request("GET", "/name", {}, c.version);
        // Appending keeps both entries of a repeated host, which setting the field would reduce to
        // one.
        for (const auto& [n, v] : c.fields) r.headers.append(n, v);
        Answer a = call(std::move(r));
        ASSERT_FALSE(a.error) << *a.error;
        if (c.refusal.empty()) {
            // Only the absence of a refusal is checked, since a request without a host may be
            // served by either of the two sites.
            EXPECT_NE(a.status, 400);
        } else {
            EXPECT_EQ(a.status, 400);
            EXPECT_EQ(a.body, page(400, c.refusal, a));
        }
    }
    // At most the HTTP/1.0 case may reach the backend; the refused ones must be stopped before it.
    EXPECT_LE(live.requests().size(), before + 1);
}

// With buffering on, the whole body is collected first, so the backend receives a content length.
// With it off, the body is passed on as it comes and has to be chunked.
TEST_F(ProxyDispatchTest, BodiesOfUnknownLengthGoOutWithTheirLengthWhenBuffering) {
    PyBackend live(dir, {}, "live");
    configure("", " location / { proxy_pass " + live.url() + "; client_body_temp_path " + (dir / "bodies") +
                      "; client_body_buffer_size 4k; }\n"
                      " location /stream/ { proxy_pass " + live.url() + "/; proxy_request_buffering off; }\n");
    struct Case {
        std::string target;
        core::HttpVersion version;
        std::size_t size;
        std::string framing;
    };
    // The sizes lie on both sides of the 4k memory buffer: 2000 bytes fit, while 1u << 20 is
    // 1048576 bytes and does not.
    const std::vector<Case> cases = {
        {"/framing", core::HttpVersion::Http11, 2000, "length"},
        {"/framing", core::HttpVersion::Http11, 1u << 20, "length"},  // past the memory buffer: a file
        {"/framing", core::HttpVersion::Http2, 300000, "length"},
        // Only buffering off streams (an HTTP/1.1 chunked body under a size limit is read first
        // whatever the setting).
        {"/stream/framing", core::HttpVersion::Http2, 1u << 20, "chunked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + std::to_string(c.size));
        const std::string data = proxy::test::pattern_bytes(c.size);
        core::Request r = test::request("POST", c.target, {{"host", "example.com"}}, c.version);
        // HTTP/2 has its own framing and does not allow this field, so it is added for HTTP/1.1
        // alone.
        if (c.version == core::HttpVersion::Http11) r.headers.append("transfer-encoding", "chunked");
        // Pieces of 1000 bytes, so even the smallest body arrives in two parts.
        r.body = std::make_unique<proxy::test::PieceStream>(data, 1000);
        Answer a = call(std::move(r));
        ASSERT_FALSE(a.error) << *a.error;
        EXPECT_EQ(a.status, 200);
        // The digest shows that the bytes survived buffering or streaming in order, which the
        // length alone would not.
        EXPECT_EQ(a.body, "framing=" + c.framing + " len=" + std::to_string(c.size) + " sha256=" +
                              proxy::test::sha256_hex(data));
    }
}

// By default a location tunnels websocket only. With proxy_websocket on, another protocol such as
// "foo" passes as well, but h2c stays excluded in both.
TEST_F(ProxyDispatchTest, OnlyTheUpgradesALocationTunnelsReachTheBackend) {
    PyBackend live(dir, {}, "live");
    configure("", " location /auto/ { proxy_pass " + live.url() + "/; }\n"
                  " location /on/ { proxy_pass " + live.url() + "/; proxy_websocket on; }\n");
    struct Case {
        std::string target;
        std::string upgrade;
        std::uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/auto/upgradable", "websocket", 101, ""},
        // An h2c tunnel would carry requests past every location rule: the backend sees a
        // plain request.
        {"/auto/upgradable", "h2c", 200, "plain upgrade=none"},
        {"/auto/upgradable", "foo", 200, "plain upgrade=none"},
        {"/on/upgradable", "foo", 101, ""},
        {"/on/upgradable", "h2c", 200, "plain upgrade=none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.upgrade);
        Answer a = call(test::request("GET", c.target,
                                      {{"host", "example.com"}, {"connection", "Upgrade, HTTP2-Settings"},
                                       {"upgrade", c.upgrade}, {"http2-settings", "AAMAAABkAAQAAP__"}}));
        ASSERT_FALSE(a.error) << *a.error;
        EXPECT_EQ(a.status, c.status);
        // After a 101 the body is the tunnel itself, so there is text to compare only for plain
        // answers.
        if (c.status == 200) {
            EXPECT_EQ(a.body, c.body);
        }
    }
}

TEST_F(ProxyDispatchTest, PrefixRemovalAndBackendPath) {
    PyBackend live(dir, {}, "live");
    configure("", " location /api/ { proxy_pass " + live.url() + "/v1/; strip_prefix on; }\n");
    Answer r = get("/api/users?id=3");
    ASSERT_FALSE(r.error) << *r.error;
    // The location prefix is removed and the rest is joined to the target's path: "/api/users"
    // becomes "/v1/users", and the query is kept.
    EXPECT_EQ(live.requests(), std::vector<std::string>{"GET /v1/users?id=3"});
}

}  // namespace
}  // namespace kirvo::pipeline
