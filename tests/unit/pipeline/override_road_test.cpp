// Requests that match no location on a site with override files: what the files decide and
// what the site then serves, through handle_request.
#include "pipeline/override_road.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "logging/capture.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/php_dispatch.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;

// The path is joined to the root piece by piece. Empty pieces and ".." are dropped, not resolved,
// so "/a/../../b" becomes a/b below the root and cannot climb out of it. A "." stays, and percent
// escapes are not decoded.
TEST(OverrideRoadDecisions, FilePaths) {
    struct Case {
        std::string root;
        std::string path;
        std::string expected;
    } cases[] = {
        {"/srv/www", "/", "/srv/www"},
        {"/srv/www", "/a/b.txt", "/srv/www/a/b.txt"},
        {"/srv/www/", "//a///b/", "/srv/www/a/b"},
        {"/srv/www", "/a/../../b", "/srv/www/a/b"},
        {"/srv/www", "/./a%20b", "/srv/www/./a%20b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(override_file_path(c.root, c.path), c.expected);
    }
}

// Both checks ignore case and look at the end of the path. names_php_target is the wider one: it
// also takes a last component that is just "php" or ".php", while has_php_extension wants a name
// before the dot. A trailing slash fails both.
TEST(OverrideRoadDecisions, PhpNames) {
    struct Case {
        std::string path;
        bool target;     // names_php_target
        bool extension;  // has_php_extension
    } cases[] = {
        {"/index.php", true, true},  {"/A.PhP", true, true},    {"/files/php", true, false},
        {"/x.php/", false, false},   {"/.php", true, false},    {"/a.phps", false, false},
        {"/a.b.php", true, true},    {"/php.txt", false, false}, {"/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(names_php_target(c.path), c.target);
        EXPECT_EQ(has_php_extension(c.path), c.extension);
    }
}

TEST(OverrideRoadDecisions, RedirectAnswers) {
    // Codes from 100 to 999 are kept as they are; anything outside that range becomes 302.
    for (auto [in, out] : {std::pair<std::uint16_t, std::uint16_t>{301, 301}, {100, 100}, {999, 999}, {99, 302},
                           {1000, 302}, {0, 302}}) {
        EXPECT_EQ(override_redirect_status(in), out) << in;
    }
    struct Case {
        std::string location;
        // nullopt means the value cannot be sent as a header at all; an empty string is a usable
        // value and comes back unchanged.
        std::optional<std::string> expected;
    } cases[] = {
        {"/new?k=1", "/new?k=1"},
        {"//evil.example/x", "/evil.example/x"},
        {"/\\evil.example/x", "/evil.example/x"},
        {"\\\\evil.example", "/evil.example"},
        {"https://other.example/a", "https://other.example/a"},
        {"", ""},
        {"/a\tb", "/a\tb"},
        {"/a\r\nSet-Cookie: x", std::nullopt},
        {std::string("/a\0b", 4), std::nullopt},
        {"/a\x7f", std::nullopt},
    };
    // A leading run of slashes or backslashes shrinks to a single "/", because browsers read
    // "//host" as another site and treat a backslash like a slash. Absolute URLs pass unchanged.
    // CR, LF, NUL and DEL make the value unusable, while a tab is allowed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(override_redirect_location(c.location), c.expected);
    }
}

// The fixture runs real override and PHP dispatchers over a temporary root. A test calls site() to
// build the state, overrides() to write rule files and get() to send a request. The override files
// are read while a request is handled, so they may be written before or after site().
class OverrideRoad : public ::testing::Test {
protected:
    // The scripts hold nothing but "<?php", so any answer with that text would be leaked source.
    // The docs directory has both an index.php and an index.html, which lets the order in `index`
    // decide between them.
    OverrideRoad() {
        write_file(www / "style.css", "body {}");
        write_file(www / "old.php", "<?php");
        write_file(www / "docs/index.php", "<?php");
        write_file(www / "docs/index.html", "docs");
    }
    // Waits for work still on the pool before the members, among them the temporary directory, are
    // destroyed.
    ~OverrideRoad() override { pool->join(); }

    // A site in override-file mode on 127.0.0.1:8080 with `extra` in its server block.
    void site(const std::string& extra) {
        AppStateParts parts;
        // Starts from dispatchers that are all unavailable and puts in only the two this road
        // needs.
        Dispatchers d = Dispatchers::unavailable();
        d.overrides = make_override_dispatcher(pool);
        d.php = make_php_dispatcher(pool);
        parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
        // A second call in the same test replaces the state, so directives do not add up between
        // calls; the files already written under www stay.
        state = state_from_text("server {\n listen 127.0.0.1:8080;\n server_name over.example;\n htkirvo on;\n root " +
                                    www.path() + ";\n add_header X-Site yes;\n" + extra + "\n}\n",
                                std::move(parts));
    }
    void overrides(const std::string& rel, const std::string& text) { write_file(www / rel, text); }

    // The host header has to match the server_name in site(). `tls` only changes the connection
    // info; no handshake takes place.
    core::Result<core::Response> get(std::string target, std::string method = "GET", bool tls = false) {
        return run(handle_request(request(std::move(method), std::move(target), {{"host", "over.example"}}),
                                  test_conn("127.0.0.1:8080", tls), *state));
    }

    TempDir www;
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
    std::shared_ptr<AppState> state;
};

// Keeps an absent header (nullopt) apart from one that is present but empty, which the 410 case
// below depends on.
std::optional<std::string> header(const core::Response& r, std::string_view name) {
    const std::string* v = r.headers.get(name);
    return v != nullptr ? std::optional<std::string>(*v) : std::nullopt;
}

// A body is either bytes in memory or a range of an open file, which is read here from its offset.
// A failed read and any other kind of body both give an empty string.
std::string file_text(const core::Response& r) {
    if (const auto* b = r.body.bytes()) return *b;
    if (const auto* f = r.body.file()) {
        std::string out(static_cast<std::size_t>(f->length), '\0');
        if (core::read_file_at(*f->file, out.data(), out.size(), f->offset) != 0) return {};
        return out;
    }
    return {};
}

TEST_F(OverrideRoad, WithoutOverrideFilesTheSiteServesItsFiles) {
    site("");
    auto css = get("/style.css");
    ASSERT_TRUE(css.ok()) << css.error().display();
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(file_text(*css), "body {}");
    EXPECT_EQ(header(*css, "x-site"), "yes");
    EXPECT_TRUE(css->headers.contains("x-request-id"));
    // No access line on this road.
    const auto lines = site_log_lines("main");
    // The request id is unique to this response, so looking for lines that end with it ignores
    // lines written for other requests.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.ends_with(*css->headers.get("x-request-id")); }),
              0);
    expect_error_page(get("/missing"), 404, "route not found for host");
    auto dir = get("/docs");
    ASSERT_TRUE(dir.ok());
    // A directory named without its slash is redirected, so that relative links in its index
    // resolve below it.
    EXPECT_EQ(dir->status, 301);
    EXPECT_EQ(header(*dir, "location"), "/docs/");
}

