/*
 * Checks how a location record, its site and the named upstream blocks are turned into a route by
 * build_route, and which error text comes out when they cannot be. Small helpers make the records,
 * then `must` returns the built route or `error_of` the text of the refusal, and the tests compare
 * single fields of the result. Tables of cases cover the rules that depend on one input, while the
 * inheritance test changes the same site and location step by step. Tests about log events open a
 * capture before they build, since the events are raised during the build.
 */
#include <gtest/gtest.h>

#include <limits>

#include "logging/capture.hpp"
#include "router/build.hpp"
#include "table_fixtures.hpp"

namespace kirvo::router {
namespace {

using namespace testing;
using config::RouteConfig;
using config::SiteConfig;
using V = std::vector<std::string>;

// Default site of both build helpers. It is const, so a test that needs other site settings
// changes a copy. The name matters as well: the verification warning is expected to carry "site"
// in its field of that name.
const SiteConfig BASE_SITE = [] {
    SiteConfig s;
    s.name = "site";
    return s;
}();

// For records that must build. The check is an EXPECT because gtest's fatal ASSERT checks can only
// stand in functions returning void; on failure the error's display text goes into the report.
Route must(const RouteConfig& loc, const SiteConfig& site = BASE_SITE, const UpstreamBlocks& blocks = {}) {
    auto r = build_route(loc, site, blocks);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return std::move(r).value();
}

// For records that must be refused. A record that builds after all yields "<ok>", which equals no
// wanted text, so the mismatch shows up in the caller's comparison. The error kind is checked here
// once for all callers.
std::string error_of(const RouteConfig& loc, const SiteConfig& site = BASE_SITE, const UpstreamBlocks& blocks = {}) {
    auto r = build_route(loc, site, blocks);
    if (r.ok()) return "<ok>";
    EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError));
    return r.error().text();
}

// Leaves flag, redirect, status and condition at their defaults; tests that need them set them on
// the returned rule.
config::RewriteRuleConfig rewrite_rule(std::string re, std::string replacement) {
    config::RewriteRuleConfig r;
    r.regex = std::move(re);
    r.replacement = std::move(replacement);
    return r;
}

// Sets proxy_pass even when `targets` is empty. That is not the same as leaving it unset: an empty
// list is refused for want of an upstream, while a plain prefix location becomes a manual route.
RouteConfig proxy_to(V targets, std::string path = "/p") {
    RouteConfig r = prefix(std::move(path));
    r.proxy_pass = std::move(targets);
    return r;
}

// `root` is optional so that the refusal of a PHP route without root can be tested. An empty
// `fastcgi` list still marks the location as PHP and is refused for lack of settings.
RouteConfig php_at(std::optional<std::string> root, V fastcgi) {
    RouteConfig r = prefix("/php");
    r.root = std::move(root);
    r.fastcgi_pass = std::move(fastcgi);
    return r;
}

// A modifier decides kind and priority over what the record holds: "^~" on a record marked Exact
// gives Prefix with priority. Without one the record's own kind stands, and PrefixStrict gets
// priority even if the record does not ask for it. Only the two regex kinds carry a compiled
// pattern.
TEST(BuildRouteTest, ModifiersAndMatchKinds) {
    // The first three members go into the location record, the last three are expected of the
    // route.
    struct Case {
        std::optional<std::string> modifier;
        config::MatchKind record_kind;
        bool record_priority;
        config::MatchKind kind;
        bool priority;
        bool has_regex;
    };
    using K = config::MatchKind;
    const std::vector<Case> cases = {
        {"=", K::Prefix, false, K::Exact, false, false},
        {"~", K::Prefix, false, K::Regex, false, true},
        {"~*", K::Prefix, false, K::RegexInsensitive, false, true},
        {"^~", K::Exact, false, K::Prefix, true, false},
        {std::nullopt, K::PrefixStrict, false, K::PrefixStrict, true, false},
        {std::nullopt, K::Prefix, true, K::Prefix, true, false},
        {std::nullopt, K::Prefix, false, K::Prefix, false, false},
        {std::nullopt, K::Regex, false, K::Regex, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modifier.value_or("<none>") + " " + std::to_string(static_cast<int>(c.record_kind)));
        // "/a" is valid both as a path and as a pattern, so one location serves every row.
        RouteConfig loc = prefix("/a");
        loc.modifier = c.modifier;
        loc.match_kind = c.record_kind;
        loc.prefix_priority = c.record_priority;
        Route r = must(loc);
        EXPECT_EQ(r.matcher.match_kind, c.kind);
        EXPECT_EQ(r.prefix_priority, c.priority);
        EXPECT_EQ(r.matcher.regex.has_value(), c.has_regex);
        EXPECT_EQ(r.matcher.path, "/a");
    }
}

