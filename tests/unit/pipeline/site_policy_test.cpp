// The site policy of a matched request: time-outs, shedding, the upload guard, access rules,
// basic authentication and the redirect to HTTPS.
#include "pipeline/site_policy.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "pipeline/handler.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;

constexpr std::string_view GOOD_TOKEN = "YWxpY2U6b3BlbnNlc2FtZQ==";  // alice:opensesame

// The rules as the routing table builds them: "all" is a flag, the rest are networks.
router::AccessRules rules(std::vector<std::string> allow, std::vector<std::string> deny) {
    // "all" sets a flag and adds no network, which lets it rank below the listed networks. Other
    // entries must be valid networks, as the parsed value is used without a check.
    router::AccessRules r;
    for (const auto& a : allow) {
        if (a == "all") r.allow_all = true;
        else r.allow.push_back(*core::IpNetwork::parse(a));
    }
    for (const auto& d : deny) {
        if (d == "all") r.deny_all = true;
        else r.deny.push_back(*core::IpNetwork::parse(d));
    }
    return r;
}

// The rows fix the order of decision: deny networks first, then allow networks, then the allow
// flag, then the deny flag. If nothing has decided by then, a non-empty allow list refuses and
// otherwise the client is admitted.
TEST(AccessRules, DenyThenAllow) {
    struct Case {
        const char* name;
        router::AccessRules rules;
        // Empty when the client's address is not known. Such a client matches no network and not
        // even "allow all", so it is refused once there is an allow rule or "deny all", and
        // admitted when there are deny networks alone. In the rows below, text that is no address
        // fares the same way.
        std::optional<std::string> client;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"outside the allow list", rules({"10.0.0.0/8"}, {}), "192.168.1.5", false},
        {"inside the allow list", rules({"10.0.0.0/8"}, {}), "10.1.2.3", true},
        {"IPv6 client, IPv4 network", rules({"0.0.0.0/0"}, {}), "::1", false},
        {"deny wins over allow", rules({"10.0.0.0/8"}, {"10.1.0.0/16"}), "10.1.2.3", false},
        {"deny only, other client", rules({}, {"10.0.0.0/8"}), "192.0.2.1", true},
        {"no client, allow list", rules({"0.0.0.0/0"}, {}), std::nullopt, false},
        {"no client, deny only", rules({}, {"0.0.0.0/0"}), std::nullopt, true},
        {"unreadable client, deny only", rules({}, {"0.0.0.0/0"}), "not-an-ip", true},
        {"both lists empty", rules({}, {}), "192.0.2.1", true},
        // `all` refuses or admits only what the other list leaves undecided.
        {"deny all, allowed address", rules({"10.0.0.1/32"}, {"all"}), "10.0.0.1", true},
        {"deny all, other address", rules({"10.0.0.1/32"}, {"all"}), "10.0.0.2", false},
        {"deny all, allowed IPv6 address", rules({"2001:db8::1/128"}, {"all"}), "2001:db8::1", true},
        {"deny all, other IPv6 address", rules({"2001:db8::1/128"}, {"all"}), "2001:db8::2", false},
        {"deny all alone", rules({}, {"all"}), "192.0.2.1", false},
        {"deny all alone, IPv6", rules({}, {"all"}), "::1", false},
        {"deny all, no client", rules({"10.0.0.1/32"}, {"all"}), std::nullopt, false},
        {"deny all alone, no client", rules({}, {"all"}), std::nullopt, false},
        {"deny all, unreadable client", rules({}, {"all"}), "not-an-ip", false},
        {"allow all", rules({"all"}, {}), "203.0.113.9", true},
        {"allow all, lowest IPv4", rules({"all"}, {}), "0.0.0.0", true},
        {"allow all, highest IPv4", rules({"all"}, {}), "255.255.255.255", true},
        {"allow all, IPv6", rules({"all"}, {}), "2001:db8::1", true},
        {"allow all, mapped IPv6", rules({"all"}, {}), "::ffff:10.0.0.1", true},
        {"allow all, denied network", rules({"all"}, {"10.0.0.0/8"}), "10.1.2.3", false},
        {"allow all, no client", rules({"all"}, {}), std::nullopt, false},
        {"allow all and deny all", rules({"all"}, {"all"}), "192.0.2.1", true},
        // A deny network still wins over an allow entry, the whole IPv4 space included.
        {"zero network wins over allow", rules({"10.0.0.1/32"}, {"0.0.0.0/0"}), "10.0.0.1", false},
        {"zero network leaves IPv6 alone", rules({"2001:db8::1/128"}, {"0.0.0.0/0"}), "2001:db8::1", true},
        {"IPv6 zero network wins over allow", rules({"2001:db8::1/128"}, {"::/0"}), "2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(access_allows(c.rules, c.client), c.allowed);
    }
}

