// The decisions of the forwarding road: request rewriting, backend URL splitting, redirect
// rewriting, time limits, upgrade detection, upstream TLS versions and idle limits.

#include <gtest/gtest.h>

#include "core/message.hpp"
#include "proxy/forward_rules.hpp"
#include "proxy/proxy_client.hpp"
#include "proxy/upstream_tls.hpp"

namespace kirvo::router {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using V = core::HttpVersion;

// Flattens a header map into a list of pairs in iteration order, so one comparison checks names,
// values, order and repeated fields together.
Headers entries(const core::HeaderMap& h) {
    Headers out;
    for (const auto& [n, v] : h) out.emplace_back(n, v);
    return out;
}

// One row of the DecorateRequest table. Rows use designated initializers, which must follow
// declaration order, so a new field has to be placed where the rows that set it can name it in
// sequence. A row states only what differs from these defaults.
struct DecorateCase {
    std::string name{};
    std::string base = "http://b:81";
    std::string target = "/x";
    std::optional<std::string> authority{};
    Headers in{};
    // When empty, an incoming x-forwarded-for passes through unchanged and none is added.
    std::optional<std::string> client_ip{};
    // Decides what happens to an incoming x-forwarded-for chain: kept and extended with client_ip
    // when true, replaced by client_ip alone when false.
    bool trusted = false;
    // Selects the x-forwarded-proto value: "https" when true, "http" otherwise.
    bool tls = false;
    // The version spoken towards the back end. It decides whether te may survive and whether
    // connection fields are allowed at all.
    V version = V::Http11;
    // Configured header entries, applied in order after the forwarding headers are made, so they
    // can override or remove those too.
    std::vector<config::ProxyHeaderConfig> set{};
    // Values for the $names in the entries; http_host, then host, is also looked up here for
    // x-forwarded-host before the request's own host header.
    VarMap vars{};
    std::string want_target{};
    // The complete header list in its exact order, with names in lower case as the rewrite leaves
    // them.
    Headers want{};
};

// Builds the request before rewriting. Fields are appended rather than set, so repeated names such
// as three cookie lines or two x-forwarded-for lines reach the rewrite as separate fields. The
// version is not copied from the row: the table's version check relies on decorate_request putting
// it there.
core::Request make(const DecorateCase& c) {
    core::Request r;
    r.method = "GET";
    r.target = c.target;
    r.authority = c.authority;
    for (const auto& [n, v] : c.in) r.headers.append(n, v);
    return r;
}

// Runs each row through decorate_request, which rewrites the request in place, and compares
// target, version and the whole header list.
TEST(DecorateRequest, Table) {
    const Headers host = {{"host", "front.test"}};
    std::vector<DecorateCase> cases = {
        {.name = "target joins base and path with query",
         .base = "http://b/",
         .target = "/x?y=1",
         .in = host,
         .want_target = "http://b/x?y=1",
         .want = {{"host", "front.test"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "front.test"}}},
        {.name = "root path keeps one slash",
         .base = "http://b",
         .target = "/",
         .in = host,
         .want_target = "http://b/",
         .want = {{"host", "front.test"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "front.test"}}},
        {.name = "only slashes give the bare base",
         .base = "http://b/api/",
         .target = "//",
         .in = host,
         .want_target = "http://b/api",
         .want = {{"host", "front.test"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "front.test"}}},
        {.name = "HTTP/2 authority becomes host with its port",
         .base = "http://b",
         .target = "/p",
         .authority = "user@example:444",
         .in = {},
         .tls = true,
         .version = V::Http11,
         .want_target = "http://b/p",
         .want = {{"host", "example:444"}, {"x-forwarded-proto", "https"}, {"x-forwarded-host", "example:444"}}},
        {.name = "IPv6 authority keeps its brackets and port",
         .target = "/p",
         .authority = "[::1]:8443",
         .want_target = "http://b:81/p",
         .want = {{"host", "[::1]:8443"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "[::1]:8443"}}},
        {.name = "an authority without port stays without",
         .target = "/p",
         .authority = "example",
         .want_target = "http://b:81/p",
         .want = {{"host", "example"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "example"}}},
        {.name = "trusted peer: last hop equal to the client is not repeated",
         .in = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2"}},
         .client_ip = "2.2.2.2",
         .trusted = true,
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2"}, {"x-forwarded-proto", "http"},
                  {"x-forwarded-host", "h"}}},
        {.name = "trusted peer: the client is appended",
         .in = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2"}},
         .client_ip = "3.3.3.3",
         .trusted = true,
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2, 3.3.3.3"}, {"x-forwarded-proto", "http"},
                  {"x-forwarded-host", "h"}}},
        {.name = "untrusted peer: the client alone",
         .in = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2"}, {"x-forwarded-for", "9.9.9.9"}},
         .client_ip = "3.3.3.3",
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-for", "3.3.3.3"}, {"x-forwarded-proto", "http"},
                  {"x-forwarded-host", "h"}}},
        {.name = "no client address leaves the header alone",
         .in = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1"}, {"x-forwarded-proto", "http"},
                  {"x-forwarded-host", "h"}}},
        {.name = "a header byte above 0x7E counts as absent",
         .in = {{"host", "h"}, {"x-forwarded-for", "1.1.1.1\xC3\xA9"}},
         .client_ip = "3.3.3.3",
         .trusted = true,
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-for", "3.3.3.3"}, {"x-forwarded-proto", "http"},
                  {"x-forwarded-host", "h"}}},
        {.name = "x-forwarded-host from http_host, then host, then the header",
         .in = {{"host", "h"}},
         .vars = VarMap{{"http_host", "from-var:8080"}, {"host", "other"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "from-var:8080"}}},
        {.name = "an invalid variable falls back to the host header",
         .in = {{"host", "h"}},
         .vars = VarMap{{"http_host", "bad\nvalue"}, {"host", "other"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
        {.name = "an empty variable gives an empty header",
         .in = {{"host", "h"}},
         .vars = VarMap{{"host", ""}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", ""}}},
        {.name = "hop-by-hop fields go, te too towards HTTP/1.1",
         .in = {{"host", "h"}, {"connection", "keep-alive, x-foo"}, {"keep-alive", "300"},
                {"proxy-connection", "keep-alive"}, {"expect", "100-continue"}, {"trailer", "x"},
                {"transfer-encoding", "chunked"}, {"te", "trailers"}, {"upgrade", "h2c"}, {"accept", "*/*"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"accept", "*/*"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
        {.name = "towards HTTP/2 te stays only as trailers",
         .in = {{"host", "h"}, {"te", " Trailers "}},
         .version = V::Http2,
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}, {"te", "trailers"}}},
        {.name = "towards HTTP/2 any other te goes",
         .in = {{"host", "h"}, {"te", "gzip, trailers"}},
         .version = V::Http2,
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
        {.name = "towards HTTP/2 connection fields set by entries go",
         .in = {{"host", "h"}},
         .version = V::Http2,
         .set = {{"Connection", "keep-alive"}, {"Upgrade", "x"}, {"Keep-Alive", "1"}, {"TE", "deflate"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
        {.name = "entries in order: later wins, blank removes, invalid skipped",
         .in = {{"host", "h"}, {"x-old", "1"}},
         .client_ip = "3.3.3.3",
         .set = {{"X-A", "first"}, {"X-A", "$who"}, {"X-Forwarded-For", "  "}, {"x-old", "$missing"},
                 {"bad name", "v"}, {"X-B", "line\nbreak"}, {"X-C", "  padded  "}},
         .vars = VarMap{{"who", "second"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}, {"x-a", "second"},
                  {"x-c", "padded"}}},
        {.name = "a connection set by an entry goes on an ordinary request",
         .in = {{"host", "h"}},
         .set = {{"Connection", "close"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
        {.name = "upgrade fields come back",
         .in = {{"host", "h"}, {"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"},
                  {"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"}}},
        {.name = "an entry for upgrade fields wins over the saved ones",
         .in = {{"host", "h"}, {"connection", "upgrade"}, {"upgrade", "websocket"}},
         .set = {{"Connection", "Upgrade"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}, {"connection", "Upgrade"},
                  {"upgrade", "websocket"}}},
        {.name = "cookies joined in order",
         .in = {{"host", "h"}, {"cookie", "a=1"}, {"cookie", "b=2"}, {"cookie", "c=3"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}, {"cookie", "a=1; b=2; c=3"}}},
        {.name = "a single cookie is left alone",
         .in = {{"host", "h"}, {"cookie", "a=1;b=2"}},
         .want_target = "http://b:81/x",
         .want = {{"host", "h"}, {"cookie", "a=1;b=2"}, {"x-forwarded-proto", "http"}, {"x-forwarded-host", "h"}}},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, since the checks below are the same for all
        // rows.
        SCOPED_TRACE(c.name);
        // A fresh request for each row, because the call below changes it.
        core::Request r = make(c);
        auto st = ProxyClient::decorate_request(c.base, r, c.client_ip, c.trusted, c.tls, c.version, c.set, c.vars);
        // A fatal check: a row that fails here ends the test, and the rows after it do not run.
        ASSERT_TRUE(st.ok()) << st.error().display();
        EXPECT_EQ(r.target, c.want_target);
        EXPECT_EQ(r.version, c.version);
        // Comparing the full list also catches a field that should have been removed, not just one
        // that is missing or wrong.
        EXPECT_EQ(entries(r.headers), c.want);
    }
}

// The space in the host makes the joined target an invalid URI. The failure is reported as a
// configuration error, not as a fault of the request.
TEST(DecorateRequest, InvalidBackendUri) {
    core::Request r;
    r.method = "GET";
    r.target = "/x";
    auto st = ProxyClient::decorate_request("http://b c", r, std::nullopt, false, false, V::Http11, {}, {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(core::KirvoError::Kind::ConfigError));
    // Only the prefix is compared: it must repeat the base as configured, while the reason after
    // the colon is left open.
    EXPECT_TRUE(st.error().text().starts_with("invalid backend uri http://b c: ")) << st.error().text();
}

// An upgrade needs both a connection field that mentions "upgrade" in either letter case and a
// usable upgrade value. An empty value, or one with bytes above 0x7E, counts as no upgrade.
TEST(IsUpgrade, Table) {
    struct Case {
        core::HeaderMap h;
        bool want;
    };
    // The second row pins that the connection field is searched for the text, not split into whole
    // tokens: "upgraded" matches as well.
    const std::vector<Case> cases = {
        {{{"connection", "keep-alive, Upgrade"}, {"upgrade", "websocket"}}, true},
        {{{"connection", "upgraded"}, {"upgrade", "websocket"}}, true},
        {{{"upgrade", "websocket"}}, false},
        {{{"connection", "upgrade"}, {"upgrade", ""}}, false},
        {{{"connection", "upgrade"}, {"upgrade", "web\xC3\xA9"}}, false},
        {{{"connection", "close"}, {"upgrade", "websocket"}}, false},
    };
    // The index is printed because these rows carry no name.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ProxyClient::is_upgrade(cases[i].h), cases[i].want) << i;
}

// A request leaves the ordinary road when it is an upgrade or when a PROXY protocol header is to
// be sent, whichever version that header has.
TEST(OrdinaryRoad, NotForProxyHeaderOrUpgradeRequests) {
    struct Case {
        core::HeaderMap h;
        // Empty means no PROXY header; a value is enough to rule out the ordinary road even for a
        // plain request.
        std::optional<ProxyProtocolVersion> proxy_protocol;
        bool want;
    };
    // The second row has an upgrade field but a connection of "close", so it is no upgrade and
    // stays on the ordinary road.
    const std::vector<Case> cases = {
        {{{"host", "a"}}, std::nullopt, true},
        {{{"connection", "close"}, {"upgrade", "websocket"}}, std::nullopt, true},
        {{{"connection", "upgrade"}, {"upgrade", "websocket"}}, std::nullopt, false},
        {{{"host", "a"}}, ProxyProtocolVersion::V1, false},
        {{{"host", "a"}}, ProxyProtocolVersion::V2, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Everything else keeps its default, so only the headers and the PROXY setting can decide
        // the result.
        ForwardRequest in;
        in.request.headers = cases[i].h;
        in.proxy_protocol = cases[i].proxy_protocol;
        EXPECT_EQ(ProxyClient::takes_ordinary_road(in), cases[i].want) << i;
    }
}

// Checks that prepare_ordinary does the usual rewrite first and then lays the stored validators
// over the client's conditional headers.
TEST(PrepareOrdinary, RewritesThenPutsTheValidatorsOfARevalidation) {
    const std::string ims = "Mon, 01 Jan 2024 00:00:00 GMT";
    struct Case {
        std::string name;
        // The stored validators: the entity tag first, then the modification date. Either one
        // becomes a header only if it is present and valid.
        std::optional<Revalidation> revalidate;
        // Stays the client's own tag when there is no stored tag or the stored one cannot be a
        // header value.
        std::string want_etag;
        // Empty means that no if-modified-since field may appear.
        std::optional<std::string> want_since{};
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, "\"client\""},
        {"etag replaces the client's", Revalidation{"\"stored\"", std::nullopt}, "\"stored\""},
        {"both", Revalidation{"\"stored\"", ims}, "\"stored\"", ims},
        {"an invalid value is left out", Revalidation{std::string("a\nb"), std::nullopt}, "\"client\""},
    };
    for (const Case& c : cases) {
        ForwardRequest in;
        in.base = "http://b:81";
        in.request.method = "GET";
        in.request.target = "/x?q";
        // The connection field is there to show that the rewrite ran: it must be gone from the
        // result.
        in.request.headers = core::HeaderMap{{"host", "b:81"}, {"if-none-match", "\"client\""}, {"connection", "close"}};
        in.revalidate = c.revalidate;
        ASSERT_TRUE(ProxyClient::prepare_ordinary(in).ok()) << c.name;
        EXPECT_EQ(in.request.target, "http://b:81/x?q") << c.name;
        // The stored tag takes the place of the client's, so if-none-match keeps its second
        // position, ahead of the x-forwarded fields.
        Headers want = {{"host", "b:81"},
                        {"if-none-match", c.want_etag},
                        {"x-forwarded-proto", "http"},
                        {"x-forwarded-host", "b:81"}};
        // The client sent no date, so the stored one is a new field and comes after those added by
        // the rewrite.
        if (c.want_since) want.emplace_back("if-modified-since", *c.want_since);
        EXPECT_EQ(entries(in.request.headers), want) << c.name;
    }
    // When the rewrite fails, the call stops before the validators are put, so the headers gain no
    // if-none-match.
    ForwardRequest bad;
    bad.base = "http://b c";
    bad.request.target = "/x";
    bad.revalidate = Revalidation{"\"stored\"", std::nullopt};
    ASSERT_FALSE(ProxyClient::prepare_ordinary(bad).ok());
    EXPECT_FALSE(bad.request.headers.contains("if-none-match"));
}

// The split falls at the first slash after "://", and the path keeps that slash. Any query stays
// with the path.
TEST(SplitBackendBaseAndPath, Table) {
    using R = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(split_backend_base_and_path("http://b:81/api/v1"), R("http://b:81", "/api/v1"));
    // No slash after the host gives an absent path, which differs from the "/" of the IPv6 case
    // below.
    EXPECT_EQ(split_backend_base_and_path("http://b:81"), R("http://b:81", std::nullopt));
    // Without a scheme nothing is split, even though the text holds a slash: the whole of it is
    // the base.
    EXPECT_EQ(split_backend_base_and_path("b:81/x"), R("b:81/x", std::nullopt));
    // The colons and brackets of an IPv6 host do not disturb the search, and the port stays in the
    // base.
    EXPECT_EQ(split_backend_base_and_path("https://[::1]:8443/"), R("https://[::1]:8443", "/"));
    EXPECT_EQ(split_backend_base_and_path("grpc://svc/a/b?c"), R("grpc://svc", "/a/b?c"));
}

// A location that begins with the configured prefix has it swapped for the replacement; otherwise
// the header stays as it was.
TEST(ApplyProxyRedirect, Table) {
    using K = config::ProxyRedirectConfig::Kind;
    const config::ProxyRedirectConfig replace{K::Replace, "http://backend:81/", "/"};
    struct Case {
        std::optional<std::string> location;
        config::ProxyRedirectConfig redirect;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"http://backend:81/login", replace, "/login"},
        {"HTTP://backend:81/login", replace, "HTTP://backend:81/login"},
        {"http://other/login", replace, "http://other/login"},
        {"http://backend:81/login", {K::Off, "http://backend:81/", "/"}, "http://backend:81/login"},
        {std::nullopt, replace, std::nullopt},
        {"http://backend:81/x", {K::Replace, "http://backend:81/", "/\n"}, "http://backend:81/x"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        core::HeaderMap h;
        // The row without a location adds no header, which checks that none is made up for it.
        if (cases[i].location) h.append("location", *cases[i].location);
        apply_proxy_redirect(h, cases[i].redirect);
        // The lookup gives a null pointer for an absent field; it is turned into an empty optional
        // so that absent and empty values compare as different.
        const std::string* got = h.get("location");
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, cases[i].want) << i;
    }
}

// The smaller non-zero limit wins and its text names the timeout that was hit. On a tie the
// connect timeout is named.
TEST(SendTimeLimit, Table) {
    struct Case {
        // The connect and send timeouts in seconds; zero means that this limit is not set.
        std::uint64_t tc, ts;
        std::uint64_t want_secs;
        std::string_view want_text;
    };
    // With both unset there is no limit at all, rather than a limit of zero seconds.
    EXPECT_FALSE(send_time_limit(0, 0));
    const std::vector<Case> cases = {
        {0, 5, 5, "proxy send timeout"},     {7, 0, 7, "proxy connect timeout"},
        {7, 5, 5, "proxy send timeout"},     {5, 7, 5, "proxy connect timeout"},
        {5, 5, 5, "proxy connect timeout"},
    };
    for (const auto& c : cases) {
        auto l = send_time_limit(c.tc, c.ts);
        // Must hold before the result is dereferenced below.
        ASSERT_TRUE(l);
        EXPECT_EQ(l->seconds, c.want_secs);
        EXPECT_EQ(l->text, c.want_text);
    }
}

TEST(BuildProxyRequest, CopiesAndRefuses) {
    // A repeated name, so the comparison below would notice if copying merged or dropped one of
    // the values.
    core::HeaderMap h{{"a", "1"}, {"a", "2"}};
    auto r = build_proxy_request("POST", "http://b/x?y", V::Http11, h, std::make_unique<core::MemoryBodyStream>("hi"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->target, "http://b/x?y");
    EXPECT_EQ(r->headers, h);
    EXPECT_TRUE(r->body);
    // A space cannot be part of a method name, so the request is refused with an Http error.
    auto bad = build_proxy_request("GE T", "/x", V::Http11, h, nullptr);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().is(core::KirvoError::Kind::Http));
    // A line break in a value fails the whole build here, unlike decorate_request, which skips an
    // invalid configured entry and goes on.
    core::HeaderMap badh{{"a", "x\ny"}};
    EXPECT_FALSE(build_proxy_request("GET", "/x", V::Http11, badh, nullptr).ok());
}

// Names are read without regard to letter case or surrounding spaces, and fall into three groups:
// usable, known but left out, and unknown.
TEST(UpstreamTlsVersions, Table) {
    struct Case {
        std::vector<std::string> in;
        // The usable versions in the order given, with repeats kept: "tls1.2" listed twice yields
        // TLS1_2_VERSION twice.
        std::vector<int> versions;
        // Unknown names exactly as written, so " Bogus " keeps its spaces. TLS 1.0 and 1.1 names
        // appear in neither list.
        std::vector<std::string> unsupported;
    };
    const std::vector<Case> cases = {
        {{"  TLSv1.3 "}, {TLS1_3_VERSION}, {}},
        {{"tls1.1"}, {}, {}},
        {{"ssl3", "tls1.2"}, {TLS1_2_VERSION}, {"ssl3"}},
        {{""}, {}, {""}},
        {{"TLSv1", "tlsv1.1", "tls1.2", "tls1.3", "tls1.2"}, {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_2_VERSION}, {}},
        {{" Bogus "}, {}, {" Bogus "}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto got = parse_upstream_tls_versions(cases[i].in);
        EXPECT_EQ(got.versions, cases[i].versions) << i;
        EXPECT_EQ(got.unsupported, cases[i].unsupported) << i;
    }
}

// The total is 64 times the argument, held between 256 and 4096: 5 gives 320, while 1 is raised to
// 256 and 100, which would give 6400, is cut to 4096.
TEST(IdleLimits, Table) {
    EXPECT_EQ(proxy::idle_connection_limit(1), 256u);
    EXPECT_EQ(proxy::idle_connection_limit(4), 256u);
    EXPECT_EQ(proxy::idle_connection_limit(5), 320u);
    EXPECT_EQ(proxy::idle_connection_limit(64), 4096u);
    EXPECT_EQ(proxy::idle_connection_limit(100), 4096u);
    // The largest possible argument must still end at the upper bound, whatever the multiplication
    // does.
    EXPECT_EQ(proxy::idle_connection_limit(SIZE_MAX), 4096u);
    EXPECT_EQ(proxy::idle_limit_per_thread(256, 1), 256u);
    // The share is rounded up: 256 over 3 threads is 85.3, so each gets 86 and together they may
    // hold 258, slightly more than the total.
    EXPECT_EQ(proxy::idle_limit_per_thread(256, 3), 86u);
    EXPECT_EQ(proxy::idle_limit_per_thread(320, 5), 64u);
}

// Two keys are equal only if both flags and the version list match as written; nothing is
// normalised before comparing.
TEST(ProxyClientKey, EqualityIsExact) {
    using K = ProxyClientKey;
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ((K{true, std::nullopt, true}), (K{true, std::nullopt, true}));
    // No version list and an empty version list are different keys.
    EXPECT_NE((K{true, std::nullopt, true}), (K{true, std::vector<std::string>{}, true}));
    // Letter case counts, so two spellings of the same TLS version give two keys.
    EXPECT_NE((K{true, std::vector<std::string>{"TLSv1.2"}, true}), (K{true, std::vector<std::string>{"tlsv1.2"}, true}));
    EXPECT_NE((K{true, std::nullopt, true}), (K{true, std::nullopt, false}));
    EXPECT_NE((K{true, std::nullopt, true}), (K{false, std::nullopt, true}));
}

}  // namespace
}  // namespace kirvo::router
