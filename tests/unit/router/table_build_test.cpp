/*
 * Runs whole router builds on small site configurations and checks the finished tables or the
 * exact error text. Failing cases go through build_error, which gives "<ok>" when the build
 * succeeds, so good and bad inputs can share one case table. Successful builds are inspected
 * through the router's shared tables, where sites are referred to by their position in the input.
 * Warnings and debug events are part of the checked behaviour; a capture object has to exist
 * before the build to see them.
 */
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "table_fixtures.hpp"

namespace kirvo::router {
namespace {

using namespace testing;
using config::SiteConfig;
using V = std::vector<std::string>;

TEST(TableBuildTest, CatchAllPortExclusivity) {
    struct Case {
        const char* name;
        std::vector<SiteConfig> sites;
        std::string want;
    };
    auto no_listen = [](std::string name, V names) {
        SiteConfig s = site_named(std::move(name), std::move(names), {});
        return s;
    };
    // Certificate and key together move the default listener from port 80 to 443. The file names
    // are never opened by the build, so they need not exist.
    auto tls_no_listen = [&](std::string name, V names) {
        SiteConfig s = no_listen(std::move(name), std::move(names));
        s.ssl_certificate = {"c.pem"};
        s.ssl_certificate_key = {"k.pem"};
        return s;
    };
    const std::vector<Case> cases = {
        {"default listens on 80", {no_listen("a", {"_"}), no_listen("b", {"b.com"})},
         "server_name '_' on site a requires exclusive port 80, but site b also listens on it"},
        {"default listens on 443", {tls_no_listen("b", {"b.com"}), tls_no_listen("a", {" _ "})},
         "server_name '_' on site a requires exclusive port 443, but site b also listens on it"},
        {"addresses are ignored",
         {site_named("c", {"_"}, {listen_on("127.0.0.1:8080")}), site_named("o", {"o"}, {listen_on("0.0.0.0:8080", true)})},
         "server_name '_' on site c requires exclusive port 8080, but site o also listens on it"},
        {"bare and star ports",
         {site_named("c", {"_"}, {listen_on("8080")}), site_named("o", {"o"}, {listen_on("*:8080")})},
         "server_name '_' on site c requires exclusive port 8080, but site o also listens on it"},
        {"same site twice is fine",
         {site_named("c", {"_"}, {listen_on("127.0.0.1:8080"), listen_on("[::]:8080")}),
          site_named("o", {"o"}, {listen_on("8081")})},
         "<ok>"},
        {"different ports", {site_named("c", {"_"}, {listen_on("[::]:8443")}), site_named("o", {"o"}, {listen_on("80")})},
         "<ok>"},
        {"no port in brackets", {site_named("c", {"c"}, {listen_on("[::1]")})}, "invalid listen address [::1] for site c"},
        {"port too large", {site_named("c", {"c"}, {listen_on("0.0.0.0:70000")})},
         "invalid listen address 0.0.0.0:70000 for site c"},
        {"no port at all", {site_named("c", {"c"}, {listen_on("localhost")})}, "invalid listen address localhost for site c"},
        {"plus sign accepted", {site_named("c", {"c"}, {listen_on("0.0.0.0:+8080")})}, "<ok>"},
        {"checked before any site is built",
         {site_named("x", {"_", "y"}), site_named("c", {"c"}, {listen_on("[::1]")})},
         "invalid listen address [::1] for site c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_error(c.sites), c.want);
    }
}

TEST(TableBuildTest, SiteErrorTexts) {
    // Takes the site by value, so each case changes its own copy and base stays valid for the next
    // one.
    auto with = [](SiteConfig s, auto&& f) {
        f(s);
        return s;
    };
    // Valid as it stands, so the single change made by a case is what triggers its error.
    const SiteConfig base = site_named("s", {"s.com"});
    struct Case {
        const char* name;
        SiteConfig site;
        std::string want;
    };
    // Certificates and keys must come in pairs. A missing side has its own message, while two
    // non-empty lists of different length report both counts, as with 2 certificates and 1 key. A
    // pair in the ssl block follows the same count rule, but a block with neither has a separate
    // text.
    const std::vector<Case> cases = {
        {"catch-all with other names", with(base, [](SiteConfig& s) { s.server_name = {"_", "a.com"}; }),
         "server_name '_' cannot be combined with other names"},
        {"key without certificate", with(base, [](SiteConfig& s) { s.ssl_certificate_key = {"k"}; }),
         "ssl_certificate requires ssl_certificate_key to be set"},
        {"certificate without key", with(base, [](SiteConfig& s) { s.ssl_certificate = {"c"}; }),
         "ssl_certificate requires ssl_certificate_key to be set"},
        {"count mismatch",
         with(base,
              [](SiteConfig& s) {
                  s.ssl_certificate = {"c1", "c2"};
                  s.ssl_certificate_key = {"k"};
              }),
         "ssl_certificate count (2) does not match ssl_certificate_key count (1) for site s"},
        {"block count mismatch",
         with(base, [](SiteConfig& s) { s.ssl = config::SslConfig{{"c"}, {"k1", "k2"}, std::nullopt}; }),
         "ssl_certificate count (1) does not match ssl_certificate_key count (2) for site s"},
        {"empty block", with(base, [](SiteConfig& s) { s.ssl = config::SslConfig{}; }),
         "ssl block requires ssl_certificate and ssl_certificate_key for site s"},
        {"location error ends the build",
         with(base, [](SiteConfig& s) { s.location.push_back(with_modifier("!", "/x")); }),
         "invalid location modifier ! for path /x"},
        {"missing error page",
         with(base,
              [](SiteConfig& s) {
                  // The error page settings are optional, so they are created before a page is
                  // added.
                  s.error_page = config::SiteErrorPages{};
                  s.error_page->pages[404] = "/nonexistent/404.html";
              }),
         "failed to read error_page /nonexistent/404.html: No such file or directory (os error 2)"},
        {"missing default error page",
         with(base,
              [](SiteConfig& s) {
                  s.error_page = config::SiteErrorPages{};
                  s.error_page->default_page = "/nonexistent/err.html";
              }),
         "failed to read default error_page /nonexistent/err.html: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The full text is compared, including the system's wording for a file that cannot be
        // read.
        EXPECT_EQ(build_error({c.site}), c.want);
    }
}

TEST(TableBuildTest, ServerNamesAndHostTables) {
    // One string may hold several names separated by spaces. Names are lowercased and lose a
    // trailing dot, so "Example.COM." becomes example.com; "_x" is an ordinary name, since only a
    // lone "_" means catch-all.
    SiteConfig a = site_named("a", {"Example.COM.", " www.example.com  *.Example.com ", "_x", "dup.com dup.com"});
    // A port is cut off, so "example.com:8080" becomes the same name that site a has.
    SiteConfig b = site_named("b", {"example.com:8080", ".b.org", "**.deep.org", "*", ". .."});
    // Sites a and b listen on port 80, so the catch-all needs a port of its own or the build would
    // fail.
    SiteConfig c = site_named("c", {"_"}, {listen_on("9000")});
    auto r = build({a, b, c});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& sites = *r->sites;
    EXPECT_EQ(sites[0].server_name, (V{"example.com", "www.example.com", "*.example.com", "_x", "dup.com", "dup.com"}));
    EXPECT_FALSE(sites[0].catch_all);
    // "." and ".." lose their dots to normalisation and are dropped as empty names.
    EXPECT_EQ(sites[1].server_name, (V{"example.com", ".b.org", "**.deep.org", "*"}));
    // The "_" survives only as the catch_all flag and not as a name.
    EXPECT_TRUE(sites[2].server_name.empty());
    EXPECT_TRUE(sites[2].catch_all);

    const auto& exact = *r->exact_hosts;
    // The values are site positions in configuration order, so a name used by two sites lists
    // both.
    EXPECT_EQ(exact.at("example.com"), (std::vector<std::size_t>{0, 1}));
    // A name repeated inside one site is not merged: site 0 is entered twice.
    EXPECT_EQ(exact.at("dup.com"), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(exact.count("EXAMPLE.com"), 1u);  // lookups ignore case
    EXPECT_EQ(exact.count("_x"), 1u);
    // Copied into pairs so that the whole list, order included, can be compared at once.
    std::vector<std::pair<std::string, std::size_t>> wild;
    for (const auto& w : *r->wildcard_hosts) wild.emplace_back(w.pattern, w.site);
    EXPECT_EQ(wild, (std::vector<std::pair<std::string, std::size_t>>{
                        {"*.example.com", 0}, {".b.org", 1}, {"**.deep.org", 1}, {"*", 1}}));
    // These numbers are positions in wildcard_hosts, not sites: "*" is the fourth pattern there,
    // hence 3, although it belongs to site 1.
    EXPECT_EQ(r->selection->wildcard_any, (std::vector<std::size_t>{3}));
    // The base is the pattern without its wildcard part, so "**.deep.org" is found under deep.org,
    // at position 2 of the pattern list.
    EXPECT_EQ(*r->selection->wildcard_by_base.find("deep.org"), (std::vector<std::size_t>{2}));
    EXPECT_EQ(*r->selection->wildcard_by_base.find("EXAMPLE.com"), (std::vector<std::size_t>{0}));
    // Here the number is a site position again: c is the third site.
    EXPECT_EQ(r->selection->catch_all_sites, (std::vector<std::size_t>{2}));
}

TEST(TableBuildTest, DefaultListensAndTuning) {
    SiteConfig plain = site_named("p", {"p"}, {});
    SiteConfig tls = site_named("t", {"t"}, {});
    tls.ssl_certificate = {"c"};
    tls.ssl_certificate_key = {"k"};
    // Set on the site and not on a listen entry, to show that the default listener picks it up.
    tls.quic_tuning = config::QuicTuning{};
    tls.quic_tuning->grease = true;
    tls.http3_tuning = config::Http3Tuning{};
    SiteConfig own = site_named("o", {"o"}, {listen_on("8443", true, {"http1", "h3"})});
    // Drops the "/" location that site_named adds, so the site ends up with no routes.
    own.location.clear();
    own.listen[0].http3_tuning = config::Http3Tuning{};
    own.listen[0].http3_tuning->retry = false;
    // A site-wide tuning exists as well, so the builder has a value it could wrongly copy over the
    // entry's retry = false.
    own.http3_tuning = config::Http3Tuning{};
    auto r = build({plain, tls, own});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& s = *r->sites;
    // Guards the index below: a site without listen entries must have received exactly one.
    ASSERT_EQ(s[0].listen.size(), 1u);
    EXPECT_EQ(s[0].listen[0].address, "0.0.0.0:80");
    EXPECT_FALSE(s[0].listen[0].ssl);
    EXPECT_EQ(s[0].listen[0].protocols, V{"http1"});
    EXPECT_EQ(s[1].listen[0].address, "0.0.0.0:443");
    EXPECT_TRUE(s[1].listen[0].ssl);
    EXPECT_EQ(s[1].listen[0].quic_tuning, tls.quic_tuning);
    EXPECT_EQ(s[1].listen[0].http3_tuning, tls.http3_tuning);
    EXPECT_FALSE(s[2].listen[0].http3_tuning->retry);  // an entry's own tuning stays
    EXPECT_EQ(s[2].listen_keys, (std::vector<ListenerKey>{{"0.0.0.0:8443", true}}));
    EXPECT_TRUE(s[2].routes.empty());

    SiteConfig block_only = site_named("b", {"b"}, {});
    // Certificates given only in the ssl block must also select TLS for the default listener, not
    // just the two lists on the site.
    block_only.ssl = config::SslConfig{{"c"}, {"k"}, std::nullopt};
    EXPECT_TRUE(default_listens(block_only)[0].ssl);
}

TEST(TableBuildTest, TlsMaterialAndSecurityEvents) {
    // The two security records differ in their minimum version, 1.3 on the site and 1.2 in the
    // block, so the result shows which one was used.
    config::TlsSecurityConfig sec;
    sec.min_tls_version = "1.3";
    config::TlsSecurityConfig block_sec;
    block_sec.min_tls_version = "1.2";
    struct Case {
        const char* name;
        std::optional<config::SslConfig> block;
        V certs, keys;
        bool has_security;
        std::optional<config::SslConfig> want;
        // Null means that no warning may appear; otherwise exactly one with this text is expected.
        const char* event;
    };
    // The ssl block beats the certificate lists entirely: in "block wins over lists" the site has
    // a certificate without a key, which fails in SiteErrorTexts, yet builds here. Site security
    // fills the gap in a block that has none, but never replaces the block's own; that case and
    // security without certificates only warn.
    const std::vector<Case> cases = {
        {"site lists", std::nullopt, {"c"}, {"k"}, false, config::SslConfig{{"c"}, {"k"}, std::nullopt}, nullptr},
        {"site lists with security", std::nullopt, {"c"}, {"k"}, true, config::SslConfig{{"c"}, {"k"}, sec}, nullptr},
        {"block wins over lists", config::SslConfig{{"bc"}, {"bk"}, std::nullopt}, {"c"}, {}, false,
         config::SslConfig{{"bc"}, {"bk"}, std::nullopt}, nullptr},
        {"block takes security", config::SslConfig{{"bc"}, {"bk"}, std::nullopt}, {}, {}, true,
         config::SslConfig{{"bc"}, {"bk"}, sec}, nullptr},
        {"block keeps its own", config::SslConfig{{"bc"}, {"bk"}, block_sec}, {}, {}, true,
         config::SslConfig{{"bc"}, {"bk"}, block_sec}, "ssl_security ignored because ssl block already defines security"},
        {"security without material", std::nullopt, {}, {}, true, std::nullopt,
         "ssl_security set without ssl_certificate/ssl_certificate_key"},
        {"nothing", std::nullopt, {}, {}, false, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SiteConfig s = site_named("s", {"s"});
        s.ssl = c.block;
        s.ssl_certificate = c.certs;
        s.ssl_certificate_key = c.keys;
        if (c.has_security) s.ssl_security = sec;
        // Must be created before the build, and is made anew for each case so that warnings do not
        // carry over to the next count.
        logging::EventCapture cap;
        auto r = build({s});
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ((*r->sites)[0].ssl, c.want);
        int warnings = 0;
        for (const auto& e : cap.events()) {
            // The build also logs at other levels, such as the debug event for a loaded site, and
            // those do not count.
            if (e.level != logging::Level::Warn) continue;
            ++warnings;
            // Stops here on an unexpected warning, before the null text would be used in the
            // comparison.
            ASSERT_NE(c.event, nullptr) << e.message;
            EXPECT_EQ(e.message, c.event);
            EXPECT_EQ(*e.field("site"), "s");
        }
        // Catches a warning that was never logged, which the loop alone would not notice.
        EXPECT_EQ(warnings, c.event ? 1 : 0);
    }
}

// The configuration holds file paths, while the built site holds the file contents, so no page has
// to be read from disk when it is served from the table.
TEST(TableBuildTest, ErrorPagesAreReadAtBuildTime) {
    ScratchDir dir;
    SiteConfig s = site_named("s", {"s"});
    s.error_page = config::SiteErrorPages{};
    s.error_page->pages[404] = dir.write("404.html", "<h1>gone</h1>");
    s.error_page->default_page = dir.write("err.html", "oops");
    auto r = build({s});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& pages = *(*r->sites)[0].error_page;
    EXPECT_EQ(pages.pages.at(404), "<h1>gone</h1>");
    EXPECT_EQ(pages.default_page, "oops");

    // The byte 0xff cannot occur in UTF-8, so the file can be read but its text is refused, and
    // the whole build fails.
    s.error_page->pages[500] = dir.write("bad.html", std::string("\xff\xfe", 2));
    EXPECT_EQ(build_error({s}), "failed to read error_page " + dir.file("bad.html") +
                                    ": stream did not contain valid UTF-8");
}

TEST(TableBuildTest, SiteFieldsAndDefaultSite) {
    SiteConfig a = site_named("a", {"a"});
    // An empty index list is replaced by the three default names checked below.
    a.index.clear();
    // The order is source, target, default, then entries: the value of arg_lang is looked up, and
    // "lang" receives the result or "other".
    a.map.push_back(config::MapConfig{"arg_lang", "lang", "other", {{"de", "german"}}});
    a.https_redirect = true;
    SiteConfig b = site_named("b", {"b"});
    b.default_site = true;
    b.index = {"start.html"};
    b.htkirvo = true;
    b.location.clear();
    // An unclosed group is an invalid pattern, so the build would fail if this location were
    // compiled.
    b.location.push_back(with_modifier("~", "("));  // never compiled under htkirvo
    config::RouteConfig php = prefix("/");
    php.root = "/srv";
    php.fastcgi_pass = V{"127.0.0.1:9000"};
    // Of the two locations on this site only this PHP one becomes a route, so routes has size 1
    // below.
    b.location.push_back(php);
    SiteConfig c = site_named("c", {"c"});
    // The second site to claim the default: b keeps the role because it comes first, and the
    // warning names c.
    c.default_site = true;

    logging::EventCapture cap;
    auto r = build({a, b, c});
    ASSERT_TRUE(r.ok()) << r.error().display();
    const auto& s = *r->sites;
    EXPECT_EQ(s[0].index, (V{"index.html", "index.htm", "index.php"}));
    ASSERT_EQ(s[0].maps.size(), 1u);
    EXPECT_EQ(s[0].maps[0].target, "lang");
    EXPECT_EQ(s[0].maps[0].source, "arg_lang");
    EXPECT_EQ(s[0].maps[0].default_value, "other");
    EXPECT_EQ(s[0].maps[0].entries, (std::vector<std::pair<std::string, std::string>>{{"de", "german"}}));
    EXPECT_EQ(s[1].index, V{"start.html"});
    ASSERT_EQ(s[1].routes.size(), 1u);
    EXPECT_EQ(s[1].routes[0].backend.mode(), "php");
    EXPECT_EQ(r->default_site, 1u);

    // Counted, because checks inside the loop would pass silently if an event never appeared.
    int multiple = 0, loaded = 0;
    for (const auto& e : cap.events()) {
        if (e.message == "multiple default_site entries found; using first as default") {
            ++multiple;
            EXPECT_EQ(e.level, logging::Level::Warn);
            EXPECT_EQ(*e.field("site"), "c");
        }
        // The message is tested first, so the site field is read only from events known to carry
        // it.
        if (e.message == "site loaded" && *e.field("site") == "a") {
            ++loaded;
            EXPECT_EQ(e.level, logging::Level::Debug);
            EXPECT_EQ(*e.field("https_redirect"), "true");
            // The one route is the "/" location from site_named.
            EXPECT_EQ(*e.field("routes"), "1");
        }
    }
    EXPECT_EQ(multiple, 1);
    EXPECT_EQ(loaded, 1);
}

// The three flags stand for HTTP/1, HTTP/2 and HTTP/3, in that order.
TEST(TableBuildTest, ListenerProtocolTable) {
    using P = ListenerProtocols;
    struct Case {
        const char* name;
        std::vector<config::ListenConfig> listens;
        std::vector<std::pair<ListenerKey, P>> want;
    };
    const std::vector<Case> cases = {
        {"plain http3 marks nothing", {listen_on("0.0.0.0:80", false, {"http1", "http3"})},
         {{{"0.0.0.0:80", false}, {true, false, false}}}},
        {"tls http3", {listen_on("0.0.0.0:443", true, {"http1", "http3"})}, {{{"0.0.0.0:443", true}, {true, false, true}}}},
        {"h2 alone enables http1", {listen_on("0.0.0.0:443", true, {"H2"})}, {{{"0.0.0.0:443", true}, {true, true, false}}}},
        {"h3 alone on tls", {listen_on("443", true, {"h3"})}, {{{"0.0.0.0:443", true}, {true, false, true}}}},
        {"plain h3 only", {listen_on("80", false, {"h3"})}, {{{"0.0.0.0:80", false}, {false, false, false}}}},
        {"empty list is http1", {listen_on("80", false, {})}, {{{"0.0.0.0:80", false}, {true, false, false}}}},
        {"entries merge",
         {listen_on("8443", true, {"http1"}), listen_on("0.0.0.0:8443", true, {"http2"}), listen_on("8443", false, {})},
         {{{"0.0.0.0:8443", true}, {true, true, false}}, {{"0.0.0.0:8443", false}, {true, false, false}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build({site_named("s", {"s"}, c.listens)});
        ASSERT_TRUE(r.ok()) << r.error().display();
        // The size check catches extra keys, which looking up the expected ones would miss.
        EXPECT_EQ(r->listener_protocols->size(), c.want.size());
        for (const auto& [key, protocols] : c.want) {
            auto it = r->listener_protocols->find(key);
            ASSERT_NE(it, r->listener_protocols->end()) << key.address;
            EXPECT_EQ(it->second, protocols) << key.address;
            EXPECT_EQ(r->protocols_for(key.address, key.tls), protocols);
        }
    }
    auto r = build({site_named("s", {"s"}, {listen_on("8080", false, {"http1", "http2"})})});
    // HTTP/2 stays set without TLS, unlike HTTP/3.
    EXPECT_EQ(r->protocols_for("8080", false), (P{true, true, false}));  // bare port
    EXPECT_EQ(r->protocols_for("0.0.0.0:8080", true), P{});            // other TLS kind
    EXPECT_EQ(r->protocols_for("127.0.0.1:8080", false), P{});
}

TEST(TableBuildTest, CopiesShareTheTable) {
    config::RouteConfig loc = prefix("/api");
    loc.proxy_pass = V{"http://a", "http://b"};
    SiteConfig s = site_named("s", {"s"});
    s.location.push_back(loc);
    auto r = build({s});
    ASSERT_TRUE(r.ok());
    // Copying the router must copy only the pointer to the sites, so both objects see the same
    // table.
    Router copy = *r;
    EXPECT_EQ(copy.sites.get(), r->sites.get());
    Site site_copy = (*r->sites)[0];
    // Index 1, because site_named puts "/" at 0. The copied site has its own routes, yet equal
    // upstream addresses prove that both use one pool; separate pools would drift apart in any
    // state they keep.
    EXPECT_EQ(&site_copy.routes[1].backend.pool()->upstreams()[0], &(*r->sites)[0].routes[1].backend.pool()->upstreams()[0]);
}

}  // namespace
}  // namespace kirvo::router
