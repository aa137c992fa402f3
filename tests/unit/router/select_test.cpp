/*
 * Follows a request through route selection: the Host value is normalised, sites are tried by
 * exact name, wildcard, catch-all and default, each only where it listens on the endpoint, and
 * then a location is picked inside the site. The early tests pin the pure matching helpers, and
 * several hold a fast path against a plain one. The FindRouteTest cases build small routers from
 * site records and read back which site and location won. Some copy a built router and replace one
 * of its tables, which leaves the built one as it was.
 */
#include <gtest/gtest.h>

#include "core/listen_addr.hpp"
#include "table_fixtures.hpp"

namespace kirvo::router {
namespace {

using namespace testing;
using config::RouteConfig;
using config::SiteConfig;
using V = std::vector<std::string>;

TEST(SelectTest, NormalizeHost) {
    struct Case {
        std::string_view in, out;
    };
    // Spaces, including Unicode ones, go first, then a numeric or empty port, then trailing dots,
    // so "example.com.:80" loses both. Just the last colon is considered, which turns "a:1:2" into
    // "a:1", and a port that is not a number stays. Bracketed addresses end at the bracket. Case
    // is kept, as the matching functions ignore it.
    const std::vector<Case> cases = {
        {"Example.COM:8080", "Example.COM"},
        {"[2001:db8::1]:443", "[2001:db8::1]"},
        {"[2001:db8::1]:", "[2001:db8::1]"},
        {"[2001:db8::1]:abc", "[2001:db8::1]"},  // after "]:" nothing is checked
        {"[::1]", "[::1]"},
        {"[::1].", "[::1]"},
        {"example.com.", "example.com"},
        {"example.com:", "example.com"},
        {"example.com.:80", "example.com"},
        {"example.com:abc", "example.com:abc"},
        {"..", ""},
        {"  host \t", "host"},
        {"\u00a0host\u3000", "host"},
        {"", ""},
        {"a:1:2", "a:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(Router::normalize_host(c.in), c.out);
    }
}

TEST(SelectTest, HostMatches) {
    struct Case {
        std::string_view pattern, host;
        bool want;
    };
    // "*." stands for exactly one label and "**." for one or more, so neither covers the bare
    // name; a leading "." covers the bare name and anything below it. A label must not be empty,
    // and "badexample.com" shows that a suffix has to begin at a dot. An empty pattern does not
    // match even an empty host.
    const std::vector<Case> cases = {
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "A.Example.COM", true},
        {"*.EXAMPLE.com", "a.example.com", true},
        {"*.example.com", "a.b.example.com", false},
        {"*.example.com", "example.com", false},
        {"*.example.com", ".example.com", false},
        {"**.example.com", "a.example.com", true},
        {"**.example.com", "a.b.example.com", true},
        {"**.example.com", "example.com", false},
        {"**.example.com", ".example.com", false},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {".example.com", "badexample.com", false},
        {".example.com", ".example.com", false},  // neither the name itself nor longer
        {"*", "anything.at.all", true},
        {"*", "", true},
        {"", "", false},
        {"", "x", false},
        {"example.com", "EXAMPLE.COM", true},
        {"example.com", "www.example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + std::string(c.host));
        EXPECT_EQ(host_matches(c.pattern, c.host), c.want);
    }
}

TEST(SelectTest, WildcardNames) {
    // What counts is the start of the name: a lone star, or a leading ".", "*." or "**.". A star
    // anywhere else leaves it an ordinary name.
    for (auto n : {"*", ".", "*.a", "**.a", ".a"}) EXPECT_TRUE(is_wildcard_server_name(n)) << n;
    for (auto n : {"a", "a.*", "x*.a", "", "**a"}) EXPECT_FALSE(is_wildcard_server_name(n)) << n;
}

TEST(SelectTest, SiteSupportsListener) {
    // The last entry is a bare port, so both sides of the comparison need normalising: the
    // configured address and the listener asked for.
    const std::vector<config::ListenConfig> listens = {listen_on("0.0.0.0:8080"), listen_on("[::]:8443", true),
                                                       listen_on("443", true)};
    struct Case {
        bool tls;
        std::string_view listener;
        bool want;
    };
    const std::vector<Case> cases = {
        {false, "8080", true},  // a bare port is 0.0.0.0:port
        {false, "0.0.0.0:8080", true},
        {true, "0.0.0.0:8080", false},  // a TLS connection never uses a plain entry
        {true, "[::]:8443", true},
        {false, "[::]:8443", false},
        {true, "0.0.0.0:443", true},
        {true, "443", true},
        {false, "127.0.0.1:8080", false},
        {false, " 8080", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listener) + (c.tls ? " tls" : ""));
        EXPECT_EQ(site_supports_listener(listens, c.tls, c.listener), c.want);
        std::vector<ListenerKey> keys;
        // The same question is put to keys normalised ahead of time. Both forms have to agree, or
        // a site could be accepted by one path and missed by the other.
        for (const auto& l : listens) keys.push_back({core::normalize_listen_addr(l.address), l.ssl});
        // Lives outside the call, so a result that refers to it stays valid during the comparison.
        std::string storage;
        EXPECT_EQ(keys_support_listener(keys, c.tls, normalized_listener(c.listener, storage)), c.want);
    }
    // A site without listen entries supports no endpoint.
    EXPECT_FALSE(site_supports_listener({}, false, "80"));
}

TEST(SelectTest, NormalizedListenerAgreesWithTheSharedNormaliser) {
    for (std::string_view t : {"8080", "", " 80", "0.0.0.0:80", "[::]:443", "[::1]", "*:8080", "localhost", "x:y"}) {
        std::string storage;
        EXPECT_EQ(normalized_listener(t, storage), core::normalize_listen_addr(t)) << t;
    }
}

TEST(SelectTest, WildcardIndexAgreesWithAFullScan) {
    // Includes a repeated "*", two spellings of one pattern, suffixes nested in each other and
    // patterns with empty labels, the places where an index keyed by suffix could drop or double
    // an entry.
    const V patterns = {"*.example.com", "**.example.com", ".example.com", "*", ".", "*.a.example.com",
                        "**.b.example.com", ".com", "*.com", "**.com", "*.", "**.", "*..x", "**..x", ".x",
                        "*.EXAMPLE.com", ".a.example.com", "*.b.example.com", "*"};
    std::vector<SiteConfig> sites;
    for (std::size_t i = 0; i < patterns.size(); ++i)
        sites.push_back(site_named("s" + std::to_string(i), {patterns[i]}, {listen_on("0.0.0.0:80")}));
    auto r = build(sites);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Grows to 20000 characters, ten thousand labels, so the index also has to give the right
    // answer for a host far deeper than the patterns.
    std::string many_labels;
    while (many_labels.size() < 20000) many_labels += "x.";
    const V hosts = {"example.com", "a.example.com", "A.Example.COM", "a.b.example.com", "x.a.example.com", "com",
                     "", "x", "a..x", "b.a..x", "..x", "a.", "b.com", "deep.b.example.com", "notexample.com",
                     many_labels + "b.example.com", many_labels + "a..x", many_labels};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        // The expected answer, found the slow way: test every entry with host_matches and keep the
        // positions that fit.
        std::vector<std::size_t> scan;
        const auto& list = *r->wildcard_hosts;
        for (std::size_t pos = 0; pos < list.size(); ++pos)
            if (host_matches(list[pos].pattern, host)) scan.push_back(pos);
        // Longer patterns come first and equal lengths keep list order. An unstable sort could
        // swap equal entries and make the comparison fail by chance.
        std::stable_sort(scan.begin(), scan.end(), [&](std::size_t a, std::size_t b) {
            return list[a].pattern.size() > list[b].pattern.size();
        });
        EXPECT_EQ(r->wildcard_matches(host), scan);
    }
}

// Sites that differ in names, listeners and locations, for the group rules.
class FindRouteTest : public ::testing::Test {
protected:
    // The locations that site_named supplies are cleared, so a site answers just for the paths a
    // test lists.
    static SiteConfig site(std::string name, V names, std::vector<config::ListenConfig> listens, V locations) {
        SiteConfig s = site_named(std::move(name), std::move(names), std::move(listens));
        s.location.clear();
        for (auto& p : locations) s.location.push_back(static_at(p));
        return s;
    }

