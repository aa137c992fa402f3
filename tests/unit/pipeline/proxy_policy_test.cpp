/*
 * Checks the decisions taken when a request is proxied: how often and on what grounds it is tried,
 * by when, over which HTTP version, with a streamed or buffered body, and under which URI. Most
 * tests run a table of inputs against one function and compare plain values, so no connection is
 * opened. The URI tests also need routes, which they get from the router's own builder, so that
 * the fields derived from a location match what the rewriting code expects. The tests share no
 * state and may run in any order.
 */
#include "pipeline/proxy_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/build.hpp"

namespace kirvo::pipeline {
namespace {

using namespace std::chrono_literals;

// Goes through router::build_route, so the route carries the same derived fields as a configured
// one. If building fails, the check is recorded and an empty route comes back; the calling test
// then goes on with it. With trailing_slash the flag is set after building, while the route's own
// target stays as given.
router::Route proxy_route(std::string path, std::optional<std::string> modifier, bool strip, std::string target,
                          bool trailing_slash = false) {
    config::RouteConfig loc;
    loc.path = std::move(path);
    loc.modifier = std::move(modifier);
    loc.strip_prefix = strip;
    loc.proxy_pass = std::vector<std::string>{std::move(target)};
    config::SiteConfig site;
    auto r = router::build_route(loc, site, {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    router::Route route = r.ok() ? std::move(r).value() : router::Route{};
    // As a location with another target ending in "/" would have it.
    if (trailing_slash) route.proxy_pass_trailing_slash = true;
    return route;
}

TEST(ProxyPolicy, RetryFlagsAndTries) {
    // An empty list means the defaults, error and timeout. An "off" wins over the "error" beside
    // it and leaves nothing, and flags come back in lower case.
    EXPECT_EQ(effective_retry_flags({}), (router::RetryFlags{"error", "timeout"}));
    EXPECT_TRUE(effective_retry_flags({"off", "error"}).empty());
    EXPECT_EQ(effective_retry_flags({"Error", "HTTP_502"}), (router::RetryFlags{"error", "http_502"}));

    const router::RetryFlags plain{"error", "timeout"};
    // The non_idempotent flag is what lets methods such as POST be tried more than once.
    const router::RetryFlags any{"error", "non_idempotent"};
    struct Case {
        const router::RetryFlags* flags;
        std::optional<std::uint32_t> configured;
        std::string method;
        bool upgrade;
        std::size_t candidates;
        std::uint32_t tries;
    };
    // With no configured count, or with 0, a GET gets one try per candidate: 3 candidates give 3
    // tries. A configured count is not capped by the candidates, so 5 stays 5 with 2 of them.
    // Methods match by exact case, so "get" is treated like an unknown method and gets one try. An
    // upgrade gets one try even with non_idempotent and a count of 4.
    const Case cases[] = {
        {&plain, std::nullopt, "GET", false, 3, 3},  {&plain, std::nullopt, "HEAD", false, 2, 2},
        {&plain, std::nullopt, "OPTIONS", false, 2, 2}, {&plain, 5, "GET", false, 2, 5},
        {&plain, 0, "GET", false, 2, 2},             {&plain, std::nullopt, "POST", false, 3, 1},
        {&plain, std::nullopt, "get", false, 3, 1},  {&plain, std::nullopt, "PURGE", false, 3, 1},
        {&any, std::nullopt, "POST", false, 3, 3},   {&any, 2, "DELETE", false, 3, 2},
        {&plain, std::nullopt, "GET", true, 3, 1},   {&any, 4, "GET", true, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(proxy_tries(*c.flags, c.configured, c.method, c.upgrade, c.candidates), c.tries);
    }
}

TEST(ProxyPolicy, WhichRequestsMayGoOutTwice) {
    const router::RetryFlags none;
    const router::RetryFlags plain{"error", "timeout"};
    const router::RetryFlags any{"non_idempotent"};
    struct Case {
        const router::RetryFlags* flags;
        const char* method;
        bool twice;
    };
    // The answer depends on the method and on non_idempotent, not on whether retries are on: GET
    // may go out twice even with an empty flag list, while DELETE may not.
    const Case cases[] = {
        {&plain, "GET", true},   {&plain, "HEAD", true},   {&plain, "OPTIONS", true}, {&none, "GET", true},
        {&plain, "POST", false}, {&plain, "PATCH", false}, {&plain, "get", false},    {&none, "DELETE", false},
        {&any, "POST", true},    {&any, "PURGE", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(may_send_twice(*c.flags, c.method), c.twice);
    }
}

TEST(ProxyPolicy, RetryConditions) {
    // The list includes http_501, yet 501 must still be refused below: naming a status in a flag
    // is not enough to make it retryable.
    const router::RetryFlags http{"http_403", "http_404", "http_500", "http_502", "http_503", "http_504", "http_501"};
    for (std::uint16_t s : {403, 404, 500, 502, 503, 504}) EXPECT_TRUE(retry_on_status(http, s)) << s;
    for (std::uint16_t s : {200, 301, 400, 401, 501, 505}) EXPECT_FALSE(retry_on_status(http, s)) << s;
    EXPECT_FALSE(retry_on_status({"http_502"}, 503));

    // Timeouts arrive as different kinds of error, here a config error and an I/O error, and both
    // must match the "timeout" flag. The config one does not match "error", and a refused
    // connection does the reverse, so a list with one of the flags covers half of these failures.
    const auto timeout = core::KirvoError::config("proxy connect timeout");
    const auto timed_out_io = core::KirvoError::io(core::IoError::timed_out("Connection TimeOut"));
    const auto refused = core::KirvoError::http_engine("http1", "connection refused");
    EXPECT_TRUE(retry_on_error({"timeout"}, timeout));
    EXPECT_FALSE(retry_on_error({"error"}, timeout));
    EXPECT_TRUE(retry_on_error({"timeout"}, timed_out_io));
    EXPECT_TRUE(retry_on_error({"error"}, refused));
    EXPECT_FALSE(retry_on_error({"timeout"}, refused));
    // A flag for an HTTP status does not cover a connection that gave no response.
    EXPECT_FALSE(retry_on_error({"http_502"}, refused));
}

TEST(ProxyPolicy, DeadlineVersionAndBody) {
    // One reading of the clock is passed to each call, so the results can be compared exactly.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(retry_deadline(std::nullopt, now), std::nullopt);
    // Zero does not mean unlimited: the deadline is the present moment. No limit is expressed by
    // leaving the value out.
    EXPECT_EQ(retry_deadline(0, now), now);
    EXPECT_EQ(retry_deadline(7, now), now + 7s);
    EXPECT_EQ(retry_deadline(UINT64_MAX, now), std::nullopt);  // beyond the clock: no deadline

    // The same configured Http2 gives HTTP/1.1 or HTTP/2 depending on the second argument. The
    // setting Other ends up as HTTP/1.0.
    EXPECT_EQ(upstream_version(config::ProxyHttpVersion::Http2, true), core::HttpVersion::Http11);
    EXPECT_EQ(upstream_version(config::ProxyHttpVersion::Http2, false), core::HttpVersion::Http2);
    EXPECT_EQ(upstream_version(config::ProxyHttpVersion::Http11, false), core::HttpVersion::Http11);
    EXPECT_EQ(upstream_version(config::ProxyHttpVersion::Other, false), core::HttpVersion::Http10);

    // A length counts when it parses to more than zero, and a leading plus is accepted. An
    // unreadable length alone means no body, but transfer-encoding announces one whatever the
    // length says.
    EXPECT_TRUE(request_has_body(core::HeaderMap{{"content-length", "+12"}}));
    EXPECT_FALSE(request_has_body(core::HeaderMap{{"content-length", "0"}}));
    EXPECT_FALSE(request_has_body(core::HeaderMap{{"content-length", "x"}}));
    EXPECT_TRUE(request_has_body(core::HeaderMap{{"content-length", "x"}, {"transfer-encoding", "chunked"}}));
    EXPECT_FALSE(request_has_body(core::HeaderMap{}));
}

TEST(ProxyPolicy, WhichUpgradesAreTunnelled) {
    using M = config::WebsocketMode;
    struct Case {
        M mode;
        const char* upgrade;
        bool tunnelled;
    };
    // Auto takes a lone websocket token, ignoring case, outer spaces and a version such as "/13";
    // a second protocol in the list spoils it. On accepts other protocols too, but h2c anywhere in
    // the list refuses the tunnel, and " , " holds no protocol at all.
    const Case cases[] = {
        {M::Auto, "websocket", true},
        {M::Auto, "WebSocket", true},
        {M::Auto, " websocket/13 ", true},
        {M::Auto, "h2c", false},
        {M::Auto, "websocket, h2c", false},
        {M::Auto, "foo", false},
        {M::Auto, "", false},
        {M::On, "websocket", true},
        {M::On, "foo/2", true},
        {M::On, "H2C", false},
        {M::On, "foo, h2c/1", false},
        {M::On, " , ", false},
        {M::Off, "websocket", false},
    };
    // The mode is printed as a number because a scoped enum has no stream output of its own.
    for (const Case& c : cases)
        EXPECT_EQ(tunnels_upgrade(c.mode, c.upgrade), c.tunnelled) << static_cast<int>(c.mode) << " " << c.upgrade;
}

TEST(ProxyPolicy, BodyPlan) {
    struct Case {
        std::string name;
        BodyPlanInputs in;
        BodyMode mode;
        std::uint32_t tries;
    };
    // Starts from a body of undeclared length and a buffer of 100 bytes, so each case states just
    // the fields that make it differ.
    auto with = [](auto change) {
        BodyPlanInputs in;
        in.has_body = true;
        in.buffer_size = 100;
        change(in);
        return in;
    };
    // With one try, a declared length streams if it fits the buffer: 100 does, 101 does not. A
    // second try needs a buffered body, since a stream cannot be read again. Turning buffering off
    // therefore cuts 3 tries to 1, unless 100-continue forces a buffer, and then all 3 remain.
    const std::vector<Case> cases = {
        {"no body", with([](BodyPlanInputs& i) { i.has_body = false; i.tries = 3; }), BodyMode::None, 3},
        {"one try, small", with([](BodyPlanInputs& i) { i.content_length = 100; }), BodyMode::Stream, 1},
        // A chunked body, or one of HTTP/2 without a length, goes out with its length.
        {"one try, unknown length", with([](BodyPlanInputs&) {}), BodyMode::Buffer, 1},
        {"one try, large", with([](BodyPlanInputs& i) { i.content_length = 101; }), BodyMode::Buffer, 1},
        {"replay possible", with([](BodyPlanInputs& i) { i.tries = 2; }), BodyMode::Buffer, 2},
        {"100-continue", with([](BodyPlanInputs& i) { i.expect_continue = true; }), BodyMode::Buffer, 1},
        {"chunked under a limit", with([](BodyPlanInputs& i) { i.chunked_with_limit = true; }), BodyMode::Buffer, 1},
        {"file only", with([](BodyPlanInputs& i) { i.in_file_only = true; }), BodyMode::Buffer, 1},
        {"buffering off streams with one try",
         with([](BodyPlanInputs& i) { i.request_buffering = false; i.tries = 3; i.content_length = 5000; }),
         BodyMode::Stream, 1},
        {"buffering off, 100-continue",
         with([](BodyPlanInputs& i) { i.request_buffering = false; i.tries = 3; i.expect_continue = true; }),
         BodyMode::Buffer, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BodyPlan p = proxy_body_plan(c.in);
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.tries, c.tries);
    }
}

TEST(ProxyPolicy, StrippedAndRewrittenUris) {
    // The routes differ in one trait at a time: whether the prefix is stripped, and whether the
    // location and the target end in "/" or the target has a path at all.
    const router::Route api_strip = proxy_route("/api/", std::nullopt, true, "http://b:81/v1/");
    const router::Route api_strip_bare = proxy_route("/api/", std::nullopt, true, "http://b:81");
    const router::Route api_plain = proxy_route("/api/", std::nullopt, false, "http://b:81");
    const router::Route api_slash = proxy_route("/api/", std::nullopt, false, "http://b:81", true);
    const router::Route regex = proxy_route("\\.php$", "~", false, "http://b:81/x");
    const router::Route longpoll = proxy_route("/lp90/", std::nullopt, false, "http://b:81/longpoll/");
    const router::Route bare_prefix = proxy_route("/api", std::nullopt, false, "http://b:81/v1/");
    const router::Route bare_backend = proxy_route("/api/", std::nullopt, false, "http://b:81/v1");

    // The location prefix goes first; the backend path joins what is left.
    auto stripped = strip_request_uri(api_strip, "/api/users?id=3");
    ASSERT_TRUE(stripped.ok());
    // Two layers: the result tells of failure, the optional inside it whether anything was
    // stripped. It is empty for a location that does not strip and for a path outside the prefix.
    ASSERT_TRUE(stripped->has_value());
    EXPECT_EQ(**stripped, "/users?id=3");
    EXPECT_FALSE(strip_request_uri(api_plain, "/api/users")->has_value());
    EXPECT_FALSE(strip_request_uri(api_strip, "/other")->has_value());

    struct Case {
        const router::Route* route;
        std::string uri;
        std::string backend;
        std::string expected;
    };
    const Case cases[] = {
        {&api_strip, "/users?id=3", "http://b:81/v1/", "/v1/users?id=3"},
        {&api_strip, "/api/api/x", "http://b:81/v1/", "/v1/api/x"},
        {&api_strip_bare, "/users?id=3", "http://b:81", "/users?id=3"},
        {&api_strip_bare, "/api/x", "http://b:81", "/x"},  // a second removal
        {&api_plain, "/api/users", "http://b:81", "/api/users"},
        {&api_plain, "/api/users", "http://b:81/", "/users"},
        {&api_slash, "/api/users?q", "http://b:81", "/users?q"},
        {&api_slash, "/api/", "http://b:81", "/"},
        {&regex, "/a/b.php?x=1", "http://b:81/x", "/x?x=1"},
        {&regex, "/c.php", "http://b:81/x", "/x"},
        // The backend path takes the place of the prefix; a trailing "/" of either stays.
        {&longpoll, "/lp90/?s=70", "http://b:81/longpoll/", "/longpoll/?s=70"},
        {&longpoll, "/lp90/", "http://b:81/longpoll/", "/longpoll/"},
        {&longpoll, "/lp90/x/", "http://b:81/longpoll/", "/longpoll/x/"},
        {&longpoll, "/lp90/x", "http://b:81/longpoll/", "/longpoll/x"},
        {&bare_prefix, "/api", "http://b:81/v1/", "/v1/"},
        {&bare_prefix, "/api/", "http://b:81/v1/", "/v1/"},
        {&bare_prefix, "/api/x", "http://b:81/v1/", "/v1/x"},
        {&bare_backend, "/api/", "http://b:81/v1", "/v1"},
        {&bare_backend, "/api/x/", "http://b:81/v1", "/v1/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri + " -> " + c.backend);
        auto target = proxy_target_uri(*c.route, c.uri, c.backend);
        ASSERT_TRUE(target.ok()) << target.error().display();
        EXPECT_EQ(*target, c.expected);
    }
    // The location was chosen on the normalised path: a prefix the client spelled otherwise
    // comes off that path, encoded again; a spelling that starts with the prefix is kept past it,
    // and a location that takes nothing off forwards the client's spelling.
    const struct {
        const router::Route* route;
        std::string uri;
        std::string normalised;
        std::string backend;
        std::string expected;
    } respelled[] = {
        {&bare_backend, "/api%2Fusers?id=3", "/api/users", "http://b:81/v1", "/v1/users?id=3"},
        {&longpoll, "/%6Cp90/x?s=1", "/lp90/x", "http://b:81/longpoll/", "/longpoll/x?s=1"},
        {&api_plain, "/api%2Fusers", "/api/users", "http://b:81/", "/users"},
        {&api_slash, "/x/../api/a%20b", "/api/a b", "http://b:81", "/a%20b"},
        {&bare_backend, "/api/a%2Fb", "/api/a/b", "http://b:81/v1", "/v1/a%2Fb"},
        {&api_plain, "/api%2Fusers", "/api/users", "http://b:81", "/api%2Fusers"},
        {&regex, "/a%2Fb.php", "/a/b.php", "http://b:81/x", "/x"},
    };
    for (const auto& c : respelled) {
        SCOPED_TRACE(c.uri + " -> " + c.backend);
        // For "/x/../api/a%20b" the raw text does not start with "/api/", so the prefix comes off
        // "/api/a b" and the rest is encoded as "/a%20b". "/api/a%2Fb" does start with it, so its
        // "%2F" survives.
        auto target = proxy_target_uri(*c.route, c.uri, c.backend, c.normalised);
        ASSERT_TRUE(target.ok()) << target.error().display();
        EXPECT_EQ(*target, c.expected);
    }
    // "%61" is an encoded "a", so the prefix is found in the normalised path alone; the query
    // still comes from the raw URI.
    auto respelled_strip = strip_request_uri(api_strip, "/%61pi/users?id=3", "/api/users");
    ASSERT_TRUE(respelled_strip.ok());
    ASSERT_TRUE(respelled_strip->has_value());
    EXPECT_EQ(**respelled_strip, "/users?id=3");

    // The "#" makes the rewritten URI invalid, which must come back as an error and not as a
    // target.
    auto bad = proxy_target_uri(api_strip, "/api/a?b#c", "http://b:81/v1/");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().text().starts_with("invalid rewritten request uri: ")) << bad.error().text();
}

}  // namespace
}  // namespace kirvo::pipeline