// Case is ignored by wrapping the pattern in a (?i:...) group, not by changing its letters. The
// route's path keeps the text as configured, so the two differ on purpose.
TEST(BuildRouteTest, InsensitivePatternIsWrappedButPathKept) {
    Route r = must(with_modifier("~*", "\\.PNG$"));
    EXPECT_EQ(r.matcher.path, "\\.PNG$");
    ASSERT_TRUE(r.matcher.regex);
    EXPECT_EQ(r.matcher.regex->pattern(), "(?i:\\.PNG$)");
    EXPECT_TRUE(r.matcher.regex->search("/a.png"));
}

// The texts are compared whole, as they name the offending value. For regex errors the configured
// pattern comes first and the engine's message after it; with "~*" the message quotes the wrapped
// form, so "(" shows up a second time as "(?i:()".
TEST(BuildRouteTest, ErrorTexts) {
    // A block that exists but lists no servers: its name is found, yet it adds no target, and the
    // route fails just like one with an empty list.
    const UpstreamBlocks empty_block = {{"pool", config::UpstreamConfig{}}};
    struct Case {
        const char* name;
        RouteConfig loc;
        std::string want;
        UpstreamBlocks blocks = {};
    };
    // Works on its own copy of the record and returns it, so that a row can adjust a location
    // within a single expression.
    auto with = [](RouteConfig r, auto&& f) {
        f(r);
        return r;
    };
    // Look-behind and back-references are refused when the pattern is compiled, so such patterns
    // fail at build time and not at the first request. The proxy_protocol row fails by letter case
    // alone: "v1" is accepted, "V1" is not.
    const std::vector<Case> cases = {
        {"bad modifier", with_modifier("~~", "/x"), "invalid location modifier ~~ for path /x"},
        {"bad regex", with_modifier("~", "("), "invalid regex (: missing ): ("},
        {"bad insensitive regex", with_modifier("~*", "("), "invalid regex (: missing ): (?i:()"},
        {"look-behind", with_modifier("~", "(?<=a)b"),
         "invalid regex (?<=a)b: invalid perl operator: (?<"},
        {"priority on exact", with(with_modifier("=", "/x"), [](RouteConfig& r) { r.prefix_priority = true; }),
         "prefix_priority is only valid for prefix routes: /x"},
        {"priority on regex", with(with_modifier("~", "x"), [](RouteConfig& r) { r.prefix_priority = true; }),
         "prefix_priority is only valid for prefix routes: x"},
        {"proxy without targets", proxy_to({}), "proxy route requires at least one upstream"},
        {"grpc without targets", with(prefix("/g"), [](RouteConfig& r) { r.grpc_pass = V{}; }),
         "proxy route requires at least one upstream"},
        {"empty upstream block", proxy_to({"pool"}), "proxy route requires at least one upstream", empty_block},
        {"php without root", php_at(std::nullopt, {"127.0.0.1:9000"}), "php route requires root"},
        {"php without settings", php_at("/srv", {}), "php route requires php fpm config"},
        {"bad proxy_protocol", with(proxy_to({"http://b"}), [](RouteConfig& r) { r.proxy_protocol = "V1"; }),
         "invalid proxy_protocol value V1 on route /p"},
        {"bad split_path_info", with(prefix("/"), [](RouteConfig& r) { r.fastcgi_split_path_info = "^(.+\\.php)(/.*"; }),
         "invalid fastcgi_split_path_info regex ^(.+\\.php)(/.*: missing ): ^(.+\\.php)(/.*"},
        {"bad rewrite", with(prefix("/"), [](RouteConfig& r) { r.rewrite.push_back(rewrite_rule("(", "/x")); }),
         "invalid rewrite regex (: missing ): ("},
        {"back-reference in rewrite", with(prefix("/"), [](RouteConfig& r) { r.rewrite.push_back(rewrite_rule("(a)\\1", "/x")); }),
         "invalid rewrite regex (a)\\1: invalid escape sequence: \\1"},
        {"bad rewrite condition", with(prefix("/"),
                                       [](RouteConfig& r) {
                                           // The rule's own pattern is valid, so the error can
                                           // only come from its condition, whose text says "if
                                           // regex" and not "rewrite regex".
                                           config::RewriteRuleConfig rw = rewrite_rule("^/a", "/b");
                                           rw.condition_variable = "uri";
                                           rw.condition_operator = config::ConditionOperator::Match;
                                           rw.condition_value = "(";
                                           r.rewrite.push_back(rw);
                                       }),
         "invalid if regex (: missing ): ("},
        {"bad return condition", with(prefix("/"),
                                      [](RouteConfig& r) {
                                          config::ReturnConfig rt;
                                          rt.condition_variable = "uri";
                                          // The negated, case-insensitive operator compiles its
                                          // value in the same wrapped form as "~*", hence "(?i:()"
                                          // in the wanted text.
                                          rt.condition_operator = config::ConditionOperator::NotMatchInsensitive;
                                          rt.condition_value = "(";
                                          r.returns.push_back(rt);
                                      }),
         "invalid if regex (: missing ): (?i:()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.loc, BASE_SITE, c.blocks), c.want);
    }
}

// gRPC targets come before proxy targets, a root without targets gives a static route, and a
// location with none of these is manual and has no pool.
TEST(BuildRouteTest, BackendChoice) {
    const UpstreamBlocks blocks = {{"pool", config::UpstreamConfig{{"10.0.0.1:80", "10.0.0.2:80"}}}};
    // gRPC wins over proxy; the trailing-slash flag still reads proxy_pass.
    RouteConfig both = proxy_to({"http://a/"});
    both.grpc_pass = V{"grpc://g"};
    Route g = must(both);
    EXPECT_EQ(g.backend.mode(), "grpc");
    EXPECT_TRUE(g.proxy_pass_trailing_slash);
    ASSERT_NE(g.backend.pool(), nullptr);
    EXPECT_EQ(g.backend.pool()->upstreams()[0].url, "grpc://g");

    Route p = must(proxy_to({"pool"}), BASE_SITE, blocks);
    EXPECT_EQ(p.backend.mode(), "proxy");
    ASSERT_EQ(p.backend.pool()->size(), 2u);
    EXPECT_EQ(p.backend.pool()->upstreams()[1].url, "http://10.0.0.2:80");
    EXPECT_FALSE(p.proxy_pass_trailing_slash);
    EXPECT_FALSE(p.fastcgi_pool);

    // `backends` replaces proxy_pass and is not added to it: the pool has two upstreams, not
    // three.
    RouteConfig with_backends = proxy_to({"http://ignored"});
    with_backends.backends = {"http://x", "http://y"};
    EXPECT_EQ(must(with_backends).backend.pool()->size(), 2u);

    EXPECT_EQ(must(static_at("/s")).backend.mode(), "static");
    // The route is a temporary here, so the pointer from get_if may be used only within this one
    // expression. Tests that keep such a pointer hold the route in a variable.
    EXPECT_EQ(must(static_at("/s")).backend.get_if<RouteBackend::Static>()->root, "/srv/www");
    EXPECT_EQ(must(prefix("/m")).backend.mode(), "manual");
    EXPECT_EQ(must(prefix("/m")).backend.pool(), nullptr);
}

TEST(BuildRouteTest, TrailingSlashTable) {
    struct Case {
        V pass;
        bool want;
    };
    for (const auto& c : std::vector<Case>{{{"http://a/"}, true},
                                           {{"http://a/ \t"}, true},
                                           {{"http://a", "http://b/"}, true},
                                           {{"http://a"}, false},
                                           {{"http://a/x"}, false}}) {
        SCOPED_TRACE(c.pass.front());
        EXPECT_EQ(must(proxy_to(c.pass)).proxy_pass_trailing_slash, c.want);
    }
}

// A "unix:" target sets the socket, without that prefix, and leaves the address empty; any other
// target does the reverse. Unset timeouts become 3 for connecting and 30 for sending and reading.
TEST(BuildRouteTest, PhpSettings) {
    Route unix_sock = must(php_at("/srv/php", {"unix:/run/php.sock"}));
    const auto* php = unix_sock.backend.get_if<RouteBackend::Php>();
    ASSERT_NE(php, nullptr);
    EXPECT_EQ(php->root, "/srv/php");
    EXPECT_EQ(php->php.socket, "/run/php.sock");
    EXPECT_FALSE(php->php.address);
    EXPECT_EQ(php->php.connect_timeout, 3u);
    EXPECT_EQ(php->php.send_timeout, 30u);
    EXPECT_EQ(php->php.read_timeout, 30u);
    ASSERT_TRUE(unix_sock.fastcgi_pool);
    // The target goes both into the PHP record and into a pool, which therefore exists even for a
    // single server.
    EXPECT_EQ(unix_sock.fastcgi_pool->size(), 1u);
    // PHP routes get a third default entry, the fallback to /index.php with the query string,
    // which static routes lack.
    EXPECT_EQ(unix_sock.try_files, (V{"$uri", "$uri/", "/index.php?$query_string"}));

    RouteConfig tcp_cfg = php_at("/srv/php", {"127.0.0.1:9000"});
    tcp_cfg.fastcgi_index = "index.php";
    tcp_cfg.fastcgi_connect_timeout = 1;
    tcp_cfg.fastcgi_send_timeout = 2;
    tcp_cfg.fastcgi_read_timeout = 4;
    tcp_cfg.lb = "least_conn";
    Route tcp = must(tcp_cfg);
    // The pointer is reused for the second route; from here on it no longer refers to `unix_sock`.
    php = tcp.backend.get_if<RouteBackend::Php>();
    EXPECT_EQ(php->php.address, "127.0.0.1:9000");
    EXPECT_FALSE(php->php.socket);
    EXPECT_EQ(php->php.index, "index.php");
    EXPECT_EQ(php->php.connect_timeout, 1u);
    EXPECT_EQ(php->php.send_timeout, 2u);
    EXPECT_EQ(php->php.read_timeout, 4u);
    // 1 is the code of "least_conn". The location's balancing setting applies to FastCGI pools as
    // it does to proxy pools.
    EXPECT_EQ(tcp.fastcgi_pool->strategy(), 1u);
    EXPECT_EQ(tcp.fastcgi_pool->upstreams()[0].url, "127.0.0.1:9000");

    // A ready-made PHP record is copied and, without targets, there is no pool.
    RouteConfig ready = prefix("/r");
    ready.root = "/srv";
    // Settings given as a finished record, with fastcgi_pass left unset.
    ready.php_fpm = config::PhpFpmConfig{};
    ready.php_fpm->address = "10.0.0.9:9000";
    Route r = must(ready);
    EXPECT_EQ(r.backend.get_if<RouteBackend::Php>()->php, *ready.php_fpm);
    EXPECT_FALSE(r.fastcgi_pool);

    // A bare block name among FastCGI targets is expanded into the block's server addresses
    // (no URL scheme: they are FastCGI servers); the first is the location's own server.
    const UpstreamBlocks blocks = {{"fpm", config::UpstreamConfig{{"10.0.0.5:9000", "unix:/run/fpm.sock"}}}};
    Route expanded = must(php_at("/srv", {"fpm"}), BASE_SITE, blocks);
    ASSERT_EQ(expanded.fastcgi_pool->upstreams().size(), 2u);
    EXPECT_EQ(expanded.fastcgi_pool->upstreams()[0].url, "10.0.0.5:9000");
    EXPECT_EQ(expanded.fastcgi_pool->upstreams()[1].url, "unix:/run/fpm.sock");
    // Only the first of the two expanded servers reaches the PHP record; the second is found in
    // the pool alone.
    EXPECT_EQ(expanded.backend.get_if<RouteBackend::Php>()->php.address, "10.0.0.5:9000");
}

// Defaults depend on the backend: static routes try the file and then the directory, manual and
// proxy routes try nothing. A list of the location's own replaces the default and is not joined to
// it.
TEST(BuildRouteTest, TryFilesDefaults) {
    EXPECT_EQ(must(static_at("/")).try_files, (V{"$uri", "$uri/"}));
    EXPECT_TRUE(must(prefix("/")).try_files.empty());
    EXPECT_TRUE(must(proxy_to({"http://a"})).try_files.empty());
    RouteConfig own = static_at("/");
    own.try_files = {"$uri", "=404"};
    EXPECT_EQ(must(own).try_files, (V{"$uri", "=404"}));
}

// Names are compared with their letter case. "Least_Conn" is no error but falls back to code 0,
// while "least_time" gives 4.
TEST(BuildRouteTest, LbCodeIsExact) {
    RouteConfig loc = proxy_to({"http://a", "http://b"});
    loc.lb = "Least_Conn";
    EXPECT_EQ(must(loc).backend.pool()->strategy(), 0u);
    loc.lb = "least_time";
    EXPECT_EQ(must(loc).backend.pool()->strategy(), 4u);
}

// Flags become codes: "last" is 1, "break" is 2, and no flag or another spelling such as "LAST" is
// 0. A missing status becomes 0 for rewrites, and the order of the rules is kept.
TEST(BuildRouteTest, RewriteAndReturnRules) {
    RouteConfig loc = prefix("/");
    auto rw = [](std::string re, std::optional<std::string> flag, bool redirect, std::optional<std::uint16_t> status) {
        config::RewriteRuleConfig r = rewrite_rule(std::move(re), "/to/$1");
        r.flag = std::move(flag);
        r.redirect = redirect;
        r.status = status;
        return r;
    };
    loc.rewrite = {rw("^/a(.*)", "last", false, std::nullopt), rw("^/b", "break", false, std::nullopt),
                   rw("^/c", "LAST", false, std::nullopt), rw("^/d", std::nullopt, true, 301),
                   rw("^/e", "last", true, 302)};
    // Only the second rule gets a condition, so that the checks below can tell that it stays with
    // its own rule.
    loc.rewrite[1].condition_variable = "arg_x";
    loc.rewrite[1].condition_operator = config::ConditionOperator::Equal;
    loc.rewrite[1].condition_value = "1";
    config::ReturnConfig ret;
    ret.status = 301;
    ret.location = "https://$host$request_uri";
    ret.condition_variable = "scheme";
    ret.condition_operator = config::ConditionOperator::Equal;
    ret.condition_value = "http";
    // The second return rule has no settings at all; it must come out without a condition and with
    // status 302.
    loc.returns = {ret, config::ReturnConfig{}};
    Route r = must(loc);
    ASSERT_EQ(r.rewrite.size(), 5u);
    struct Want {
        std::uint8_t flag;
        bool redirect;
        std::uint16_t status;
    };
    // The last row shows that a redirect drops the flag: "last" together with redirect and 302
    // gives flag 0.
    const std::vector<Want> want = {{1, false, 0}, {2, false, 0}, {0, false, 0}, {0, true, 301}, {0, true, 302}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.rewrite[i].flag, want[i].flag);
        EXPECT_EQ(r.rewrite[i].redirect, want[i].redirect);
        EXPECT_EQ(r.rewrite[i].status, want[i].status);
        EXPECT_EQ(r.rewrite[i].replacement, "/to/$1");
    }
    EXPECT_FALSE(r.rewrite[0].condition);
    ASSERT_TRUE(r.rewrite[1].condition);
    EXPECT_EQ(r.rewrite[1].condition->variable, "arg_x");
    // The group in ^/a(.*) takes "bc" from "/abc", and $1 in the replacement puts it back after
    // "/to/".
    EXPECT_EQ(replace_first(r.rewrite[0].regex, "/abc", r.rewrite[0].replacement), "/to/bc");

    ASSERT_EQ(r.returns.size(), 2u);
    EXPECT_EQ(r.returns[0].status, 301);
    EXPECT_EQ(r.returns[0].location, "https://$host$request_uri");
    ASSERT_TRUE(r.returns[0].condition);
    EXPECT_TRUE(r.returns[0].condition->satisfied(VarMap{{"scheme", "http"}}));
    EXPECT_FALSE(r.returns[1].condition);
    EXPECT_EQ(r.returns[1].status, 302);
}