TEST_F(OverrideRoad, OutcomesOfTheFiles) {
    site("");
    // Patterns see the path without its leading slash, and "-" means no substitution. A bare [R]
    // gives 302, and so does the out-of-range R=1000. The two evil rules go through the same
    // Location clean-up as above and end up as paths on this site.
    overrides(".htkirvo",
              "RewriteEngine On\n"
              "RewriteRule ^old$ /new [R=301,L]\n"
              "RewriteRule ^far$ https://other.example/ [R=301]\n"
              "RewriteRule ^huge$ /x [R=1000]\n"
              "RewriteRule ^evil$ //evil.example/x [R]\n"
              "RewriteRule ^evil2$ \\evil.example/x [R]\n"
              "RewriteRule ^secret - [F]\n"
              "RewriteRule ^gone - [G]\n"
              "RewriteRule ^alias$ /style.css [L]\n"
              "RewriteRule ^lost$ /nowhere.css [L]\n"
              "RewriteRule ^script$ /files/php [L]\n");
    overrides("private/.htkirvo", "Deny from all\n");
    struct Case {
        std::string target;
        std::uint16_t status;
        // nullopt expects no Location header, while "" expects one with an empty value, as on the
        // 410 answer.
        std::optional<std::string> location;  // expected Location value
        std::string body;                      // a page text, or the file's bytes
    } cases[] = {
        {"/old?k=1", 301, "/new?k=1", ""},
        {"/far", 301, "https://other.example/", ""},
        {"/huge", 302, "/x", ""},
        {"/evil", 302, "/evil.example/x", ""},
        {"/evil2", 302, "/evil.example/x", ""},
        {"/secret/a", 403, std::nullopt, "access denied by htkirvo"},
        {"/gone", 410, "", ""},
        {"/private/x", 403, std::nullopt, "access denied by htkirvo"},
        {"/alias", 200, std::nullopt, "body {}"},
        {"/lost", 404, std::nullopt, "route not found for host"},
        {"/script", 500, std::nullopt, "PHP handler not configured"},
    };
    // /script is rewritten to /files/php, which counts as a PHP target even without a dot, so it
    // ends in the missing-handler page and not in a 404. /lost is rewritten to a file that does
    // not exist and gets the normal 404.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(header(*r, "location"), c.location);
        // Needs its own branch: a search for an empty string succeeds in every text and would
        // prove nothing.
        if (c.body.empty())
            EXPECT_TRUE(file_text(*r).empty());
        else
            EXPECT_NE(file_text(*r).find(c.body), std::string::npos) << file_text(*r);
        EXPECT_TRUE(r->headers.contains("x-request-id"));
    }
}

