// CORS preflights, return and rewrite rules with internal re-routing, and the refusals of
// upgrades a location cannot carry.
#include "pipeline/rewrite_rules.hpp"

#include <gtest/gtest.h>

#include "pipeline/dispatch.hpp"
#include "pipeline/handler.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;

// Builds one rule from a pattern that must compile, since the compiled value is taken right after
// the check. With the defaults the rule changes the path and hands on to the next rule; a redirect
// needs both `redirect` and a status.
router::RewriteRule rewrite(std::string_view pattern, std::string replacement, std::uint8_t flag = 0,
                            bool redirect = false, std::uint16_t status = 0) {
    auto re = router::Regex::compile(pattern);
    EXPECT_TRUE(re.ok()) << pattern;
    return router::RewriteRule{std::move(re).value(), std::move(replacement), std::nullopt, status, redirect, flag};
}

// Each row runs a single rule. The replacement takes the place of the matched part and leaves the
// rest of the path standing, so an unanchored "o" turns "/foo" into "/f0o".
TEST(RewriteRules, ReplacementExpansion) {
    // `trap` holds text that looks like a group reference: if expansion ran twice, "/x$trap" would
    // give "/xa" instead of "/x$1". `host` doubles as a group name in one row to settle which of
    // the two is looked up first.
    const router::VarMap vars{{"host", "example.com"}, {"trap", "$1"}};
    struct Case {
        const char* pattern;
        const char* replacement;
        const char* path;
        const char* result;
    };
    // "$$" writes one literal dollar sign, so "/cost$$1" ends as "/cost$1" and the 1 is not read
    // as a group number.
    const std::vector<Case> cases = {
        {"^/old/(.*)$", "/new/$1", "/old/a", "/new/a"},
        {"^/old/(.*)$", "/$host/${1}", "/old/a", "/example.com/a"},
        {"^/old/(.*)$", "/cost$$1", "/old/a", "/cost$1"},
        {"^/(?P<slug>[a-z]+)$", "/p/$slug/${slug}", "/abc", "/p/abc/abc"},
        {"^/(?<host>[a-z]+)$", "/$host/${host}", "/abc", "/example.com/abc"},  // a variable before a group
        {"^/(a)$", "/x$9$nothing", "/a", "/x"},  // absent groups and unknown names expand to nothing
        {"^/(a)$", "/x$trap", "/a", "/x$1"},    // substituted text is not scanned again
        {"^/(a)$", "/x$", "/a", "/x$"},         // a "$" that starts no reference stays
        {"^/(a)(b)?$", "/x$2/y", "/a", "/x/y"},  // a group that took no part
        {"^", "/x", "/foo", "/x/foo"},            // the empty match at the start
        {"o", "0", "/foo", "/f0o"},               // only the first match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " -> " + c.replacement);
        const router::RewriteRule rules[] = {rewrite(c.pattern, c.replacement)};
        const RewritePass pass = run_rewrite_rules(rules, c.path, vars);
        EXPECT_TRUE(pass.rewritten);
        EXPECT_EQ(pass.path, c.result);
    }
}

// The replacement's own "?" starts the rule's query; a "?" a capture brings along (the decoded
// path may hold one) stays in the path.
TEST(RewriteRules, OnlyTheReplacementsOwnQuestionMarkStartsAQuery) {
    const router::VarMap vars;
    // The capture is "dump.sql?q=1". Its question mark came from the path, so the pass reports no
    // query at all.
    const router::RewriteRule plain[] = {rewrite("^/old/(.*)$", "/new/$1")};
    RewritePass pass = run_rewrite_rules(plain, "/old/dump.sql?q=1", vars);
    EXPECT_EQ(pass.path, "/new/dump.sql?q=1");
    EXPECT_EQ(pass.query, std::nullopt);
    // Captures are expanded on both sides of the rule's own "?". With the capture "a?b", cutting
    // the expanded text at its first "?" would leave the path "/new/a"; the split therefore has to
    // follow the replacement as written.
    const router::RewriteRule with_query[] = {rewrite("^/old/(.*)$", "/new/$1?from=$1&x=1")};
    pass = run_rewrite_rules(with_query, "/old/a?b", vars);
    EXPECT_EQ(pass.path, "/new/a?b");
    EXPECT_EQ(pass.query, "from=a?b&x=1");
    // A redirect is split in the same way, and the status comes back beside path and query for the
    // caller to build the answer.
    const router::RewriteRule redirect[] = {rewrite("^/r/(.*)$", "/to/$1?k=v", 0, true, 301)};
    pass = run_rewrite_rules(redirect, "/r/x", vars);
    EXPECT_EQ(pass.path, "/to/x");
    EXPECT_EQ(pass.query, "k=v");
    EXPECT_EQ(pass.redirect_status, 301);
}