// The code for no PROXY protocol is 2, not 0: 0 already stands for v1 and 1 for v2.
TEST(BuildRouteTest, ProxyProtocolCodes) {
    struct Case {
        std::optional<std::string> v;
        std::uint8_t want;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, 2}, {"v1", 0}, {"v2", 1}}) {
        RouteConfig loc = proxy_to({"http://a"});
        loc.proxy_protocol = c.v;
        EXPECT_EQ(must(loc).proxy_protocol, c.want);
    }
}

// Goes through three states of the same two records: nothing set, values from the site, then
// values from the location. Settings made in one step stay for the next, so moving a step changes
// what the later checks see.
TEST(BuildRouteTest, InheritedSettings) {
    SiteConfig site = BASE_SITE;
    RouteConfig loc = proxy_to({"http://a"});
    Route bare = must(loc, site);
    EXPECT_EQ(bare.proxy_connect_timeout, 60u);
    EXPECT_EQ(bare.proxy_send_timeout, 60u);
    EXPECT_EQ(bare.proxy_read_timeout, 60u);
    EXPECT_TRUE(bare.proxy_request_buffering);
    EXPECT_TRUE(bare.proxy_ssl_verify);
    EXPECT_EQ(bare.client_body_buffer_size, 16384u);
    // The write size is not configured but is twice the body buffer: 2 * 16384 = 32768.
    EXPECT_EQ(bare.client_body_temp_file_write_size, 32768u);
    EXPECT_EQ(bare.client_body_temp_path, "/var/lib/kirvo/client-body");
    EXPECT_EQ(bare.client_body_in_file_only, config::ClientBodyInFileOnly::Off);
    // The location has no index list, so the site's list is taken as it is.
    EXPECT_EQ(bare.index, site.index);
    EXPECT_FALSE(bare.proxy_ssl_protocols);
    EXPECT_FALSE(bare.autoindex);
    EXPECT_TRUE(bare.fastcgi_request_buffering);
    EXPECT_TRUE(bare.fastcgi_buffering);
    EXPECT_FALSE(bare.fastcgi_intercept_errors);

    site.proxy_connect_timeout = 5;
    site.proxy_read_timeout = 7;
    site.proxy_next_upstream = {"error"};
    site.proxy_next_upstream_tries = 3;
    site.proxy_next_upstream_timeout = 9;
    site.proxy_request_buffering = false;
    site.upstream_tls.verify = false;
    site.upstream_tls.protocols = V{"TLSv1.3"};
    // Doubling this value does not fit into 64 bits. The write size must stop at the maximum and
    // not wrap around to a small number.
    site.client_body_buffer_size = std::numeric_limits<std::uint64_t>::max() - 1;
    site.client_body_temp_path = "/site/tmp";
    site.client_body_in_file_only = config::ClientBodyInFileOnly::Clean;
    site.env = {{"A", "1"}};
    site.expires = config::Expires::max();
    site.cache_control = true;
    site.index = {"home.html"};
    // The location's 8 has to win over the site's 7. The send timeout is set in neither record, so
    // it keeps the default of 60.
    loc.proxy_read_timeout = 8;
    // Environment entries are joined and not replaced: the site's A comes first, then the
    // location's B.
    loc.fastcgi_env = {{"B", "2"}};
    Route inherited = must(loc, site);
    EXPECT_EQ(inherited.proxy_connect_timeout, 5u);
    EXPECT_EQ(inherited.proxy_send_timeout, 60u);
    EXPECT_EQ(inherited.proxy_read_timeout, 8u);
    EXPECT_EQ(inherited.proxy_next_upstream, V{"error"});
    EXPECT_EQ(inherited.proxy_next_upstream_tries, 3u);
    EXPECT_EQ(inherited.proxy_next_upstream_timeout, 9u);
    EXPECT_FALSE(inherited.proxy_request_buffering);
    EXPECT_FALSE(inherited.proxy_ssl_verify);
    EXPECT_EQ(inherited.proxy_ssl_protocols, V{"TLSv1.3"});
    EXPECT_EQ(inherited.client_body_temp_file_write_size, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(inherited.client_body_temp_path, "/site/tmp");
    EXPECT_EQ(inherited.client_body_in_file_only, config::ClientBodyInFileOnly::Clean);
    EXPECT_EQ(inherited.fastcgi_env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(inherited.expires, config::Expires::max());
    EXPECT_TRUE(inherited.cache_control);
    EXPECT_EQ(inherited.index, V{"home.html"});

    // The location's own values win.
    site.proxy_ssl_verify = true;
    // The site has its own protocol list next to the one in upstream_tls; the own list wins, so
    // TLSv1.2 is expected and not TLSv1.3.
    site.proxy_ssl_protocols = V{"TLSv1.2"};
    loc.proxy_next_upstream = {"timeout"};
    loc.proxy_ssl_verify = false;
    // A small buffer takes the plain doubling again: 100 gives 200.
    loc.client_body_buffer_size = 100;
    loc.index = {"a.html"};
    loc.expires = config::Expires::epoch();
    Route own = must(loc, site);
    EXPECT_EQ(own.proxy_ssl_protocols, V{"TLSv1.2"});
    EXPECT_FALSE(own.proxy_ssl_verify);
    EXPECT_EQ(own.proxy_next_upstream, V{"timeout"});
    EXPECT_EQ(own.client_body_temp_file_write_size, 200u);
    EXPECT_EQ(own.index, V{"a.html"});
    EXPECT_EQ(own.expires, config::Expires::epoch());
    // With both explicit settings cleared, only upstream_tls.verify is left, still false from the
    // second step. The order is location, site, upstream TLS settings.
    site.proxy_ssl_verify = std::nullopt;
    loc.proxy_ssl_verify = std::nullopt;
    EXPECT_FALSE(must(loc, site).proxy_ssl_verify);  // the upstream TLS flag
}

// The warning needs two things: verification switched off and at least one target with a TLS
// scheme. It comes once per route, so two https targets still give one. The scheme is compared
// without blanks and letter case, which is why " GRPCS ://b" counts, while "b" has no scheme and
// does not.
TEST(BuildRouteTest, VerificationWarning) {
    const char* msg =
        "upstream TLS certificate verification is disabled; traffic to HTTPS backends is vulnerable to interception";
    struct Case {
        V targets;
        std::optional<bool> verify;
        int warnings;
    };
    const std::vector<Case> cases = {
        {{"https://a", "https://b"}, false, 1},
        {{"http://a", " GRPCS ://b"}, false, 1},
        {{"http://a", "b"}, false, 0},
        {{"https://a"}, std::nullopt, 0},
        {{"https://a"}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets.back());
        // A new capture for each case, so the count starts at zero and holds nothing of the case
        // before.
        logging::EventCapture cap;
        RouteConfig loc = proxy_to(c.targets);
        loc.proxy_ssl_verify = c.verify;
        must(loc);
        int n = 0;
        for (const auto& e : cap.events())
            if (e.message == msg) {
                ++n;
                EXPECT_EQ(e.level, logging::Level::Warn);
                ASSERT_NE(e.field("site"), nullptr);
                EXPECT_EQ(*e.field("site"), "site");
            }
        EXPECT_EQ(n, c.warnings);
    }
}

// The configured record is carried over to the route unchanged and also reported at debug level.
// Event fields are text, so the numbers and the flag are compared as "5", "2" and "true".
TEST(BuildRouteTest, HealthCheckEvent) {
    logging::EventCapture cap;
    RouteConfig loc = proxy_to({"http://a"}, "/api");
    loc.health_check = config::HealthCheckConfig{"/health", 5, 2, true};
    Route r = must(loc);
    EXPECT_EQ(r.health_check, loc.health_check);
    // Without this flag the test would pass if the event never came, as the checks in the loop
    // would not run.
    bool seen = false;
    for (const auto& e : cap.events()) {
        if (e.message != "health check configured") continue;
        seen = true;
        EXPECT_EQ(e.level, logging::Level::Debug);
        EXPECT_EQ(*e.field("path"), "/api");
        EXPECT_EQ(*e.field("interval"), "5");
        EXPECT_EQ(*e.field("timeout"), "2");
        EXPECT_EQ(*e.field("enabled"), "true");
        EXPECT_EQ(*e.field("probe"), "/health");
    }
    EXPECT_TRUE(seen);
}

TEST(BuildRouteTest, SplitPathInfoAndCopiesSharePools) {
    RouteConfig loc = php_at("/srv", {"127.0.0.1:9000"});
    loc.fastcgi_split_path_info = "^(.+\\.php)(/.+)$";
    Route r = must(loc);
    ASSERT_TRUE(r.fastcgi_split_path_info);
    Captures c;
    // For "/a.php/x" the first group takes "/a.php" and the second "/x", the part behind the
    // script name.
    ASSERT_TRUE(r.fastcgi_split_path_info->search("/a.php/x", c));
    EXPECT_EQ(c.group(2), "/x");
    Route copy = r;
    // Equal addresses prove that the copy refers to the same upstream objects. What is changed in
    // the pool through one route is therefore seen through its copies.
    EXPECT_EQ(&copy.fastcgi_pool->upstreams()[0], &r.fastcgi_pool->upstreams()[0]);
}

}  // namespace
}  // namespace kirvo::router
