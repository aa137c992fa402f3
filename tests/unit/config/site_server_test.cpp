// The server block: directive loop, listening, names, files, maps, locations and the checks
// after the loop.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::server;
using testing::server_error;
using logging::Level;

// With nothing in the block, the name argument supplies both site.name and the only server_name
// entry. The optional members stay unset rather than holding empty values, so later code can tell
// "not configured" from "configured as empty".
TEST(SiteServerBlock, EmptyBlockHasDefaults) {
    SiteConfig site = server("", "shop");
    EXPECT_EQ(site.name, "shop");
    EXPECT_EQ(site.server_name, (std::vector<std::string>{"shop"}));
    EXPECT_TRUE(site.listen.empty());
    EXPECT_FALSE(site.default_site);
    // The index list is checked once as literals and once against default_index_files(), so
    // changing the shared default without meaning to change the sites' behaviour fails here.
    EXPECT_EQ(site.index, (std::vector<std::string>{"index.html", "index.htm", "index.php"}));
    EXPECT_EQ(site.index, default_index_files());
    EXPECT_TRUE(site.location.empty());
    EXPECT_FALSE(site.root);
    EXPECT_FALSE(site.error_page);
    EXPECT_TRUE(site.map.empty());
    EXPECT_TRUE(site.env.empty());
    EXPECT_FALSE(site.ssl_security);
    EXPECT_FALSE(site.ssl);
}

// An empty name cannot serve as a host name, so the fallback keeps server_name filled even for a
// nameless site.
TEST(SiteServerBlock, EmptyNameGivesLocalhost) {
    EXPECT_EQ(server("", "").server_name, (std::vector<std::string>{"localhost"}));
}

// Warned like the main file's: a misspelt `auth_basic` must not leave a site silently public.
TEST(SiteServerBlock, UnknownDirectivesAreWarnedAbout) {
    // One captured warning. The line is held as text because the log fields are compared as
    // strings.
    struct Warned {
        std::string scope, file, line, directive;
        // Memberwise equality lets whole vectors be compared, so a missing, extra or reordered
        // warning fails as well as a wrong field.
        bool operator==(const Warned&) const = default;
    };
    // Filters by message, so other events from the same parse do not count. The four fields are
    // dereferenced directly, which means a matching event has to carry all of them. EXPECT_EQ
    // works here, while a fatal ASSERT would not compile in a lambda that returns a value.
    auto warned = [](const logging::EventCapture& cap) {
        std::vector<Warned> out;
        for (const auto& e : cap.events()) {
            if (e.message != "unsupported directive ignored") continue;
            EXPECT_EQ(e.level, Level::Warn);
            out.push_back({*e.field("scope"), *e.field("file"), *e.field("line"), *e.field("directive")});
        }
        return out;
    };
    // Two unknown names, one known name, one known name in the wrong case and a location block.
    // Only the first, second and fourth may be reported.
    const std::string body = "auth_basci \"staff\";\nssl_foo bar;\nroot /srv;\nListen 80;\nlocation / { }";
    {
        logging::EventCapture cap;
        // The true in the context turns the warnings on. The file they name is the "test.conf"
        // that first_directive gave to the syntax parser, not the "t.conf" of this context.
        SiteConfig site = server(body, "t", ParseContext{"t.conf", true});
        EXPECT_EQ(site.root, "/srv");
        EXPECT_TRUE(site.listen.empty());  // names are compared exactly
        // Line 1 of the text is "server {".
        EXPECT_EQ(warned(cap), (std::vector<Warned>{{"server", "test.conf", "2", "auth_basci"},
                                                    {"server", "test.conf", "3", "ssl_foo"},
                                                    {"server", "test.conf", "5", "Listen"}}));
    }
    {
        logging::EventCapture cap;
        server(body, "t", ParseContext{"t.conf", false});
        EXPECT_TRUE(warned(cap).empty()) << "only the configuration test reports unknown names";
    }
    {
        logging::EventCapture cap;
        // Even with warnings on, these names from different groups (files, access, TLS,
        // compression, connection) must each be recognised, otherwise a valid site would produce
        // noise in the configuration test.
        server("root /srv;\nindex a.html;\nallow all;\nssl_protocols TLSv1.3;\ngzip on;\nkeepalive_timeout 5;",
               "t", ParseContext{"t.conf", true});
        EXPECT_TRUE(warned(cap).empty()) << "known names of every server table";
    }
}

