// Loading site directories and page templates.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/pages.hpp"
#include "config/site_loader.hpp"
#include "logging/capture.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using logging::Level;
using testing::TempDir;

// Exercises loading from disk: load_site_configs_from turns a directory of .conf files into sites,
// upstreams and zones, and load_pages_from reads the three page templates. Each test builds its
// own temporary directory, loads it, and then inspects either the result or the error. Tests that
// check log output create an EventCapture before the load, since the events are raised while it
// runs. The order in which the directory lists its files isn't fixed, so tests with several files
// sort the names, look sites up by name or accept either order. Order within one file is fixed and
// is checked directly.
std::vector<std::string> site_names(const LoadedSites& loaded) {
    std::vector<std::string> out;
    for (const auto& s : loaded.sites) out.push_back(s.name);
    return out;
}

// An absent directory is a success with nothing in it, the same as an empty one; callers can't
// tell the two apart from the result.
TEST(SiteLoader, MissingOrEmptyDirectoryGivesNothing) {
    TempDir dir;
    // The second argument is the switch for warnings about unsupported directives, exercised in
    // WarnFlagReachesTheBlocks.
    auto missing = load_site_configs_from(dir.file("absent"), false);
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->sites.empty());
    EXPECT_TRUE(missing->upstream.empty());

    auto empty = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->sites.empty());
    EXPECT_TRUE(empty->limit_req_zone.empty());
    EXPECT_TRUE(empty->limit_conn_zone.empty());
}

// A path that exists but can't be listed is an error, unlike an absent one. A plain file in place
// of the directory triggers it, and the kind is Io, not ConfigError.
TEST(SiteLoader, UnlistableDirectoryIsAnIoError) {
    TempDir dir;
    dir.write("plain", "");
    auto loaded = load_site_configs_from(dir.file("plain"), false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), core::KirvoError::Kind::Io);
    EXPECT_EQ(loaded.error().text(),
              "failed to read sites directory " + dir.file("plain") + ": Not a directory (os error 20)");
}

// The first server block takes the file name without its final ".conf", and later blocks add -2,
// -3 and so on. Blocks inside http share the same count, which is why a.conf gives "a" and "a-2".
// Other dots in the name survive, as in "example.com".
TEST(SiteLoader, SiteNamesFollowTheFileStem) {
    TempDir dir;
    dir.write("a.conf", "server { }\nhttp { server { } }\n");
    dir.write("example.com.conf", "server { server_name example.com; }\n");
    dir.write("shop.conf", "server { }\nserver { }\nserver { }\n");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    std::vector<std::string> names = site_names(*loaded);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a-2", "example.com", "shop", "shop-2", "shop-3"}));
    for (const auto& s : loaded->sites) {
        if (s.name == "a-2") {
            // A block without server_name answers to its generated site name. The list check above
            // guarantees that an "a-2" exists, so this loop can't pass by finding nothing.
            EXPECT_EQ(s.server_name, (std::vector<std::string>{"a-2"}));
        }
    }
}

// Blocks directly in the file and blocks in http are numbered in one run by position, and the
// keyword matches in any case. The "deep" server sits one level too far down, inside "other", so
// it isn't collected and the count is four, not five.
TEST(SiteLoader, BlocksKeepFileOrderAcrossHttpBlocks) {
    TempDir dir;
    dir.write("m.conf",
              "SERVER { server_name one; }\nhttp { server { server_name two; } Server { server_name three; } }\n"
              "server { server_name four; }\nhttp { other { server { server_name deep; } } }\n");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    // Fatal, because the checks below index up to sites[3].
    ASSERT_EQ(loaded->sites.size(), 4u);
    EXPECT_EQ(site_names(*loaded), (std::vector<std::string>{"m", "m-2", "m-3", "m-4"}));
    EXPECT_EQ(loaded->sites[1].server_name, (std::vector<std::string>{"two"}));
    EXPECT_EQ(loaded->sites[2].server_name, (std::vector<std::string>{"three"}));
    EXPECT_EQ(loaded->sites[3].server_name, (std::vector<std::string>{"four"}));
}