TEST(RewriteRules, FlagsAndRedirects) {
    const router::VarMap vars;
    // `reroute` tells the caller to match a location again for the new path. `redirect` is empty
    // unless the pass ended in a redirect, so the two kinds of result can be told apart.
    struct Case {
        const char* name;
        std::vector<router::RewriteRule> rules;
        const char* path;
        bool rewritten;
        bool reroute;
        std::optional<std::uint16_t> redirect;
    };
    std::vector<Case> cases;
    // The path "/a" becomes "/b", then "/c", where break ends the pass. The third rule would match
    // "/c" but is not reached, and the request stays in its location.
    cases.push_back({"no flag hands on, break stops",
                     {rewrite("^/a$", "/b"), rewrite("^/b$", "/c", router::REWRITE_FLAG_BREAK), rewrite("^/c$", "/d")},
                     "/c", true, false, std::nullopt});
    // The second rule would match "/b", so a result of "/c" would mean that the flag failed to end
    // the pass.
    cases.push_back({"last stops and asks for a re-route",
                     {rewrite("^/a$", "/b", router::REWRITE_FLAG_LAST), rewrite("^/b$", "/c")}, "/b", true, true,
                     std::nullopt});
    cases.push_back({"no match", {rewrite("^/x$", "/y")}, "/a", false, false, std::nullopt});
    cases.push_back({"redirect", {rewrite("^.*$", "/x", 0, true, 302)}, "/x", true, false, 302});
    cases.push_back({"permanent", {rewrite("^.*$", "/x", 0, true, 301)}, "/x", true, false, 301});
    // A status that cannot be sent falls back to 302 instead of making the rule fail.
    cases.push_back({"status out of range", {rewrite("^.*$", "/x", 0, true, 1000)}, "/x", true, false, 302});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RewritePass pass = run_rewrite_rules(c.rules, "/a", vars);
        EXPECT_EQ(pass.path, c.path);
        EXPECT_EQ(pass.rewritten, c.rewritten);
        EXPECT_EQ(pass.reroute, c.reroute);
        EXPECT_EQ(pass.redirect_status, c.redirect);
    }
}

// Rules are tried in order and the first whose condition holds gives the answer; a rule without a
// condition applies at once.
TEST(ReturnRules, FirstApplicableRule) {
    const router::VarMap vars{{"host", "example.com"}};
    auto rule = [](std::uint16_t status, std::optional<std::string> location) {
        router::ReturnRule r;
        r.status = status;
        r.location = std::move(location);
        return r;
    };
    // The condition compares `host` with a name other than the one in `vars`, so this rule is
    // passed over although it stands first.
    router::ReturnRule guarded = rule(403, std::nullopt);
    guarded.condition = *router::build_condition(std::string("host"), std::nullopt,
                                                 static_cast<std::uint8_t>(config::ConditionOperator::Equal),
                                                 std::string("other.example"));
    // The status 1000 is out of range and becomes 200, while the location is still expanded and
    // kept.
    const std::vector<router::ReturnRule> rules = {guarded, rule(1000, "https://$host/x")};
    auto a = evaluate_return_rules(rules, vars);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->location, "https://example.com/x");
    EXPECT_EQ(a->body, "");

    // The control byte makes the location unusable as a header value. The rule still answers with
    // its own status, only without the location.
    const std::vector<router::ReturnRule> unusable = {rule(301, "/a\x01")};
    a = evaluate_return_rules(unusable, vars);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 301);
    EXPECT_EQ(a->location, std::nullopt);
    // No rules means no answer, which is distinct from an answer without a location.
    EXPECT_FALSE(evaluate_return_rules({}, vars));
}