TEST(SiteServerBlock, ServerNames) {
    // Names from repeated server_name lines are appended in the order written, unlike index, where
    // a later line replaces the earlier one.
    EXPECT_EQ(server("server_name a.example b.example;\nserver_name c.example;").server_name,
              (std::vector<std::string>{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(server("server_name _;").server_name, (std::vector<std::string>{"_"}));
    // The rule applies to the collected names, so '_' is refused beside another name whether the
    // two share a line or come from separate lines.
    EXPECT_EQ(server_error("server_name _ www;"), "server_name '_' cannot be combined with other names");
    EXPECT_EQ(server_error("server_name _;\nserver_name www;"),
              "server_name '_' cannot be combined with other names");
}

// One listen line and its expected result. The line holds only the arguments, as the test adds
// "listen " and the semicolon. The default_site value is expected on the site, not on its listen
// entry.
struct ListenCase {
    std::string line;
    std::string address;
    std::vector<std::string> protocols;
    bool ssl;
    bool default_site;
};

TEST(SiteServerBlock, ListenLines) {
    const std::vector<ListenCase> cases = {
        {"80", "0.0.0.0:80", {"http1"}, false, false},
        {"443 ssl http2 quic", "0.0.0.0:443", {"http1", "http2", "http3"}, true, false},
        {"443 quic", "0.0.0.0:443", {"http1", "http3"}, true, false},
        {"443 h3 h2 http2 http3 http1", "0.0.0.0:443", {"http1", "http3", "http2"}, true, false},
        {"80 default_server", "0.0.0.0:80", {"http1"}, false, true},
        {"default 8080", "0.0.0.0:8080", {"http1"}, false, true},
        {"*:8443 ssl", "0.0.0.0:8443", {"http1"}, true, false},
        {"[::]:443 ssl", "[::]:443", {"http1"}, true, false},
        {"127.0.0.1:8080", "127.0.0.1:8080", {"http1"}, false, false},
        {"localhost:+80", "localhost:+80", {"http1"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SiteConfig site = server("listen " + c.line + ";");
        // Stops this test before listen[0] is read if the line gave no entry.
        ASSERT_EQ(site.listen.size(), 1u);
        const ListenConfig& l = site.listen[0];
        EXPECT_EQ(l.address, c.address);
        EXPECT_EQ(l.protocols, c.protocols);
        EXPECT_EQ(l.ssl, c.ssl);
        EXPECT_EQ(site.default_site, c.default_site);
        // A listen line by itself leaves these per-listener settings unset.
        EXPECT_FALSE(l.ssl_protocols);
        EXPECT_FALSE(l.quic_tuning);
        EXPECT_FALSE(l.http3_tuning);
    }
}

TEST(SiteServerBlock, ListenArgumentsAreJoinedAndSplitAgain) {
    // The quotes make "443 ssl" one argument. It still yields a port and a flag because the
    // arguments are joined into one text and split at spaces again.
    SiteConfig site = server("listen \"443 ssl\";");
    ASSERT_EQ(site.listen.size(), 1u);
    EXPECT_EQ(site.listen[0].address, "0.0.0.0:443");
    EXPECT_TRUE(site.listen[0].ssl);
}

TEST(SiteServerBlock, ListenErrors) {
    // Two addresses or none at all quote the whole line, while a bad address adds its own reason.
    // A host without a colon lacks a port, but a bracketed address without one is an invalid
    // address. Ports must fit 16 bits, so 65536 and 70000 fail, and a lone "+" has no digits to
    // read.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"80 8080", "invalid listen directive: 80 8080"},
        {"ssl", "invalid listen directive: ssl"},
        {"ssl  http2", "invalid listen directive: ssl http2"},
        {"backend", "invalid listen directive: listen address missing port backend"},
        {"[::1]", "invalid listen directive: invalid listen address [::1]"},
        {"10.0.0.1:", "invalid listen directive: invalid listen address 10.0.0.1:"},
        {"70000", "invalid listen directive: invalid listen port 70000"},
        {"*:x", "invalid listen directive: invalid listen port x"},
        {"host:+", "invalid listen directive: invalid listen port +"},
        {"[::1]:65536", "invalid listen directive: invalid listen port 65536"},
    };
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(server_error("listen " + line + ";"), error);
    }
}

// A listen without arguments is no error and adds no entry, so the site looks the same as one with
// no listen line.
TEST(SiteServerBlock, ListenWithoutArgumentsIsSkipped) {
    EXPECT_TRUE(server("listen;").listen.empty());
}

TEST(SiteServerBlock, OnlyOneListenLine) {
    // Both lines are valid alone and each adds an entry. The count is checked only after the whole
    // block has been read, which is why the next case reports the bad port text instead.
    EXPECT_EQ(server_error("listen 80;\nlisten 81;"), "server blocks can only define one listen directive");
    // A bad second line fails on its own first.
    EXPECT_EQ(server_error("listen 80;\nlisten x;"), "invalid listen directive: listen address missing port x");
}

TEST(SiteServerBlock, RootIndexAndEnv) {
    // The last root wins and an index line replaces the earlier list, while "index;" changes
    // nothing. An env argument is cut at its first '=', so A gets "b=c". Without '=', the first
    // word is the name and the rest is joined with spaces, so X gets "Y Z". An empty env is
    // skipped.
    SiteConfig site = server(
        "root /a;\nroot /b;\nindex a.html;\nindex b.html c.html;\nindex;\n"
        "env A=b=c;\nenv X Y Z;\nenv;");
    EXPECT_EQ(site.root, "/b");
    EXPECT_EQ(site.index, (std::vector<std::string>{"b.html", "c.html"}));
    EXPECT_EQ(site.env, (std::vector<std::pair<std::string, std::string>>{{"A", "b=c"}, {"X", "Y Z"}}));
}

TEST(SiteServerBlock, ErrorPages) {
    // The last argument is the page and those before it are codes. The first line stores 404 and
    // 500, drops "x" and "-" as non-numbers and drops 70000 because it does not fit the 16-bit
    // key. The second line overwrites 404 and sets the default page. The third has a code but no
    // page, so it is skipped.
    SiteConfig site = server("error_page 404 +500 x 70000 - /e.html;\nerror_page 404 default /f.html;\nerror_page 502;");
    ASSERT_TRUE(site.error_page);
    EXPECT_EQ(site.error_page->default_page, "/f.html");
    EXPECT_EQ(site.error_page->pages, (std::map<std::uint16_t, std::string>{{404, "/f.html"}, {500, "/e.html"}}));

    // The first usable line creates the record even without a usable code.
    SiteConfig empty = server("error_page nope /e.html;");
    ASSERT_TRUE(empty.error_page);
    EXPECT_FALSE(empty.error_page->default_page);
    EXPECT_TRUE(empty.error_page->pages.empty());

    EXPECT_FALSE(server("error_page 404;").error_page);
}

TEST(SiteServerBlock, Maps) {
    // Leading dollar signs are stripped, both of them in "$$http_host", and arguments after the
    // second are ignored. The later default wins, "b c" is joined into one value and "lonely" is
    // dropped for having none. "map $a;" lacks a target and adds no map, whereas "map $x $y;" adds
    // one without entries.
    SiteConfig site = server(
        "map $$http_host $backend extra {\n"
        "  default a;\n  example.com b c;\n  lonely;\n  default z;\n"
        "}\nmap $a;\nmap $x $y;");
    ASSERT_EQ(site.map.size(), 2u);
    const MapConfig& m = site.map[0];
    EXPECT_EQ(m.source, "http_host");
    EXPECT_EQ(m.variable, "backend");
    EXPECT_EQ(m.default_value, "z");
    EXPECT_EQ(m.entries, (std::vector<MapValueConfig>{{"example.com", "b c"}}));
    EXPECT_EQ(site.map[1], (MapConfig{"x", "y", std::nullopt, {}}));
}

TEST(SiteServerBlock, LocationsSeeTheRootAndChunkSizeAboveThem) {
    // A location takes the root and chunk size in force where it stands, so directive order
    // matters. "/early" gets neither, "/" gets "/a" and 1m (1048576 bytes), and "/own" keeps its
    // own 2k (2048). The later "/b" and 4k change the site but not the locations already parsed.
    SiteConfig site = server(
        "location /early { }\n"
        "root /a;\nsendfile_max_chunk 1m;\n"
        "location / { }\n"
        "location /own { root /own; sendfile_max_chunk 2k; }\n"
        "root /b;\nsendfile_max_chunk 4k;\n");
    ASSERT_EQ(site.location.size(), 3u);
    EXPECT_FALSE(site.location[0].root);
    EXPECT_FALSE(site.location[0].sendfile_max_chunk);
    EXPECT_EQ(site.location[1].root, "/a");
    EXPECT_EQ(site.location[1].sendfile_max_chunk, 1048576u);
    EXPECT_EQ(site.location[2].root, "/own");
    EXPECT_EQ(site.location[2].sendfile_max_chunk, 2048u);
    EXPECT_EQ(site.root, "/b");
    EXPECT_EQ(site.sendfile_max_chunk, 4096u);
}

TEST(SiteServerBlock, LocationErrorEndsTheParse) {
    EXPECT_EQ(server_error("location { }"), "location block missing path");
    // The fault in the inner block passes up through the outer location and fails the server
    // block, so a nested location is not dropped quietly.
    EXPECT_EQ(server_error("location /a { location { } }"), "location block missing path");
}

TEST(SiteServerBlock, HtkirvoNeedsRoot) {
    // The message names the site by the name argument. In the last case "maybe" is not a usable
    // flag, so the mode stays off and the missing root is accepted.
    EXPECT_EQ(server_error("htkirvo on;", "blog"),
              "site 'blog': htkirvo mode requires a root directive in the server block");
    EXPECT_TRUE(server("htkirvo on;\nroot /srv;").htkirvo);
    EXPECT_FALSE(server("htkirvo maybe;").htkirvo);
}

// Each block here breaks more than one rule and only the first message comes back, so reordering
// the checks changes what a user sees.
TEST(SiteServerBlock, ChecksRunInOrder) {
    // Several listen lines are reported before the server name and htkirvo checks.
    EXPECT_EQ(server_error("listen 1;\nlisten 2;\nserver_name _ a;\nhtkirvo on;"),
              "server blocks can only define one listen directive");
    EXPECT_EQ(server_error("server_name _ a;\nhtkirvo on;"), "server_name '_' cannot be combined with other names");
}

}  // namespace
}  // namespace kirvo::config