    // Returns nullopt when no route is found, otherwise "site path" as text, for example "exact
    // /cart". One comparison then checks both the site and the location.
    std::optional<std::string> pick(const Router& r, std::string_view host, std::string_view path = "/",
                                    bool tls = false, std::string_view listener = "0.0.0.0:80") {
        auto m = r.find_route(host, path, tls, listener);
        if (!m) return std::nullopt;
        return m->site->name + " " + m->route->matcher.path;
    }
};

TEST_F(FindRouteTest, GroupOrderAndFallThrough) {
    auto r = build({
        site("exact-other-port", {"example.com"}, {listen_on("0.0.0.0:81")}, {"/"}),
        site("wild-short", {"*.example.com"}, {listen_on("0.0.0.0:80")}, {"/"}),
        site("wild-long", {"**.example.com"}, {listen_on("0.0.0.0:80")}, {"/"}),
        site("dot", {".example.com"}, {listen_on("0.0.0.0:80")}, {"/"}),
        site("catch", {"_"}, {listen_on("0.0.0.0:82")}, {"/"}),
        site("default", {"default.test"}, {listen_on("0.0.0.0:83")}, {"/"}),
        site("exact-api", {"api.test"}, {listen_on("0.0.0.0:80")}, {"/only"}),
        site("catch-80", {"*.other"}, {listen_on("0.0.0.0:80")}, {"/"}),
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Patch in a default site; flags would normally come from the records.
    Router router = *r;
    // Positions follow the order of the list above, so 5 is the site named default. Just the copy
    // changes.
    router.default_site = 5;
    struct Case {
        const char* name;
        std::string_view host, path, listener;
        std::optional<std::string> want;
    };
    // A group is used only if one of its sites listens on the endpoint; otherwise the search moves
    // on. On port 80 "example.com" skips its exact site, which listens on 81, and reaches the dot
    // pattern. "a.example.com" fits three patterns of 14, 13 and 12 characters, and the longest
    // wins. The default site needs a matching listener too, so port 84 finds nothing.
    const std::vector<Case> cases = {
        {"exact on its port", "Example.COM:81", "/", "0.0.0.0:81", "exact-other-port /"},
        {"exact not listening: wildcards, longest first", "a.example.com", "/", "0.0.0.0:80", "wild-long /"},
        {"exact not listening: dot pattern covers the bare name", "example.com", "/", "0.0.0.0:80", "dot /"},
        {"two labels: only ** and .", "a.b.example.com", "/", "0.0.0.0:80", "wild-long /"},
        {"no name: catch-all on its port", "nothing.test", "/", "0.0.0.0:82", "catch /"},
        {"no catch-all there: default site", "nothing.test", "/", "0.0.0.0:83", "default /"},
        {"nothing listening", "nothing.test", "/", "0.0.0.0:84", std::nullopt},
        {"exact group without a location ends the search", "api.test", "/x", "0.0.0.0:80", std::nullopt},
        {"exact group with a location", "api.test", "/only/x", "0.0.0.0:80", "exact-api /only"},
        {"bare port listener", "a.example.com", "/", "80", "wild-long /"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick(router, c.host, c.path, false, c.listener), c.want);
    }
}

TEST_F(FindRouteTest, EqualLengthWildcardsKeepListOrderAndFallBackWithinGroup) {
    auto r = build({
        site("first", {"*.example.com"}, {listen_on("0.0.0.0:80")}, {"/a"}),
        site("second", {"*.example.com"}, {listen_on("0.0.0.0:80")}, {"/b"}),
        site("catch", {"_"}, {listen_on("0.0.0.0:8080")}, {"/"}),
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
    // Both patterns have the same length, so the earlier site is asked first. It has no location
    // for /b, and the second then gets its chance. For /c neither has one, and the search stops.
    EXPECT_EQ(pick(*r, "x.example.com", "/a"), "first /a");
    EXPECT_EQ(pick(*r, "x.example.com", "/b"), "second /b");  // next candidate of the same group
    EXPECT_EQ(pick(*r, "x.example.com", "/c"), std::nullopt);
}

TEST_F(FindRouteTest, ExactGroupFailureIgnoresCatchAllAndDefault) {
    SiteConfig exact = site("exact", {"shop.test"}, {listen_on("0.0.0.0:80")}, {"/cart"});
    SiteConfig dflt = site("dflt", {"d.test"}, {listen_on("0.0.0.0:80")}, {"/"});
    dflt.default_site = true;
    SiteConfig other = site("other", {"o.test"}, {listen_on("0.0.0.0:80")}, {"/"});
    auto r = build({exact, dflt, other});
    ASSERT_TRUE(r.ok()) << r.error().display();
    // A catch-all site keeps its port to itself, so mark one by hand to show it is not consulted.
    Router router = *r;
    // The third member lists the catch-all sites; 2 is the position of other. An exact match for
    // shop.test that has no location for /x must not reach it, although it would accept every
    // path.
    router.selection = std::make_shared<SelectionIndex>(SelectionIndex{{}, {}, {2}});
    EXPECT_EQ(pick(router, "shop.test", "/x"), std::nullopt);
    EXPECT_EQ(pick(router, "shop.test", "/cart"), "exact /cart");
    EXPECT_EQ(pick(router, "unknown.test", "/x"), "other /");  // catch-all before default
    // With no catch-all listed, the default site is next. The same host, path and endpoint were
    // asked a moment ago, so the answer remembered under the earlier index must not come back.
    router.selection = std::make_shared<SelectionIndex>();
    EXPECT_EQ(pick(router, "unknown.test", "/x"), "dflt /");

    auto alone = build({site("catch", {"_"}, {listen_on("0.0.0.0:80")}, {"/"})});
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(pick(*alone, "whatever", "/x"), "catch /");
    EXPECT_EQ(pick(*alone, "", "/x"), "catch /");
    // The catch-all listens without TLS, and accepting any name does not make it accept any
    // connection.
    EXPECT_EQ(pick(*alone, "whatever", "/x", true), std::nullopt);  // no TLS entry
}

// Answers are remembered per thread by host and endpoint: each table must still give its own,
// whichever table was asked before and whatever was built where an earlier table lay.
TEST_F(FindRouteTest, RememberedAnswersBelongToTheirTable) {
    auto one = build({site("one", {"a.test"}, {listen_on("0.0.0.0:80")}, {"/"})});
    auto two = build({site("two", {"a.test"}, {listen_on("0.0.0.0:80")}, {"/"}),
                      site("two-b", {"b.test"}, {listen_on("0.0.0.0:81")}, {"/"})});
    ASSERT_TRUE(one.ok() && two.ok());
    // The first round can fill the memory and the later ones can read from it. Alternating between
    // the two tables for one host would show an answer leaking from one to the other.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(pick(*one, "a.test"), "one /");
        EXPECT_EQ(pick(*two, "a.test"), "two /");
        EXPECT_EQ(pick(*one, "b.test", "/", false, "0.0.0.0:81"), std::nullopt);
        EXPECT_EQ(pick(*two, "b.test", "/", false, "0.0.0.0:81"), "two-b /");
        // A bare port and its full address have to give the same answer, while the TLS flag below
        // makes it a different endpoint.
        EXPECT_EQ(pick(*two, "b.test", "/", false, "81"), "two-b /");
        EXPECT_EQ(pick(*two, "b.test", "/", true, "0.0.0.0:81"), std::nullopt);
    }
    // More hosts than are remembered at once, then the first again.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pick(*one, "h" + std::to_string(i) + ".test"), std::nullopt);
    EXPECT_EQ(pick(*one, "a.test"), "one /");
    // Tables built one after the other, each dropped before the next.
    for (const char* name : {"first", "second", "third"}) {
        // Each table is freed at the end of its turn, so the next may be placed at the same
        // address. Host and endpoint are also the same, so a memory that knew a table by its
        // address alone could answer "first /" for the second one.
        auto t = build({site(name, {"c.test"}, {listen_on("0.0.0.0:80")}, {"/"})});
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(pick(*t, "c.test"), std::string(name) + " /");
    }
    // The protocols of an endpoint, likewise per table.
    EXPECT_TRUE(one->protocols_for("0.0.0.0:80", false).http1);
    // Port 81 belongs to the other table, so this one reports no HTTP/1 there. It is asked again
    // after the other table has answered yes.
    EXPECT_FALSE(one->protocols_for("0.0.0.0:81", false).http1);
    EXPECT_TRUE(two->protocols_for("0.0.0.0:81", false).http1);
    EXPECT_FALSE(one->protocols_for("0.0.0.0:81", false).http1);
}

TEST_F(FindRouteTest, WildcardStarMatchesEverythingIncludingEmptyHost) {
    auto r = build({site("star", {"*"}, {listen_on("0.0.0.0:80")}, {"/"})});
    ASSERT_TRUE(r.ok());
    // A star takes part as a wildcard and accepts even an empty host, where "*.name" patterns need
    // a label.
    EXPECT_EQ(pick(*r, ""), "star /");
    EXPECT_EQ(pick(*r, "[::1]:80"), "star /");
}

TEST_F(FindRouteTest, LocationPreference) {
    auto loc = [](std::string modifier, std::string path) {
        RouteConfig r = with_modifier(std::move(modifier), std::move(path));
        r.root = "/srv";
        return r;
    };
    SiteConfig s = site("s", {"s.test"}, {listen_on("0.0.0.0:80")}, {});
    // Positions in this list are the expected values below. Entries 1 and 2 share a path, as do 8
    // and 9, so that ties are covered, and some paths fit both a prefix and an expression.
    s.location = {static_at("/api"),
                  static_at("/api/v1"),
                  static_at("/api/v1"),  // an equal path later never replaces the first
                  loc("~", "^/api/v1/img/.*\\.png$"),
                  loc("~*", "\\.JPG$"),
                  loc("~", "^/api/v1/(?<rest>users)$"),
                  loc("^~", "/static/"),
                  loc("~", "\\.css$"),
                  loc("=", "/api/v1/users"),
                  loc("=", "/api/v1/users"),
                  static_at(""),
                  static_at("/")};
    auto r = build({s});
    ASSERT_TRUE(r.ok()) << r.error().display();
    struct Case {
        std::string_view path;
        std::optional<std::size_t> route;  // index into the location list
    };
    // An exact location wins first. Otherwise the longest prefix is found; if it is "^~" it wins,
    // else the first matching expression does, and the plain prefix is the fallback. So
    // "/static/site.css" stays with 6 although 7 also matches, while "/other/site.css" goes to 7
    // over the "/" at 11.
    const std::vector<Case> cases = {
        {"/api/v1/users", 8},        // the first exact match beats everything
        {"/api/v1/users/", 1},       // longest prefix, first of equal length
        {"/apiv2", 0},               // no segment boundary required
        {"/api/v1/img/a.png", 3},    // an expression beats a longer plain prefix
        {"/api/v1/a.jpg", 4},        // case-insensitive expression
        {"/api/v1/a.JpG", 4},
        {"/static/site.css", 6},     // "^~" beats the expression
        {"/other/site.css", 7},
        {"/nothing", 11},            // "/" matches every path
        {"", 11},                    // the empty path too
    };
    const auto& routes = (*r->sites)[0].routes;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto m = r->find_route("s.test", c.path, false, "0.0.0.0:80");
        ASSERT_TRUE(m.has_value());
        // Compared by address, because routes with equal paths could not be told apart by their
        // text. The direct call below has to pick the same element as the full search.
        EXPECT_EQ(m->route.get(), &routes[*c.route]);
        EXPECT_EQ(match_site_route(routes, c.path), &routes[*c.route]);
    }
}

TEST_F(FindRouteTest, EmptyAndMissingPrefixes) {
    SiteConfig s = site("s", {"s.test"}, {listen_on("0.0.0.0:80")}, {});
    s.location = {static_at(""), static_at("/a")};
    auto r = build({s});
    ASSERT_TRUE(r.ok());
    // If the empty prefix counted, it would match this path, as every path begins with it.
    EXPECT_EQ(pick(*r, "s.test", "/b"), std::nullopt);  // an empty prefix is never chosen
    EXPECT_EQ(pick(*r, "s.test", "/abc"), "s /a");
    // An expression route without a compiled pattern matches nothing.
    std::vector<Route> routes(1);
    routes[0].matcher.match_kind = MatchKind::Regex;
    // The kind says expression but no pattern is set, so the matcher has to test for one before
    // searching.
    EXPECT_EQ(match_site_route(routes, "/x"), nullptr);
}

TEST_F(FindRouteTest, RegexRouteCapturesAreAvailable) {
    SiteConfig s = site("s", {"s.test"}, {listen_on("0.0.0.0:80")}, {});
    RouteConfig user = with_modifier("~", "^/u/(?<id>[0-9]+)/(\\w+)$");
    user.root = "/srv";
    s.location = {user};
    auto r = build({s});
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto m = r->find_route("s.test", "/u/42/edit", false, "0.0.0.0:80");
    ASSERT_TRUE(m);
    Captures c;
    // The match result holds the site and route and no captures here, so the expression is run
    // again on the same path to get them. Unnamed groups are numbered after the named one: id is 1
    // and the last part is 2.
    ASSERT_TRUE(m->route->matcher.regex->search("/u/42/edit", c));
    EXPECT_EQ(c.named("id"), "42");
    EXPECT_EQ(c.group(2), "edit");
    EXPECT_FALSE(r->find_route("s.test", "/u/x/edit", false, "0.0.0.0:80"));
}

TEST_F(FindRouteTest, ResultsShareTheTableAndItsPools) {
    SiteConfig s = site("s", {"s.test"}, {listen_on("0.0.0.0:80")}, {});
    RouteConfig api = prefix("/api");
    // Two backends are needed for the counter check below, since a pool with one never advances
    // its round-robin counter.
    api.proxy_pass = V{"http://a", "http://b"};
    s.location = {api};
    auto r = build({s});
    ASSERT_TRUE(r.ok());
    // Capitals and a trailing dot in the host, and a bare port in the second call, still lead to
    // the same route object.
    auto m1 = r->find_route("S.TEST.", "/api/x", false, "0.0.0.0:80");
    auto m2 = r->find_route("s.test", "/api/y", false, "80");
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->site.get(), &(*r->sites)[0]);
    EXPECT_EQ(m1->route.get(), m2->route.get());
    const UpstreamPool* pool = m1->route->backend.pool();
    pool->ordered_candidate_indices(std::nullopt, std::nullopt, "/");
    // The turn was taken through the result's pool and shows up in the table's pool, so requests
    // rotate together and do not each start at the first backend.
    EXPECT_EQ((*r->sites)[0].routes[0].backend.pool()->round_robin(), 1u);
    // A result keeps the table alive on its own.
    std::shared_ptr<const Route> kept;
    {
        auto tmp = build({s});
        // The router and the rest of the match are gone after this block. The route pointer alone
        // has to keep its data alive, or the read below would touch freed memory.
        kept = tmp->find_route("s.test", "/api", false, "80")->route;
    }
    EXPECT_EQ(kept->matcher.path, "/api");
}

TEST_F(FindRouteTest, OutOfRangeIndicesAreSkipped) {
    auto r = build({site("a", {"a.test"}, {listen_on("0.0.0.0:80")}, {"/"})});
    ASSERT_TRUE(r.ok());
    Router broken = *r;
    // A changed copy of the shared table, so the built router keeps its own. The list for a.test
    // becomes 7, 0 with just one site present: 7 has to be passed over without ending the search,
    // so that 0 is still tried.
    auto exact = std::make_shared<ExactHostTable>(*r->exact_hosts);
    (*exact)["a.test"].insert((*exact)["a.test"].begin(), 7);
    broken.exact_hosts = exact;
    // Out of range too, so an unknown host ends with no route and not with a read past the site
    // list.
    broken.default_site = 9;
    EXPECT_EQ(pick(broken, "a.test"), "a /");
    EXPECT_EQ(pick(broken, "b.test"), std::nullopt);
}

TEST_F(FindRouteTest, EmptyRouterFindsNothing) {
    // Never built, so there are no sites to look through. Both calls have to cope with that and
    // give an empty answer.
    Router r;
    EXPECT_FALSE(r.find_route("x", "/", false, "80"));
    EXPECT_EQ(r.protocols_for("80", false), ListenerProtocols{});
}

}  // namespace
}  // namespace kirvo::router