// The skipped files hold text that would not parse, so a successful load proves they were never
// parsed. The extension is case-sensitive and must come last, and a file named just ".conf"
// doesn't count as having it.
TEST(SiteLoader, OnlyConfFilesAreRead) {
    TempDir dir;
    dir.write("notes.txt", "this is not { configuration");
    dir.write("x.CONF", "broken {");
    dir.write("x.conf.bak", "broken {");
    dir.write(".conf", "broken {");
    dir.write("ok.conf", "server { }");
    logging::EventCapture cap;
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(site_names(*loaded), (std::vector<std::string>{"ok"}));
    std::vector<std::string> skipped;
    for (const auto& e : cap.events())
        if (e.message == "skipping non-conf site config") {
            EXPECT_EQ(e.level, Level::Debug);
            skipped.push_back(*e.field("file"));
        }
    // Listing order varies, so the names are sorted before comparing; the expected list is already
    // in sorted order.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{dir.file(".conf"), dir.file("notes.txt"), dir.file("x.CONF"),
                                                 dir.file("x.conf.bak")}));
}

// Selection goes by name alone, so a directory ending in .conf is picked up. The failure then
// comes from trying to read it and is reported as a ConfigError in the same form as a syntax
// error.
TEST(SiteLoader, DirectoryNamedConfIsReadAndFails) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("x.conf").c_str(), 0755), 0);
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), core::KirvoError::Kind::ConfigError);
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message is left open.
    EXPECT_EQ(loaded.error().text().rfind("failed to parse nginx config " + dir.file("x.conf") + ": ", 0), 0u)
        << loaded.error().text();
}

// One broken file fails the whole load, even beside a good one, and no partial result is returned.
// The missing semicolon after 80 is the error.
TEST(SiteLoader, SyntaxErrorNamesTheFile) {
    TempDir dir;
    dir.write("good.conf", "server { }");
    dir.write("bad.conf", "server { listen 80 }");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(loaded.error().text().rfind("failed to parse nginx config " + dir.file("bad.conf") + ": ", 0), 0u)
        << loaded.error().text();
}

// This text is well formed, so the error arises later, when the block is turned into a site. The
// message is compared in full: it carries no file name, unlike a syntax error.
TEST(SiteLoader, ServerBlockErrorStopsTheLoad) {
    TempDir dir;
    dir.write("a.conf", "server { listen 80; listen 81; }");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), "server blocks can only define one listen directive");
}