// The header value has to equal the expected one byte for byte. The scheme in lower case, a second
// blank, a trailing blank or missing padding is each enough to fail, even around the right token.
TEST(BasicAuth, PresentedCredentials) {
    const config::BasicAuthConfig auth{"alice", "opensesame", std::nullopt};
    struct Case {
        const char* name;
        std::optional<std::string> header;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"right token", "Basic " + std::string(GOOD_TOKEN), true},
        {"no header", std::nullopt, false},
        {"scheme in lower case", "basic " + std::string(GOOD_TOKEN), false},
        {"two blanks", "Basic  " + std::string(GOOD_TOKEN), false},
        {"trailing blank", "Basic " + std::string(GOOD_TOKEN) + " ", false},
        {"padding missing", "Basic YWxpY2U6b3BlbnNlc2FtZQ", false},
        {"wrong password", "Basic YWxpY2U6d3Jvbmc=", false},
        {"other scheme", "Bearer " + std::string(GOOD_TOKEN), false},
        {"not text", "Basic " + std::string(GOOD_TOKEN) + "\x01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::HeaderMap h;
        if (c.header) h.append("authorization", *c.header);
        EXPECT_EQ(basic_auth_passes(auth, h), c.passes);
    }
}

// Without a configured realm the challenge uses the site's name. A realm with a control byte
// yields no challenge at all, since it could not be sent as a header value.
TEST(BasicAuth, ChallengeNamesTheRealmOrTheSite) {
    EXPECT_EQ(basic_auth_challenge({"a", "b", std::nullopt}, "shop"), "Basic realm=\"shop\"");
    EXPECT_EQ(basic_auth_challenge({"a", "b", "Staff only"}, "shop"), "Basic realm=\"Staff only\"");
    EXPECT_EQ(basic_auth_challenge({"a", "b", std::string("bad\x01realm")}, "shop"), std::nullopt);
}

TEST(SitePolicy, SmallDecisions) {
    // Statuses from 100 to 999 are kept and others become 503; the rows sit on both sides of each
    // bound.
    for (auto [configured, status] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {0, 503}, {99, 503}, {1000, 503}, {100, 100}, {429, 429}, {999, 999}}) {
        SCOPED_TRACE(configured);
        EXPECT_EQ(shedding_status(configured), status);
    }
    // The URI is appended unchanged, query included. A byte that may not stand in a header value
    // gives no location, so callers must handle the empty result.
    EXPECT_EQ(https_redirect_location("example.com", "/a?b=1"), "https://example.com/a?b=1");
    EXPECT_EQ(https_redirect_location("example.com", "/a\x7f"), std::nullopt);
}

// Each test builds its state from the directives it is about, so one policy is seen at a time. The
// X-Site header set for the site tells refusals that skip the site's headers from answers that get
// them.
class SitePolicyTest : public ::testing::Test {
protected:
    // The site "main" on plain HTTP, and the same policy as "main-1" over TLS.
    std::shared_ptr<AppState> state_for(std::string_view directives) {
        // The directives stand at site level, before a static "/" location that takes any path, so
        // a request the policy admits reaches the dispatcher.
        const std::string text =
            server_blocks({"127.0.0.1:8080", "127.0.0.1:8443 ssl"},
                          " add_header X-Site yes always;\n" + std::string(directives) + "\n location / { root " +
                              www.path() + "; }");
        AppStateParts parts;
        parts.dispatchers = recording_dispatchers(seen);
        return state_from_text(text, std::move(parts));
    }
    // The state is a parameter because several tests compare two or three differently configured
    // ones.
    core::Result<core::Response> call(const AppState& state, core::Request req, bool tls = false) {
        const core::ConnInfo c = test_conn(tls ? "127.0.0.1:8443" : "127.0.0.1:8080", tls);
        return run(handle_request(std::move(req), c, state));
    }
    // The Host header carries a port on purpose: the site must still be found, and the trace line
    // and the HTTPS redirect must leave the port out.
    static core::Request get(std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
        core::Request r = request("GET", "/p?q=1", {{"host", "example.com:8080"}});
        for (const auto& [n, v] : extra) r.headers.append(n, std::string(v));
        return r;
    }