// Sends whole requests through handle_request, with dispatchers that note in `seen` what reached
// them. A rule that answers by itself leaves `seen->calls` at 0; a rewritten request shows its new
// target and route there.
class RulesTest : public ::testing::Test {
protected:
    // The members declared below exist before this body runs, and it depends on that: the
    // locations are built from the path of `www` and the dispatchers from `seen`.
    RulesTest() {
        const std::string locations =
            " location /ret301/ { return 301 https://$host$request_uri; }\n"
            " location /ret404/ { return 404; }\n"
            " location /ret1000/ { return 1000 /x; }\n"
            " location /hello/ { return 200 hello; }\n"
            " location /cond/ { if ($http_x_flag = on) { return 403; } return 200 /second; }\n"
            " location /old/ { rewrite ^/old/(.*)$ /new/$1 last; }\n"
            " location /new/ { root " + www.path() + "; }\n"
            " location /q/ { rewrite ^/q/(.*)$ /new/$1?page=2 last; }\n"
            " location /bare/ { rewrite ^/bare/(.*)$ /new/$1? last; }\n"
            " location /chain/ { rewrite ^/chain/a$ /chain/b; rewrite ^/chain/b$ /chain/c break;"
            " rewrite ^/chain/c$ /chain/d; root " + www.path() + "; }\n"
            " location /loop/ { rewrite ^(.*)$ $1 last; }\n"
            " location /lost/ { rewrite ^ /nowhere last; }\n"
            " location /climb/ { rewrite ^ /../x; root " + www.path() + "; }\n"
            " location /redir/ { rewrite ^.*$ /x redirect; }\n"
            " location /perm/ { rewrite ^ /x permanent; }\n"
            " location /api/ { proxy_pass http://127.0.0.1:9; add_header X-Loc api always;"
            " cors { allowed_origins *; } }\n"
            " location /quiet/ { proxy_pass http://127.0.0.1:9; cors { auto_options off; } }\n"
            " location /ws/ { proxy_pass http://127.0.0.1:9; proxy_websocket off; }\n"
            " location /grpc/ { grpc_pass http://127.0.0.1:9; }\n"
            " location /files/ { root " + www.path() + "; }\n"
            " location /manual/ { }\n";
        AppStateParts parts;
        parts.dispatchers = recording_dispatchers(seen);
        // Both listeners belong to the same site, but HTTP/3 is offered only on the TLS one, so
        // HTTP/3 requests in these tests must be sent with `tls` set. The X-Site header shows
        // whether an answer took on the site's headers.
        state = state_from_text(server_blocks({"127.0.0.1:8080 http1 http2", "127.0.0.1:8443 ssl http1 http2 http3"},
                                              " add_header X-Site yes always;\n connection_limit 5;\n" + locations),
                                std::move(parts));
    }

    // Runs one request to its end on the plain or the TLS listener and returns the result
    // unchecked, so that callers can look at errors as well as answers.
    core::Result<core::Response> call(core::Request req, bool tls = false) {
        const core::ConnInfo c = test_conn(tls ? "127.0.0.1:8443" : "127.0.0.1:8080", tls);
        auto r = run(handle_request(std::move(req), c, *state));
        // The site sets a connection limit, so an admitted request takes a slot. Checking here
        // covers the early ways out too: a refusal, redirect or rule answer that kept its slot
        // would leave an entry behind.
        EXPECT_EQ(state->connection_limiter.counts->size(), 0u);
        return r;
    }
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The target is passed on as written, which lets tests use absolute and badly encoded forms.
    // Extra headers are appended and do not replace the Host header.
    core::Result<core::Response> get(std::string target, const Headers& extra = {}) {
        core::Request r = request("GET", std::move(target), {{"host", "example.com"}});
        for (const auto& [n, v] : extra) r.headers.append(n, v);
        return call(std::move(r));
    }

    TempDir www;
    // Shared with the dispatchers inside `state`. The call count adds up over a test while the
    // other fields describe a dispatched request, so read them before sending the next one.
    std::shared_ptr<Served> seen = std::make_shared<Served>();
    std::shared_ptr<AppState> state;
};