// Both files define upstream "app" and zone "r", so one definition must replace the other. The
// remaining entries check what is collected: upstreams and zones count at top level and inside
// http, an upstream without servers is left out, and a zone with an unreadable rate is dropped
// without failing the load.
TEST(SiteLoader, UpstreamsAndZonesAreCollected) {
    TempDir dir;
    dir.write("one.conf",
              "upstream app { server 10.0.0.1:8080; }\n"
              "http { UPSTREAM api { server 10.0.0.9:9000; } limit_req_zone $binary_remote_addr zone=r:10m rate=5r/s; }\n"
              "limit_conn_zone $binary_remote_addr zone=c:10m;\nlimit_req_zone $x zone=bad:1m rate=fast;\n"
              "upstream empty { }\n");
    dir.write("two.conf", "upstream app { server 10.0.0.2:8080; }\nlimit_req_zone $y zone=r:1m rate=1r/s;\n");
    logging::EventCapture cap;
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_TRUE(loaded->sites.empty());
    // Only "app" and "api" remain: the two definitions of "app" share one key and "empty" was left
    // out.
    EXPECT_EQ(loaded->upstream.size(), 2u);
    ASSERT_EQ(loaded->upstream.count("api"), 1u);
    EXPECT_EQ(loaded->upstream.at("api").server, (std::vector<std::string>{"10.0.0.9:9000"}));
    EXPECT_EQ(loaded->upstream.count("empty"), 0u);
    EXPECT_EQ(loaded->limit_conn_zone.at("c"), (LimitConnZoneConfig{"c", "$binary_remote_addr"}));
    EXPECT_EQ(loaded->limit_req_zone.size(), 1u);
    EXPECT_EQ(loaded->limit_req_zone.count("bad"), 0u);

    // Whichever file the listing gave last wins, with one warning naming it.
    std::vector<const logging::CapturedEvent*> overrides;
    // The overrides vector stores pointers into this local, so it has to stay alive until the last
    // check on them.
    auto events = cap.events();
    for (const auto& e : events)
        if (e.message == "upstream overridden by site config") overrides.push_back(&e);
    ASSERT_EQ(overrides.size(), 1u);
    EXPECT_EQ(overrides[0]->level, Level::Warn);
    EXPECT_EQ(*overrides[0]->field("upstream"), "app");
    // The file named in the warning is the one whose definition won, which lets the test work out
    // the expected values whatever the listing order was.
    const std::string& later_file = *overrides[0]->field("file");
    std::string expected_address = later_file == dir.file("two.conf") ? "10.0.0.2:8080" : "10.0.0.1:8080";
    EXPECT_EQ(loaded->upstream.at("app").server, (std::vector<std::string>{expected_address}));
    // The zone follows the same file as the upstream: 1r/s if two.conf came last, 5r/s if one.conf
    // did.
    EXPECT_EQ(loaded->limit_req_zone.at("r").rate, later_file == dir.file("two.conf") ? 1u : 5u);
}

// Within a single file the later upstream also wins, and the warning appears as it does across
// files. The load runs with the flag on, so the missing "unsupported directive" warning shows that
// unknown top-level words such as foo are passed over silently even then. The override warning
// with the flag off is covered by UpstreamsAndZonesAreCollected.
TEST(SiteLoader, OverrideWarningDoesNotNeedTheWarnFlagButUnknownTopLevelIsSilent) {
    TempDir dir;
    dir.write("a.conf", "upstream app { server a:1; }\nupstream app { server b:1; }\nworker_processes 4;\nfoo;\n");
    logging::EventCapture cap;
    auto loaded = load_site_configs_from(dir.path(), true);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->upstream.at("app").server, (std::vector<std::string>{"b:1"}));
    EXPECT_TRUE(cap.has(Level::Warn, "upstream overridden by site config"));
    EXPECT_FALSE(cap.has(Level::Warn, "unsupported directive ignored"));
}

// The site field holds the name taken from the file, not the first server_name; the server names
// go into one field as a bracketed, quoted list.
TEST(SiteLoader, LoadEventNamesTheSite) {
    TempDir dir;
    dir.write("blog.conf", "server { server_name blog.example www.blog.example; }");
    logging::EventCapture cap;
    ASSERT_TRUE(load_site_configs_from(dir.path(), false).ok());
    // Without this flag the loop would pass when the event is never raised.
    bool seen = false;
    for (const auto& e : cap.events()) {
        if (e.message != "site config loaded") continue;
        seen = true;
        EXPECT_EQ(e.level, Level::Info);
        EXPECT_EQ(*e.field("file"), dir.file("blog.conf"));
        EXPECT_EQ(*e.field("site"), "blog");
        EXPECT_EQ(*e.field("names"), "[\"blog.example\", \"www.blog.example\"]");
    }
    EXPECT_TRUE(seen);
}