    TempDir www;
    // Shared by the states a test builds, so `calls` goes on counting from one state to the next.
    std::shared_ptr<Served> seen = std::make_shared<Served>();
};

TEST_F(SitePolicyTest, TimeoutPolicyEvent) {
    struct Case {
        const char* directives;
        const char* keepalive;
        const char* body;
    };
    // The first row shows the defaults, 15 and 25 seconds. The second sets the keep-alive time
    // alone, and the body time must not move with it.
    for (const Case& c : {Case{"", "15", "25"}, Case{"keepalive_timeout 30;", "30", "25"}}) {
        SCOPED_TRACE(c.directives);
        auto state = state_for(c.directives);
        logging::EventCapture cap;
        ASSERT_TRUE(call(*state, get()).ok());
        // If the event were missing, the loop would skip over the others and check nothing; the
        // flag turns that into a failure.
        bool found = false;
        for (const auto& e : cap.events()) {
            if (e.message != "site timeout policy applied") continue;
            found = true;
            EXPECT_EQ(e.level, logging::Level::Trace);
            EXPECT_EQ(*e.field("site"), "main");
            EXPECT_EQ(*e.field("keepalive_secs"), c.keepalive);
            EXPECT_EQ(*e.field("body_timeout_secs"), c.body);
        }
        EXPECT_TRUE(found);
    }
}

// This site is built from configuration structures instead of text. The event must appear for a
// request that passes the policy, with the probe path and both times taken from the location's
// health check.
TEST_F(SitePolicyTest, HealthCheckEventOnceAdmitted) {
    config::SiteConfig site;
    site.name = "main";
    site.server_name = {"example.com"};
    site.listen = {listen_on("127.0.0.1:8080")};
    config::RouteConfig api = proxy_location("/", "http://127.0.0.1:9");
    api.health_check = config::HealthCheckConfig{"/healthz", 10, 2, true};
    site.location = {api};
    AppStateParts parts;
    TempDir lists;
    parts.router = build({site}, lists.path());
    parts.dispatchers = recording_dispatchers(seen);
    auto state = make_app_state(std::move(parts));
    logging::EventCapture cap;
    ASSERT_TRUE(call(*state, get()).ok());
    // Kept in a variable so that both ends of the search belong to the same list and the iterator
    // found stays valid for the checks below.
    const auto events = cap.events();
    auto e = std::find_if(events.begin(), events.end(),
                          [](const auto& ev) { return ev.message == "health check policy attached"; });
    ASSERT_NE(e, events.end());
    EXPECT_EQ(e->level, logging::Level::Trace);
    EXPECT_EQ(*e->field("site"), "main");
    EXPECT_EQ(*e->field("interval"), "10");
    EXPECT_EQ(*e->field("timeout"), "2");
    EXPECT_EQ(*e->field("probe"), "/healthz");
}

TEST_F(SitePolicyTest, RequestTraceLine) {
    auto state = state_for("trace_requests on;");
    // The request was sent for "example.com:8080" and "/p?q=1"; the trace line holds the host
    // without its port and the path without its query.
    const std::string line = "TRACE trace request host=example.com path=/p match_kind=Prefix route_path=/ mode=static";
    auto written = [&] {
        const auto lines = site_log_lines("main");
        return std::count(lines.begin(), lines.end(), line);
    };
    // This line carries no request id, so an earlier run in the same program may have written the
    // same text. The test therefore compares the count before and after instead of expecting 1.
    const auto before = written();
    ASSERT_TRUE(call(*state, get()).ok());
    EXPECT_EQ(written(), before + 1);
}