TEST_F(OverrideRoad, PhpTargets) {
    // Without a PHP location: the ERROR event names the request id and the file.
    site("index index.php index.html;");
    // The two conditions limit the rule to paths that are neither a file nor a directory. So
    // /blog/post is rewritten, while /old.php and /docs/ exist and pass through, which takes each
    // case to a different event.
    overrides(".htkirvo", "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\n"
                          "RewriteRule . /index.php [L]\n");
    struct Case {
        std::string target;
        std::string event;  // after "[{request id}] htkirvo "
    } cases[] = {
        {"/blog/post", "rewrite to PHP file '/index.php' but no PHP location block configured"},
        {"/old.php", "passthrough to PHP file '/old.php' but no PHP location block configured"},
        {"/docs/", "directory index 'index.php' is PHP but no PHP location block configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        logging::EventCapture cap;
        auto r = get(c.target);
        expect_error_page(r, 500, "PHP handler not configured");
        // The id is taken from the response header, so this also checks that the log and the
        // client see the same one.
        EXPECT_TRUE(cap.has(logging::Level::Error,
                            "[" + std::string(*r->headers.get("x-request-id")) + "] htkirvo " + c.event));
    }
    // The first existing index file decides.
    site("index index.html index.php;");
    auto docs = get("/docs/");
    ASSERT_TRUE(docs.ok());
    EXPECT_EQ(docs->status, 200);
    EXPECT_EQ(file_text(*docs), "docs");

    // With a PHP location: a rewrite to it is handed to the FastCGI client, which answers 404
    // for a script that does not exist; an existing PHP file the static server finds is not run.
    site("location ~ \\.php$ { fastcgi_pass 127.0.0.1:9; }\nlocation /app/ { fastcgi_pass 127.0.0.1:9; }");
    auto handed = get("/blog/post");
    ASSERT_TRUE(handed.ok()) << handed.error().display();
    // There is no index.php directly under www, only docs/index.php, so the rewrite leads to a
    // missing script. That is answered without a connection to port 9, which would have given a
    // 502.
    EXPECT_EQ(handed->status, 404);
    EXPECT_EQ(file_text(*handed), "PHP script not found");
    EXPECT_EQ(get("/style.css")->status, 200);
}

// A directory whose index is a PHP script is handed to the site's PHP location (whose FastCGI
// server here is not there: the hand-off reached it); a PHP location that does not take the
// index's path leaves it not found, its source never sent.
TEST_F(OverrideRoad, APhpIndexGoesToThePhpLocation) {
    site("index index.php;\nlocation ~ \\.php$ { fastcgi_pass 127.0.0.1:9; }");
    for (const char* target : {"/docs/", "/docs/?p=7"}) {
        SCOPED_TRACE(target);
        auto r = get(target);
        // Failing to reach the FastCGI server is fine here, as an error result or as a 502; a 404
        // would mean that the index was never handed over.
        ASSERT_FALSE(r.ok() && r->status == 404) << file_text(*r);
        if (r.ok()) {
            EXPECT_EQ(r->status, 502) << file_text(*r);
        }
    }
    // The index found is /docs/index.php, which does not lie below /app/.
    site("index index.php;\nlocation /app/ { fastcgi_pass 127.0.0.1:9; }");
    auto other = get("/docs/");
    expect_error_page(other, 404, "route not found for host");
    EXPECT_EQ(file_text(*other).find("<?php"), std::string::npos);
}

TEST_F(OverrideRoad, PhpTargetsWhoseDecodingHoldsNul) {
    site("location ~ \\.php$ { fastcgi_pass 127.0.0.1:9; }");
    overrides(".htkirvo", "RewriteEngine On\nRewriteRule ^go/(.*)$ /$1.php [L]\n");
    // Refused with the request itself, before any override file is read.
    expect_error_page(get("/go/x%00"), 400, "control character in request path");
    // Decoded once only: what a rule puts together is never decoded again.
    auto literal = get("/go/x%2500");
    ASSERT_TRUE(literal.ok()) << literal.error().display();
    // %25 decodes to "%", so the rule sees the literal text x%00 and builds /x%00.php. A second
    // decoding would turn that into a NUL byte; as it is, it names a script that does not exist.
    EXPECT_EQ(literal->status, 404);
    auto plain = get("/go/x");
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    // Becomes /x.php, which is missing as well.
    EXPECT_EQ(plain->status, 404);
    // An existing script reaches the FastCGI server (nothing listens there): a gateway error,
    // as for the script named directly.
    auto existing = get("/go/old");
    ASSERT_TRUE(existing.ok()) << existing.error().display();
    // Becomes /old.php, which the fixture wrote.
    EXPECT_EQ(existing->status, 502);
}

// An internal rewrite meets the override files along its own path too.
TEST_F(OverrideRoad, ARewriteIntoAGuardedDirectoryMeetsItsGuard) {
    site("");
    write_file(www / "private/secret.txt", "secret");
    write_file(www / "public/open.txt", "open");
    // The loop rule matches its own result: /loop/a gives /loop/xa, then /loop/xxa, and so on
    // without end. The last rule returns the path it was given.
    overrides(".htkirvo", "RewriteEngine On\nRewriteRule ^files/(.*)$ /private/$1 [L]\n"
                          "RewriteRule ^pub/(.*)$ /public/$1 [L]\nRewriteRule ^loop/(.*)$ /loop/x$1 [L]\n"
                          "RewriteRule ^same\\.txt$ /same.txt [L]\n");
    write_file(www / "same.txt", "same");
    overrides("private/.htkirvo", "Deny from all\n");
    // The pattern starts with public/ although the file lies in that directory: rules are matched
    // against the path from the site root.
    overrides("public/.htkirvo", "RewriteEngine On\nRewriteRule ^public/moved$ /public/open.txt [L]\n");
    expect_error_page(get("/files/secret.txt"), 403, "access denied by htkirvo");
    // The same answer as through the rewrite above, so neither way in gets round the guard.
    expect_error_page(get("/private/secret.txt"), 403, "access denied by htkirvo");
    auto open = get("/pub/open.txt");
    ASSERT_TRUE(open.ok()) << open.error().display();
    EXPECT_EQ(open->status, 200);
    EXPECT_EQ(file_text(*open), "open");
    // The files along the rewritten path may rewrite again.
    auto moved = get("/pub/moved");
    ASSERT_TRUE(moved.ok()) << moved.error().display();
    // Two files take part: the root file turns /pub/moved into /public/moved, and the one in
    // public/ turns that into /public/open.txt. There is no file named moved on disk.
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(file_text(*moved), "open");
    // A rewrite that never settles ends.
    expect_error_page(get("/loop/a"), 500, "rewrite loop detected");
    // A rule that gives back the path it was given settles it: no loop.
    auto same = get("/same.txt");
    ASSERT_TRUE(same.ok()) << same.error().display();
    EXPECT_EQ(same->status, 200);
    EXPECT_EQ(file_text(*same), "same");
}

// On a site with override files, a request a PHP location takes meets the files along its
// script's directories before the FastCGI server sees it (nothing listens at its address
// here, so an answer other than the 502 page means the files decided).
TEST_F(OverrideRoad, PhpLocationsAreGuardedByTheFilesAlongTheScriptsPath) {
    site("location ~ \\.php$ { fastcgi_pass 127.0.0.1:9; }");
    // The script exists, so the 403 below can only come from the override file and not from a
    // missing target.
    write_file(www / "private/s.php", "<?php");
    write_file(www / "uploads/shell.php", "<?php");
    write_file(www / "uploads/ok.txt", "ok");
    write_file(www / "moved/old.php", "<?php");
    overrides("private/.htkirvo", "Deny from all\n");
    // Denies by file name, so shell.php is refused while ok.txt in the same directory is still
    // served.
    overrides("uploads/.htkirvo", "<FilesMatch \"\\.php$\">\nDeny from all\n</FilesMatch>\n");
    overrides("moved/.htkirvo", "RewriteEngine On\nRewriteRule ^moved/old\\.php$ /new.php [R=301,L]\n"
                                "RewriteRule ^moved/gone\\.php$ /style.css [L]\n");
    expect_error_page(get("/private/s.php"), 403, "access denied by htkirvo");
    expect_error_page(get("/uploads/shell.php"), 403, "access denied by htkirvo");
    // %75 is "u": the path is decoded before the directories are searched for override files, so
    // an escaped spelling meets the same rules.
    expect_error_page(get("/%75ploads/shell.php"), 403, "access denied by htkirvo");
    auto ok = get("/uploads/ok.txt");
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(file_text(*ok), "ok");
    auto redirected = get("/moved/old.php?a=1");
    ASSERT_TRUE(redirected.ok()) << redirected.error().display();
    EXPECT_EQ(redirected->status, 301);
    // The rule's target has no query of its own, so the one from the request is carried over.
    EXPECT_EQ(header(*redirected, "location"), "/new.php?a=1");
    auto rewritten = get("/moved/gone.php");
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().display();
    // A request that a PHP location takes may still end as a static file. gone.php does not exist;
    // the rewrite is applied before that matters.
    EXPECT_EQ(rewritten->status, 200);
    EXPECT_EQ(file_text(*rewritten), "body {}");
    // Left alone by the files, the script goes on to its FastCGI server.
    auto passed = get("/old.php");
    ASSERT_TRUE(passed.ok()) << passed.error().display();
    EXPECT_EQ(passed->status, 502);
}

TEST_F(OverrideRoad, ExistingPhpFileWithoutMatchingLocationIsNotRun) {
    site("location /app/ { fastcgi_pass 127.0.0.1:9; }");
    // A site with no PHP location at all answers 500 for this path. Here one exists but does not
    // take it, so the script counts as not found and its source is not sent.
    expect_error_page(get("/old.php"), 404, "route not found for host");
}

TEST_F(OverrideRoad, TheSitePolicyHolds) {
    // Stays in place for every site below: an Allow in an override file does not lift what the
    // server block refuses.
    overrides(".htkirvo", "Allow from all\n");
    site("deny 192.0.2.0/24;");
    expect_error_page(get("/style.css"), 403, "access denied");

    site("https_redirect on;");
    auto plain = get("/style.css?v=1");
    ASSERT_TRUE(plain.ok());
    // 308 keeps the method and body of the request, unlike 301, which clients may turn into a GET.
    EXPECT_EQ(plain->status, 308);
    EXPECT_EQ(header(*plain, "location"), "https://over.example/style.css?v=1");
    // The same site over TLS serves the file, so the redirect cannot loop.
    auto secure = get("/style.css", "GET", true);
    ASSERT_TRUE(secure.ok());
    EXPECT_EQ(secure->status, 200);

    site("basic_auth admin secret;");
    auto challenged = get("/style.css");
    ASSERT_TRUE(challenged.ok());
    EXPECT_EQ(challenged->status, 401);

    // A limit of 0 leaves no slot for even a single request.
    site("graceful_degradation 0;");
    expect_error_page(get("/style.css"), 503, "server too busy");
}

TEST_F(OverrideRoad, LargeOverrideFilesAreReadOnThePool) {
    site("");
    std::string text = "RewriteEngine On\n";
    while (text.size() <= INLINE_OVERRIDE_FILE_LIMIT) text += "# padding padding padding padding padding padding\n";
    // The rule comes after the padding, so it takes effect only if the file is read to its end.
    text += "RewriteRule ^old$ /new [R=301]\n";
    overrides(".htkirvo", text);
    auto r = get("/old");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(header(*r, "location"), "/new");
}

TEST_F(OverrideRoad, TheRequestLineIsTheOneReceived) {
    // The path normalisation rebuilds the target; THE_REQUEST shows it as it came.
    site("");
    // [.] and [?] match those characters literally. The condition needs the "/./" of the original
    // line, while the rule's pattern needs the normalised a/b, so the redirect happens only when
    // each sees its own form.
    overrides(".htkirvo", "RewriteEngine On\nRewriteCond %{THE_REQUEST} \"^GET /a/[.]/b[?]q HTTP/1[.]1$\"\n"
                          "RewriteRule ^a/b$ /seen [R]\n");
    auto r = get("/a/./b?q");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(header(*r, "location"), "/seen?q");
}

}  // namespace
}  // namespace kirvo::pipeline