TEST_F(RulesTest, ReturnRules) {
    struct Case {
        const char* target;
        Headers headers;
        std::uint16_t status;
        std::optional<std::string> location;
    };
    // `$request_uri` brings the query along in the first row. The word after the status ends up in
    // the location header whatever the status is, so "return 200 hello" gives the location "hello"
    // and no body. In "/cond/" the guarded rule applies only when the x-flag header is "on".
    const std::vector<Case> cases = {
        {"/ret301/a?b=1", {}, 301, "https://example.com/ret301/a?b=1"},
        {"/ret404/a", {}, 404, std::nullopt},
        {"/ret1000/a", {}, 200, "/x"},
        {"/hello/a", {}, 200, "hello"},
        {"/cond/a", {}, 200, "/second"},
        {"/cond/a", {{"x-flag", "on"}}, 403, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target, c.headers);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->body.is_empty());  // never an error page
        EXPECT_EQ(r->headers.get("location") ? std::optional<std::string>(*r->headers.get("location")) : std::nullopt,
                  c.location);
        // Answers given by a return rule still pass through the steps that add the site's headers
        // and the request id.
        EXPECT_EQ(*r->headers.get("x-site"), "yes");
        EXPECT_TRUE(r->headers.contains("x-request-id"));
    }
    EXPECT_EQ(seen->calls, 0);
}

TEST_F(RulesTest, RewritesAndReRoutes) {
    // The rule turns the path into "/new/a" and its last flag starts a new match, which finds
    // "/new/". The rule gives no query, so the request's "x=1" is carried over, and the recorded
    // facts must agree with the new target.
    ASSERT_TRUE(get("/old/a?x=1").ok());
    EXPECT_EQ(seen->route_path, "/new/");
    EXPECT_EQ(seen->target, "/new/a?x=1");
    EXPECT_EQ(seen->facts.routing_path, "/new/a");
    EXPECT_EQ(seen->facts.request_uri, "/new/a?x=1");
    // The variables the back end sees belong to the rewritten request.
    EXPECT_EQ(*seen->vars.find("request_uri"), "/new/a?x=1");
    EXPECT_EQ(*seen->vars.find("uri"), "/new/a");

    // A query the rule gives goes first, the request's after it; a replacement ending in "?"
    // drops the request's.
    const std::pair<const char*, const char*> queries[] = {
        {"/q/a?x=1", "/new/a?page=2&x=1"}, {"/q/a", "/new/a?page=2"},  {"/q/a?", "/new/a?page=2"},
        {"/bare/a?x=1", "/new/a"},         {"/bare/a", "/new/a"},
    };
    // An empty request query adds nothing: "/q/a?" ends as "/new/a?page=2" without a trailing "&".
    for (const auto& [target, rewritten] : queries) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(get(target).ok());
        EXPECT_EQ(seen->route_path, "/new/");
        EXPECT_EQ(seen->target, rewritten);
        EXPECT_EQ(seen->facts.request_uri, rewritten);
    }

    // An absolute target keeps its scheme and host and only the path is exchanged, while
    // `request_uri` holds the path form alone. The bare "?" stays because the rule brings no
    // query. Since break ends the chain at "/chain/c", the route is still "/chain/".
    ASSERT_TRUE(get("http://example.com/chain/a?").ok());
    EXPECT_EQ(seen->route_path, "/chain/");
    EXPECT_EQ(seen->target, "http://example.com/chain/c?");
    EXPECT_EQ(seen->facts.request_uri, "/chain/c?");
}