TEST_F(SitePolicyTest, SheddingRefusesAtTheCapAndGivesTheSlotBack) {
    // A cap of 0 admits nobody, so even the first request is refused. The configured status 1000
    // is out of range, which is why 503 is expected.
    auto closed = state_for("graceful_degradation 0 1000;");
    logging::EventCapture cap;
    expect_error_page(call(*closed, get()), 503, "server too busy");
    EXPECT_TRUE(cap.has(logging::Level::Warn, "alert: graceful shedding active for site main"));
    // A refused request must not leave a count behind, or the site would look busier than it is.
    EXPECT_EQ(closed->load_shedder.counts->size(), 0u);
    EXPECT_EQ(seen->calls, 0);

    auto open = state_for("graceful_degradation 1 429;");
    std::uint64_t in_flight = 0;
    // The inspector looks at the counter while the request is being dispatched, the one moment at
    // which its slot is visible: 1 here and gone after the answer.
    seen->inspect = [&](RequestContext& ctx) { in_flight = ctx.state.load_shedder.counts->count("main"); };
    ASSERT_TRUE(call(*open, get()).ok());
    EXPECT_EQ(in_flight, 1u);
    EXPECT_EQ(open->load_shedder.counts->size(), 0u);

    // A second request while the first is in flight gets the configured status.
    core::Result<core::Response> nested = core::KirvoError::config("not run");
    seen->inspect = [&](RequestContext& ctx) {
        if (nested.ok()) return;
        seen->inspect = nullptr;
        nested = call(ctx.state, get());
    };
    // The outer request holds the single slot while the inner one is made, so the inner one goes
    // over the cap of 1 and gets the 429 from the directive.
    ASSERT_TRUE(call(*open, get()).ok());
    expect_error_page(nested, 429, "server too busy");
    EXPECT_EQ(open->load_shedder.counts->size(), 0u);
}

// The test client lies outside the allowed network. The refusal is made before the site's headers
// are added and before anything is dispatched.
TEST_F(SitePolicyTest, AccessRulesRefuseWithoutSiteHeaders) {
    auto state = state_for("allow 10.0.0.0/8;");
    auto r = call(*state, get());
    expect_error_page(r, 403, "access denied");
    EXPECT_FALSE(r->headers.contains("x-site"));
    EXPECT_EQ(seen->calls, 0);

    // With deny rules alone, a client that none of them covers is admitted.
    auto denied_only = state_for("deny 203.0.113.0/24;");
    ASSERT_TRUE(call(*denied_only, get()).ok());
    EXPECT_EQ(seen->calls, 1);
}

// The operator's idiom, from the configuration text to the answer.
TEST_F(SitePolicyTest, AllowOneDenyAll) {
    // An address without a prefix length stands for that single host, in both address families.
    // "deny all" comes last in the text, but its rank does not depend on that: it decides only
    // what the allow entries leave open.
    auto state = state_for("allow 10.0.0.1;\n allow 2001:db8::1;\n deny all;");
    struct Case {
        const char* peer;
        std::uint16_t status;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", 200},
        {"10.0.0.2", 403},
        {"2001:db8::1", 200},
        {"2001:db8::2", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer);
        // The access rules judge the peer address of the connection, so the default connection is
        // kept and that one field is changed.
        core::ConnInfo conn = test_conn();
        conn.set_peer_addr(c.peer);
        auto r = run(handle_request(get(), conn, *state));
        if (c.status == 403) expect_error_page(r, 403, "access denied");
        else ASSERT_TRUE(r.ok() && r->status == 200) << (r.ok() ? std::to_string(r->status) : r.error().display());
    }
    // Two of the four clients got through to the dispatcher. This is checked before the states
    // below are used, since they share the counter.
    EXPECT_EQ(seen->calls, 2);

    auto everyone_out = state_for("deny all;");
    expect_error_page(call(*everyone_out, get()), 403, "access denied");
    // The client is allowed by its own address, yet the zero network covers it as well and deny
    // networks are looked at first. With "deny all" in its place the same client would be
    // admitted.
    auto zero_network = state_for("allow 192.0.2.1;\n deny 0.0.0.0/0;");
    expect_error_page(call(*zero_network, get()), 403, "access denied");
}

TEST_F(SitePolicyTest, BasicAuthentication) {
    auto state = state_for("basic_auth alice opensesame;");
    // Started before the first request, so the search at the end covers the events of the refused
    // and of the admitted one.
    logging::EventCapture cap;
    auto refused = call(*state, get({{"authorization", "Basic YWxpY2U6d3Jvbmc="}}));
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(refused->body.is_empty());
    // No realm is configured, so the challenge falls back to the site's name.
    EXPECT_EQ(*refused->headers.get("www-authenticate"), "Basic realm=\"main\"");
    // The refusal has no error page and no site headers, but it still gets the date and the
    // request id.
    EXPECT_TRUE(refused->headers.contains("date"));
    EXPECT_TRUE(refused->headers.contains("x-request-id"));
    EXPECT_FALSE(refused->headers.contains("x-site"));

    auto admitted = call(*state, get({{"authorization", "Basic " + std::string(GOOD_TOKEN)}}));
    ASSERT_TRUE(admitted.ok());
    EXPECT_EQ(admitted->status, 200);
    EXPECT_EQ(seen->calls, 1);

    // The secret shows up in no event.
    for (const auto& e : cap.events()) {
        EXPECT_EQ(e.message.find("opensesame"), std::string::npos);
        for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("opensesame"), std::string::npos) << name;
    }
}