namespace kirvo::pipeline {
namespace {

TEST(OverrideSiteBuild, EveryDroppedLocationIsNamed) {
    // Has to exist before the state is built, since the warnings are logged during the build.
    logging::EventCapture cap;
    auto state = test::state_from_text(
        "server {\n listen 127.0.0.1:8080;\n server_name over.example;\n htkirvo on;\n root /srv/www;\n"
        " location /private { return 403; }\n location / { }\n"
        " location ~ \\.php$ { fastcgi_pass 127.0.0.1:9; }\n return 301 https://example.org$request_uri;\n}\n");
    std::vector<std::string> warnings;
    for (const auto& e : cap.events())
        if (e.level == logging::Level::Warn) warnings.push_back(e.message);
    // The locations come first, in the order of the config, followed by one warning for the
    // server-level rules. The PHP location gets none.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "location /private of site main is ignored: sites with override files route only PHP "
                            "locations",
                            "location / of site main is ignored: sites with override files route only PHP locations",
                            "server-level return/rewrite rules of site main are ignored: sites with override files "
                            "route only PHP locations"}));
    ASSERT_EQ(state->router->sites->size(), 1u);
    // Of the three locations only the PHP one is left as a route.
    EXPECT_EQ((*state->router->sites)[0].routes.size(), 1u);
}

}  // namespace
}  // namespace kirvo::pipeline