// The unknown directive sits in a location, two levels down, so the flag must travel through the
// server block to get there.
TEST(SiteLoader, WarnFlagReachesTheBlocks) {
    TempDir dir;
    dir.write("w.conf", "server { location / { bogus 1; } }");
    {
        // The inner scope ends this capture before the second one starts, keeping the events of
        // the two loads apart.
        logging::EventCapture cap;
        ASSERT_TRUE(load_site_configs_from(dir.path(), false).ok());
        EXPECT_FALSE(cap.has(Level::Warn, "unsupported directive ignored"));
    }
    logging::EventCapture cap;
    ASSERT_TRUE(load_site_configs_from(dir.path(), true).ok());
    bool seen = false;
    for (const auto& e : cap.events())
        if (e.message == "unsupported directive ignored") {
            seen = true;
            EXPECT_EQ(*e.field("file"), dir.file("w.conf"));
            EXPECT_EQ(*e.field("directive"), "bogus");
        }
    EXPECT_TRUE(seen);
}

// The include pattern is relative to the site directory, not to the working directory of the
// process, and may contain a wildcard. The included file supplies directives to the surrounding
// server block and doesn't become a site itself.
TEST(SiteLoader, IncludesResolveAgainstTheSiteDirectory) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("snippets").c_str(), 0755), 0);
    dir.write("snippets/tls.inc", "ssl_certificate /c.pem; ssl_certificate_key /c.key;");
    dir.write("s.conf", "server { listen 443 ssl; include snippets/*.inc; }");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_EQ(loaded->sites.size(), 1u);
    EXPECT_EQ(loaded->sites[0].ssl_certificate, (std::vector<std::string>{"/c.pem"}));
}