// The variables are built when first read: the back end must see those of the request as
// the rules left it, with the header sources over the request's own (a Host header's
// `http_host`), whether or not a rule read them before.
TEST_F(RulesTest, VariablesReadLateFollowTheRequest) {
    // `expected` names just the variables a row is about; others may exist beside them.
    struct Case {
        const char* target;
        Headers headers;
        std::vector<std::pair<const char*, const char*>> expected;
    };
    // The rows cover a request no rule touches, one that is re-routed, an absolute target whose
    // host differs from the Host header, and a chain ended by break. In the last, the cookie `k`
    // occurs twice and the later value, "w", is the one seen.
    const std::vector<Case> cases = {
        {"/files/a?p=1", {}, {{"uri", "/files/a"}, {"request_uri", "/files/a?p=1"}, {"arg_p", "1"}, {"host", "example.com"}}},
        {"/old/a?x=1", {}, {{"uri", "/new/a"}, {"request_uri", "/new/a?x=1"}, {"arg_x", "1"}}},
        {"http://other.example/files/b", {{"x-flag", "on"}},
         {{"http_host", "example.com"}, {"http_x_flag", "on"}, {"uri", "/files/b"}}},
        {"/chain/a", {{"cookie", "k=v; k=w"}}, {{"uri", "/chain/c"}, {"cookie_k", "w"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ASSERT_TRUE(get(c.target, c.headers).ok());
        for (const auto& [name, value] : c.expected) {
            // A missing variable gives a null pointer, so the check has to stop the test before
            // the value is read.
            const std::string* v = seen->vars.find(name);
            ASSERT_NE(v, nullptr) << name;
            EXPECT_EQ(*v, value) << name;
        }
    }
}

// A rewrite works on the request's decoded path; the target forwarded to back ends carries the
// new path encoded, and the request's query as it came.
TEST_F(RulesTest, RewritesCarryTheNewPathEncoded) {
    struct Case {
        const char* target;
        const char* rewritten;
    };
    // Path and query are treated differently: braces, bar and caret in the path are encoded, while
    // a lone "%" or a quote in the query passes unchanged. "caf%C3%A9" is decoded before the rule
    // and encoded once after it, so it does not become "%25C3". "/%6Fld/x" reaches the "/old/"
    // location because matching uses the decoded path.
    const std::vector<Case> cases = {
        {"/old/x?filter[a]=1", "/new/x?filter[a]=1"},
        {"/old/{a}|b^c?q=%", "/new/%7Ba%7D%7Cb%5Ec?q=%"},
        {"/old/caf\xc3\xa9?k=\"v\"", "/new/caf%C3%A9?k=\"v\""},
        {"/old/caf%C3%A9", "/new/caf%C3%A9"},
        {"/old/a%20b%25", "/new/a%20b%25"},
        {"/%6Fld/x", "/new/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_NE(r->status, 400);
        EXPECT_EQ(seen->target, c.rewritten);
    }
}

TEST_F(RulesTest, RuleRefusals) {
    // This rule replaces the path with itself and asks for a new match, which finds the same
    // location again. Without a bound on the rounds the request would never end.
    expect_error_page(get("/loop/a"), 500, "rewrite loop detected");
    // The pattern "^" matches the empty start, so the new path is "/nowhere/lost/a". The site has
    // no "/" location to catch it.
    expect_error_page(get("/lost/a"), 404, "rewritten location not found");

    // A rewritten path settles like a client's: one that climbs above the root has no form.
    auto climb = get("/climb/a");
    // The rule puts "/../x" in front, giving "/../x/climb/a", whose ".." steps above the root.
    // This answer has a plain text body and the site's headers, so it is checked by hand.
    ASSERT_TRUE(climb.ok());
    EXPECT_EQ(climb->status, 400);
    EXPECT_EQ(body_text(*climb), "invalid rewritten URI");
    EXPECT_EQ(*climb->headers.get("x-site"), "yes");

    struct Case {
        const char* target;
        std::uint16_t status;
        const char* location;
    };
    // The patterns explain the two locations: "^.*$" replaces the whole path with "/x", while "^"
    // inserts "/x" before "/perm/foo".
    for (const Case& c : {Case{"/redir/a?q=1", 302, "/x"}, Case{"/perm/foo", 301, "/x/perm/foo"}}) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(*r->headers.get("location"), c.location);  // the query is not carried over
        EXPECT_TRUE(r->body.is_empty());
    }
    EXPECT_EQ(seen->calls, 0);
}

// The request carries no Origin header, so OPTIONS alone is enough for the automatic answer in a
// location with CORS rules. The location's own headers are added to it as well.
TEST_F(RulesTest, CorsPreflight) {
    auto r = call(request("OPTIONS", "/api/x", {{"host", "example.com"}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 204);
    EXPECT_TRUE(r->body.is_empty());
    EXPECT_TRUE(r->headers.contains("access-control-allow-origin"));
    EXPECT_EQ(*r->headers.get("x-loc"), "api");
    EXPECT_EQ(seen->calls, 0);
    // The request id makes this line unique to the request, so a count of 1 shows that the early
    // answer was logged, and logged once.
    const std::string line = "http main /api/x 204 ip=192.0.2.1 req=" + *r->headers.get("x-request-id");
    const auto lines = site_log_lines("main");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);

    // Without automatic answers the request goes on to the back end.
    ASSERT_TRUE(call(request("OPTIONS", "/quiet/x", {{"host", "example.com"}})).ok());
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->method, "OPTIONS");
}

TEST_F(RulesTest, UpgradeRefusals) {
    using V = core::HttpVersion;
    // The Connection header holds a list, and the upgrade token has to be found in it next to
    // "keep-alive".
    const std::initializer_list<std::pair<std::string_view, std::string_view>> upgrade = {
        {"host", "example.com"}, {"upgrade", "websocket"}, {"connection", "keep-alive, Upgrade"}};
    struct Case {
        const char* name;
        core::Request req;
        bool tls;
        std::uint16_t status;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({"proxy upgrade over HTTP/2", request("GET", "/api/x", upgrade, V::Http2), false, 426,
                     "websocket upgrades require HTTP/1.1"});
    cases.push_back({"proxy upgrade over HTTP/3", request("GET", "/api/x", upgrade, V::Http3), true, 426,
                     "websocket upgrades require HTTP/1.1"});
    cases.push_back({"proxy upgrade switched off", request("GET", "/ws/x", upgrade), false, 426,
                     "websocket upgrades disabled for this route"});
    // gRPC locations want HTTP/2 itself, not merely something newer than HTTP/1.1: the HTTP/3 row
    // below is refused with the same message.
    cases.push_back({"gRPC over HTTP/1.1", request("POST", "/grpc/x", {{"host", "example.com"}}), false, 426,
                     "gRPC requires HTTP/2"});
    cases.push_back({"gRPC over HTTP/3", request("POST", "/grpc/x", {{"host", "example.com"}}, V::Http3), true, 426,
                     "gRPC requires HTTP/2"});
    // This location has neither files, a back end nor a return rule, so a matched request has
    // nothing to answer it.
    cases.push_back({"no back end", request("GET", "/manual/x", {{"host", "example.com"}}), false, 404,
                     "manual route matched but no return rule applied"});
    // The cases are not const because each request is moved into its call and can be sent once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call(std::move(c.req), c.tls);
        expect_error_page(r, c.status, c.message);
        // These refusals go out without the site's headers, unlike the one a static location gives
        // for the same status in the next test.
        EXPECT_FALSE(r->headers.contains("x-site"));
    }
    EXPECT_EQ(seen->calls, 0);

    // Admitted: an upgrade the location allows, gRPC over HTTP/2.
    ASSERT_TRUE(call(request("GET", "/api/x", upgrade)).ok());
    ASSERT_TRUE(call(request("POST", "/grpc/x", {{"host", "example.com"}}, V::Http2)).ok());
    EXPECT_EQ(seen->calls, 2);
}

// A static location refuses upgrades with its site's headers, on the road of served answers.
TEST_F(RulesTest, StaticLocationsRefuseUpgrades) {
    // Either sign is enough to count as an upgrade: the WebSocket key alone, or the Upgrade and
    // Connection pair without a key.
    const std::vector<Headers> refused = {{{"sec-websocket-key", "dGhlIHNhbXBsZQ=="}},
                                          {{"upgrade", "websocket"}, {"connection", "upgrade"}}};
    for (const Headers& headers : refused) {
        auto r = get("/files/x", headers);
        expect_error_page(r, 426, "websocket upgrades are not supported on static routes");
        EXPECT_EQ(*r->headers.get("x-site"), "yes");
        // The line is matched with its request id, so the two rounds of the loop cannot count each
        // other's entry.
        const std::string line = "http main /files/x 426 ip=192.0.2.1 req=" + *r->headers.get("x-request-id");
        const auto lines = site_log_lines("main");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
    }
    EXPECT_EQ(seen->calls, 0);
}

}  // namespace
}  // namespace kirvo::pipeline