TEST_F(SitePolicyTest, HttpsRedirectComesBeforeCredentials) {
    // The third argument of basic_auth is the realm, which the 401 row reads back from the
    // challenge.
    auto state = state_for("https_redirect on;\n basic_auth alice opensesame Staff;");
    struct Case {
        const char* name;
        bool tls;
        bool credentials;
        std::uint16_t status;
    };
    // Over plain HTTP the answer is 308 with or without credentials, so a client is never asked
    // for a password on an open connection. Over TLS the redirect no longer applies and the
    // credentials decide.
    const std::vector<Case> cases = {
        {"plain, no credentials", false, false, 308},
        {"plain, credentials", false, true, 308},
        {"TLS, no credentials", true, false, 401},
        {"TLS, credentials", true, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Request req = get();
        if (c.credentials) req.headers.append("authorization", "Basic " + std::string(GOOD_TOKEN));
        auto r = call(*state, std::move(req), c.tls);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.status);
        if (c.status == 308) {
            // The port of the Host header is not carried over; path and query are.
            EXPECT_EQ(*r->headers.get("location"), "https://example.com/p?q=1");
            EXPECT_TRUE(r->body.is_empty());
            EXPECT_FALSE(r->headers.contains("x-site"));
            EXPECT_TRUE(r->headers.contains("server"));
        }
        if (c.status == 401) {
            EXPECT_EQ(*r->headers.get("www-authenticate"), "Basic realm=\"Staff\"");
        }
    }
}

// A body that never sends anything: with `slow_clients 0 0` the guard counts a stall of one
// second and the back end reading the body gets the guard's error.
class SilentBody final : public core::BodyStream {
public:
    // The timer runs for an hour, far beyond the guard's limit, so the wait has to be cut short
    // from outside for the test to end in reasonable time. The return after it is reached only if
    // nothing does so.
    boost::asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return std::optional<core::BodyChunk>{};
    }
};

// Reads the body, up to 1 MiB, and leaves the outcome in `out`. It then returns an ordinary
// response whatever happened, so the read error reaches the test itself. `out` and `ctx` are not
// owned and must outlive the coroutine.
boost::asio::awaitable<core::Result<core::Response>> read_body(std::optional<core::Result<std::string>>* out,
                                                                RequestContext& ctx) {
    *out = co_await core::read_body_to_string(*ctx.req.body, 1 << 20);
    co_return core::Response{};
}

TEST_F(SitePolicyTest, UploadGuardWrapsTheBody) {
    std::optional<core::Result<std::string>> read;
    Dispatchers d;
    // The lambda is not a coroutine itself: it hands the address of `read` to one as a parameter.
    // A parameter is kept in the coroutine's frame, whereas a capture would live only as long as
    // the lambda object.
    d.static_files = [&read](RequestContext& ctx) { return read_body(&read, ctx); };
    AppStateParts parts;
    parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
    auto state = state_from_text(
        server_blocks({"127.0.0.1:8080"}, " slow_clients 0 0;\n location / { root " + www.path() + "; }"),
        std::move(parts));
    core::Request req = request("POST", "/upload", {{"host", "example.com"}});
    // The silent body goes in before the request is sent, so the dispatcher must find it behind
    // the guard and not bare.
    req.body = std::make_unique<SilentBody>();
    ASSERT_TRUE(call(*state, std::move(req)).ok());
    // The checks build on each other: the dispatcher ran, the read failed, and the failure is an
    // I/O error with a code. Each one stops the test before the next reads a value that is not
    // there.
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error().display(), "io error: request upload stalled");
    ASSERT_NE(read->error().io_error(), nullptr);
    EXPECT_EQ(read->error().io_error()->code, ETIMEDOUT);
}

}  // namespace
}  // namespace kirvo::pipeline