// A realistic directory: a static site with TLS, a proxy with an upstream defined in its own
// file, a PHP site and a catch-all, read end to end.
TEST(SiteLoader, RealisticDirectoryEndToEnd) {
    TempDir dir;
    // The limit_req line refers to zone "perip", which only api.conf defines. That works because
    // zones from all the files end up in one map.
    dir.write("example.com.conf", R"(
# Main site, with its redirect twin.
server {
    listen 443 ssl http2 quic;
    server_name example.com www.example.com;
    root /srv/example;
    ssl_certificate /etc/kirvo/tls/example.pem;
    ssl_certificate_key /etc/kirvo/tls/example.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:10m;
    add_header Strict-Transport-Security "max-age=63072000" always;
    gzip on;
    gzip_comp_level 5;
    expires 1h;
    error_page 404 /404.html;
    limit_req zone=perip burst=20 nodelay;
    location / {
        try_files $uri $uri/ /index.html;
    }
    location ^~ /assets/ {
        expires 30d;
        location ~* \.map$ { return 404; }
    }
    if ($http_user_agent ~* "badbot") { return 403; }
}
server {
    listen 80;
    server_name example.com www.example.com;
    return 301 https://$host$request_uri;
}
)");
    // One zone stands at top level and the other inside http, so both places are covered here too.
    dir.write("api.conf", R"(
upstream api_pool {
    server 10.0.0.1:8080 weight=3;
    server 10.0.0.2:8080 backup;
}
limit_req_zone $binary_remote_addr zone=perip:10m rate=10r/s;
http {
    limit_conn_zone $binary_remote_addr zone=addr:10m;
    server {
        listen 8443 ssl h2;
        server_name api.example.com;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_read_timeout 60s;
        limit_conn addr 50;
        location /v1/ {
            proxy_pass http://api_pool;
            proxy_http_version 1.1;
            proxy_websocket on;
            proxy_cache api;
            proxy_cache_valid 200 5m;
            proxy_buffers 16 8k;
        }
        location /grpc/ { grpc_pass grpc://10.0.0.3:50051; }
    }
}
)");
    dir.write("php.conf", R"(
server {
    listen 8080;
    server_name php.example.com;
    root /srv/php;
    index index.php;
    location ~ \.php$ {
        fastcgi_pass unix:/run/php/php8.2-fpm.sock;
        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
        fastcgi_cache phpcache;
        fastcgi_cache_valid 200 10m;
        fastcgi_cache_key "$scheme$request_method$host$request_uri";
    }
}
)");
    dir.write("default.conf", "server { listen 80 default_server; server_name _; return 444; }\n");
    // Has no .conf ending, so it must not add a sixth site.
    dir.write("README", "sites live here");

    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    std::vector<std::string> names = site_names(*loaded);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"api", "default", "example.com", "example.com-2", "php"}));

    // Finds a site by name because the order of files isn't fixed. It returns a reference into
    // loaded, which therefore has to outlive every use.
    auto site = [&](std::string_view name) -> const SiteConfig& {
        for (const auto& s : loaded->sites)
            if (s.name == name) return s;
        // Records a failure without ending the test, since a fatal assertion can't be used in a
        // lambda that returns a value.
        ADD_FAILURE() << "no site " << name;
        // Static, so that the returned reference stays valid after the lambda ends.
        static const SiteConfig none;
        return none;
    };

    const SiteConfig& main = site("example.com");
    ASSERT_EQ(main.listen.size(), 1u);
    // A listen directive with only a port is widened to all IPv4 addresses.
    EXPECT_EQ(main.listen[0].address, "0.0.0.0:443");
    // http1 is present without being asked for, and "quic" in the directive appears as "http3".
    EXPECT_EQ(main.listen[0].protocols, (std::vector<std::string>{"http1", "http2", "http3"}));
    EXPECT_TRUE(main.listen[0].ssl);
    EXPECT_EQ(main.server_name, (std::vector<std::string>{"example.com", "www.example.com"}));
    ASSERT_TRUE(main.ssl_security);
    EXPECT_EQ(main.ssl_security->ssl_protocols, (std::vector<std::string>{"TLSv1.2", "TLSv1.3"}));
    // The 10m isn't stored as bytes: the result is 10 * 4096 = 40960, or one for every 256 bytes
    // of the size given.
    EXPECT_EQ(main.ssl_security->ssl_session_cache, 40960u);
    EXPECT_EQ(main.add_header, (std::vector<HeaderConfig>{{"Strict-Transport-Security", "max-age=63072000", true}}));
    EXPECT_EQ(main.gzip, (GzipConfig{5, true}));
    EXPECT_EQ(main.expires, Expires::duration(3600));
    EXPECT_EQ(main.error_page->pages.at(404), "/404.html");
    EXPECT_EQ(main.limit_req, (std::vector<LimitReqConfig>{{"perip", 20, true}}));
    // The nested location and the server-level if are flattened into one list, so two written
    // top-level locations become four entries. A nested location comes right after its parent and
    // the if comes last.
    ASSERT_EQ(main.location.size(), 4u);
    EXPECT_EQ(main.location[0].path, "/");
    // Inherited from the server block, as the location sets no root of its own. The nested regex
    // location below gets it too.
    EXPECT_EQ(main.location[0].root, "/srv/example");
    EXPECT_EQ(main.location[1].modifier, "^~");
    // 30 * 86400 seconds; the location's own value takes the place of the server's 1h.
    EXPECT_EQ(main.location[1].expires, Expires::duration(2592000));
    EXPECT_EQ(main.location[2].modifier, "~*");
    EXPECT_EQ(main.location[2].path, "\\.map$");
    EXPECT_EQ(main.location[2].root, "/srv/example");
    EXPECT_EQ(main.location[2].returns.size(), 1u);
    // The server-level if has turned into a second route for "/", with its condition attached to
    // the return. Looking up a route by path alone would therefore find two matches.
    EXPECT_EQ(main.location[3].path, "/");
    ASSERT_EQ(main.location[3].returns.size(), 1u);
    EXPECT_EQ(main.location[3].returns[0].status, 403);
    EXPECT_EQ(main.location[3].returns[0].condition_operator, ConditionOperator::MatchInsensitive);
    EXPECT_EQ(main.location[3].returns[0].condition_value, "badbot");

    // The second block of the same file, hence the -2. Its bare return also turns into a location
    // entry.
    const SiteConfig& twin = site("example.com-2");
    EXPECT_EQ(twin.listen[0].address, "0.0.0.0:80");
    ASSERT_EQ(twin.location.size(), 1u);
    EXPECT_EQ(twin.location[0].returns[0].location, "https://$host$request_uri");

    const SiteConfig& api = site("api");
    // "h2" in the listen directive means the same as "http2".
    EXPECT_EQ(api.listen[0].protocols, (std::vector<std::string>{"http1", "http2"}));
    EXPECT_EQ(api.proxy_read_timeout, 60u);
    EXPECT_EQ(api.limit_conn, (std::vector<LimitConnConfig>{{"addr", 50}}));
    ASSERT_EQ(api.location.size(), 2u);
    const RouteConfig& v1 = api.location[0];
    EXPECT_EQ(v1.proxy_pass, (std::vector<std::string>{"http://api_pool"}));
    EXPECT_EQ(v1.proxy_websocket, WebsocketMode::On);
    ASSERT_TRUE(v1.proxy_cache_config);
    // 5m becomes 300 seconds. This field is a single duration and doesn't carry the status 200,
    // whereas the FastCGI counterpart below keeps the list of codes.
    EXPECT_EQ(v1.proxy_cache_config->proxy_cache_valid, 300u);
    EXPECT_EQ(v1.buffers->proxy_buffers, (BufferCountSize{16, 8192}));
    EXPECT_EQ(api.location[1].grpc_pass, (std::vector<std::string>{"grpc://10.0.0.3:50051"}));
    // Only addresses go into this list; the weight and backup parameters aren't part of the
    // strings.
    EXPECT_EQ(loaded->upstream.at("api_pool").server,
              (std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:8080"}));
    EXPECT_EQ(loaded->limit_req_zone.at("perip"), (LimitReqZoneConfig{"perip", "$binary_remote_addr", 10}));
    EXPECT_EQ(loaded->limit_conn_zone.at("addr"), (LimitConnZoneConfig{"addr", "$binary_remote_addr"}));

    const SiteConfig& php = site("php");
    EXPECT_EQ(php.index, (std::vector<std::string>{"index.php"}));
    ASSERT_EQ(php.location.size(), 1u);
    const RouteConfig& script = php.location[0];
    EXPECT_EQ(script.modifier, "~");
    EXPECT_EQ(script.root, "/srv/php");
    EXPECT_EQ(script.fastcgi_pass, (std::vector<std::string>{"unix:/run/php/php8.2-fpm.sock"}));
    ASSERT_TRUE(script.fastcgi_cache_config);
    EXPECT_EQ(script.fastcgi_cache_config->fastcgi_cache_key, "$scheme$request_method$host$request_uri");
    // 10m is 600 seconds, stored together with the status codes it applies to.
    EXPECT_EQ(script.fastcgi_cache_config->fastcgi_cache_valid,
              (std::vector<FastcgiCacheValidity>{{{200}, 600, false}}));

    const SiteConfig& fallback = site("default");
    // Set by the default_server word on the listen line; the "_" is kept as an ordinary name.
    EXPECT_TRUE(fallback.default_site);
    EXPECT_EQ(fallback.server_name, (std::vector<std::string>{"_"}));
    EXPECT_EQ(fallback.location[0].returns[0].status, 444);
    // A return with only a status leaves the target unset, not empty.
    EXPECT_FALSE(fallback.location[0].returns[0].location);
}

// The fields of Pages come in the order error, default, autoindex. The {{STATUS}} placeholder must
// come through unchanged, since loading doesn't fill it in.
TEST(SitePages, AllThreeTemplatesAreRead) {
    TempDir dir;
    dir.write("error.html", "<h1>{{STATUS}}</h1>");
    dir.write("default.html", "welcome");
    dir.write("autoindex.html", "listing");
    auto pages = load_pages_from(dir.path());
    ASSERT_TRUE(pages.ok()) << pages.error().display();
    EXPECT_EQ(*pages, (Pages{"<h1>{{STATUS}}</h1>", "welcome", "listing"}));
}

// Templates are read in a set order and the first failure ends the load. Here error.html is found
// and default.html is named.
TEST(SitePages, FirstMissingTemplateFails) {
    TempDir dir;
    dir.write("error.html", "e");
    dir.write("autoindex.html", "a");
    auto pages = load_pages_from(dir.path());
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(pages.error().text(),
              "missing default.html in " + dir.path() + ": No such file or directory (os error 2)");

    // With all three absent only error.html is reported, which shows that it is tried first.
    TempDir empty;
    EXPECT_EQ(load_pages_from(empty.path()).error().text(),
              "missing error.html in " + empty.path() + ": No such file or directory (os error 2)");
}

// The byte 0xff can't occur in valid UTF-8. The file exists, yet the error starts with the same
// "missing" wording as for an absent one, so the prefix alone doesn't tell the two causes apart.
TEST(SitePages, TemplateMustBeUtf8) {
    TempDir dir;
    dir.write("error.html", "e");
    dir.write("default.html", "d");
    dir.write("autoindex.html", std::string("bad \xff byte"));
    auto pages = load_pages_from(dir.path());
    ASSERT_FALSE(pages.ok());
    EXPECT_EQ(pages.error().text().rfind("missing autoindex.html in " + dir.path() + ": ", 0), 0u);
}

}  // namespace
}  // namespace kirvo::config

namespace kirvo::config {
namespace {

// Access rules act per server block. Written where they would be ignored, they fail the load
// (naming file, line and directive) rather than leave open what their operator meant to close.
TEST(SiteLoader, AccessRulesWhereTheyHaveNoEffectFailTheLoad) {
    // The line number is kept as text because it is spliced into the expected message. The rows
    // cover a plain location, a nested one, an if inside a location and an if directly in the
    // server block. The third is reported as "a location", not "an if block".
    struct Case {
        std::string text;
        std::string line;
        std::string directive;
        std::string scope;
    } cases[] = {
        {"server {\n  listen 80;\n  location ~ /\\.git {\n    deny all;\n  }\n}\n", "4", "deny", "a location"},
        {"server {\n  location / {\n    location /admin/ {\n      allow 10.0.0.0/8;\n    }\n  }\n}\n", "4", "allow",
         "a location"},
        {"server {\n  location / {\n    if ($request_method = POST) {\n      deny all;\n    }\n  }\n}\n", "4", "deny",
         "a location"},
        {"server {\n  if ($request_method = POST) {\n    deny all;\n  }\n}\n", "3", "deny", "an if block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new directory for each case, so that the site.conf under test is the only file loaded.
        TempDir dir;
        dir.write("site.conf", c.text);
        auto loaded = load_site_configs_from(dir.path(), false);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind(), core::KirvoError::Kind::ConfigError);
        const std::string text = loaded.error().text();
        // For the first row this looks for the path followed by :4: "deny" inside a location. A
        // substring search leaves the wording around it open.
        EXPECT_NE(text.find(dir.file("site.conf") + ":" + c.line + ": \"" + c.directive + "\" inside " + c.scope),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("access rules are set per server block"), std::string::npos) << text;
    }
    // In the server block they are what they always were.
    TempDir dir;
    // The counterpart to the failing cases: the same directives, placed directly in the server
    // block next to an empty location, must load and be stored.
    dir.write("site.conf", "server {\n  deny 192.0.2.0/24;\n  allow all;\n  location / { }\n}\n");
    auto loaded = load_site_configs_from(dir.path(), false);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_EQ(loaded->sites.size(), 1u);
    ASSERT_TRUE(loaded->sites[0].access.has_value());
    EXPECT_EQ(loaded->sites[0].access->deny, (std::vector<std::string>{"192.0.2.0/24"}));
}

}  // namespace
}  // namespace kirvo::config
