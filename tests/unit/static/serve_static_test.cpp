/*
 * Runs serve_static against real files in a temporary tree and checks the complete answer: status,
 * headers and body, or the hand-off to PHP. Requests made through the fixture pass through
 * serve(), which turns a target and Options into the arguments of the coroutine and runs it to its
 * result; response(), php() and body() unwrap that result and record a failure when it is of the
 * wrong kind. Tests lay out their files before asking, since the answer depends on what is on disk
 * at that moment. The openat2 switch and the reuse window are not fixture members, so a test that
 * changes one sets it again at its end.
 */
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include "static/open_beneath.hpp"
#include "static/open_file_cache.hpp"
#include "static/serve_static.hpp"
#include "static_fixture.hpp"

using namespace kirvo;
using namespace kirvo::router;
using kirvo::test::read_body;
using kirvo::test::TempTree;

namespace {

// Candidates are tried in order: the path as it stands, then the path as a directory. With
// redirects off, /docs is therefore answered with the index file of www/docs.
const std::vector<std::string> DEFAULT_TRY = {"$uri", "$uri/"};
const std::vector<std::string> INDEX_HTML = {"index.html"};

// The defaults describe a plain static site, so a test states only what it changes. serve() copies
// the values into StaticOptions; a field added here has no effect until it is copied there too.
struct Options {
    std::vector<std::string> try_files = DEFAULT_TRY;
    std::vector<std::string> index = INDEX_HTML;
    // Unset leaves fallback_file as StaticOptions constructs it, which is distinct from setting an
    // empty name.
    std::optional<std::string> fallback;
    bool autoindex = false;
    bool auto_dir_redirect = true;
    bool php = false;
    std::string mapped;  // empty: the request path
};

// A new fixture object is built for each test, so files, pages and pool threads are not shared
// between tests.
class ServeStatic : public ::testing::Test {
protected:
    // Must stay the first member: root is initialised from it, and members are destroyed in
    // reverse order, so the tree outlives the pool.
    TempTree t;
    std::string root = t.dir("www");
    boost::asio::thread_pool pool{1};
    config::Pages pages;
    config::SiteErrorPages site_pages;

    // The destructor body runs before any member is destroyed, so work still on the pool ends
    // while the pages and the tree exist.
    ~ServeStatic() override { pool.join(); }

    // Nothing is percent-decoded here: a target with "%2e" reaches serve_static with those three
    // characters in its path, just as if they were part of a file name.
    core::Result<StaticResponse> serve(std::string target, const Options& o = {}, core::HeaderMap headers = {},
                                       std::string method = "GET") {
        core::Request req;
        req.method = std::move(method);
        req.target = target;
        req.headers = std::move(headers);
        // Without a "?" find returns npos and substr keeps the whole target. "/docs?a=1" gives the
        // path "/docs", while req.target keeps the query for redirects and PHP.
        std::string path = target.substr(0, target.find('?'));
        StaticOptions so;
        so.try_files = o.try_files;
        so.index = o.index;
        if (o.fallback) so.fallback_file = *o.fallback;
        so.autoindex = o.autoindex;
        so.auto_dir_redirect = o.auto_dir_redirect;
        so.site_has_php = o.php;
        // No site pages, and a fixed request id: that id is the "|req-1" at the end of the
        // expected page bodies.
        StaticPages sp{pages, nullptr, std::string_view("req-1"), test::test_page_maker()};
        // An empty mapped path cannot be sent through this helper, because empty means "same as
        // the request path"; the last test calls serve_static directly for that.
        const std::string mapped = o.mapped.empty() ? path : o.mapped;
        // The locals live until run_coro has returned the result, so the coroutine can refer to
        // them throughout.
        return test::run_coro(serve_static(pool, root, req, path, mapped, so, sp));
    }

    // The finished response of a request (fails the test for a PHP hand-off or an error).
    core::Response response(std::string target, const Options& o = {}, core::HeaderMap headers = {},
                            std::string method = "GET") {
        auto r = serve(std::move(target), o, std::move(headers), std::move(method));
        if (!r.ok()) {
            // ADD_FAILURE is used because ASSERT macros need a function returning void. The test
            // is marked failed and goes on with an empty response.
            ADD_FAILURE() << r.error().display();
            return {};
        }
        if (r->is_php()) {
            ADD_FAILURE() << "unexpected PHP hand-off " << r->php()->script_uri;
            return {};
        }
        return std::move(*r->response());
    }

    // Options have no default here: without php set a script is served as a plain file and there
    // is no hand-off to return.
    StaticResponse::Php php(std::string target, const Options& o, std::string method = "GET") {
        auto r = serve(std::move(target), o, {}, std::move(method));
        if (!r.ok() || !r->is_php()) {
            ADD_FAILURE() << "no PHP hand-off";
            return {};
        }
        return *r->php();
    }

    // The status is not looked at. An error page shows up as a text that differs from the expected
    // content.
    std::string body(std::string target, const Options& o = {}) { return read_body(response(target, o).body).bytes; }
};

TEST_F(ServeStatic, IndexFileAndListing) {
    t.file("www/docs/index.html", "docs home");
    core::Response r = response("/docs/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_body(r.body).bytes, "docs home");
    EXPECT_EQ(*r.headers.get("content-type"), "text/html; charset=utf-8");

    t.file("www/list/b.txt", "b");
    t.file("www/list/a.txt", "a");
    Options o;
    o.autoindex = true;
    // A template of just the two placeholders makes the whole listing body predictable, so it can
    // be compared exactly.
    pages.autoindex_html = "{{DIRECTORY_PATH}}:{{ENTRIES}}";
    r = response("/list/", o);
    EXPECT_EQ(r.status, 200);
    // b.txt was created before a.txt, so this order shows that the entries are sorted. The links
    // carry the full request path, not the bare name.
    EXPECT_EQ(*r.body.bytes(), "/list/:<li><a href=\"/list/a.txt\">a.txt</a></li>\n<li><a href=\"/list/b.txt\">b.txt</a></li>\n");
    // Without autoindex the walk goes on and ends in the 404 page.
    r = response("/list/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(*r.body.bytes(), "/list/ not found|req-1");
}

TEST_F(ServeStatic, IndexNames) {
    t.file("www/docs/index.html", "docs home");
    t.file("www/docs/home.htm", "htm home");
    // This file lies beside www, not in it. Relative index names are looked up in the requested
    // directory, but an absolute one is used even though it is outside the root.
    t.file("shared/index.html", "shared index");
    t.dir("www/linked");
    t.symlink("../docs/index.html", "www/linked/index.html");  // a link that stays inside
    // Has no index of its own, so the content can only come from the absolute name.
    t.dir("www/empty");
    struct Case {
        std::vector<std::string> index;
        std::string target;
        std::string body;
    };
    // The first name that yields a file wins. In the first case missing.html is passed over and
    // home.htm is served although index.html exists too; in the second, nothing called "sub"
    // exists in docs.
    const std::vector<Case> cases = {
        {{"missing.html", "home.htm", "index.html"}, "/docs/", "htm home"},
        {{"sub", "index.html"}, "/docs/", "docs home"},
        {{"index.html"}, "/linked/", "docs home"},
        // An absolute index name stands for itself.
        {{t.path("shared/index.html")}, "/empty/", "shared index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.index.front());
        Options o;
        o.index = c.index;
        EXPECT_EQ(body(c.target, o), c.body);
    }
}

// Two redirects are told apart: adding "/" to a directory depends on auto_dir_redirect, while
// removing "/" after a file happens with the option on or off.
TEST_F(ServeStatic, DirectoryRedirects) {
    t.file("www/docs/index.html", "docs home");
    t.file("www/file.txt", "file");
    // The two evil.example files must exist, because the slash is removed only when the rest names
    // a file. The doubled backslash in the source is a single one in the name.
    t.file("www/evil.example", "file");
    t.file("www/\\evil.example", "file");
    struct Case {
        std::string target;
        bool auto_dir_redirect;
        int status;
        std::string location;
    };
    // "/file.txt///?a=1" loses all three slashes and gets its query back: "/file.txt?a=1". Leading
    // slashes and backslashes shrink to one "/", because a browser reads a Location of
    // "//evil.example" as another host.
    const std::vector<Case> cases = {
        {"/docs", true, 301, "/docs/"},
        {"/docs?a=1", true, 301, "/docs/?a=1"},
        {"/docs", false, 200, ""},  // the walk serves the index of /docs
        {"/file.txt/", true, 301, "/file.txt"},
        {"/file.txt/", false, 301, "/file.txt"},
        {"/file.txt///?a=1", true, 301, "/file.txt?a=1"},
        // A path with a trailing "/" that names nothing is the walk's, not a redirect.
        {"/missing///?a=1", true, 404, ""},
        {"/docs/", true, 200, ""},
        {"/", true, 200, ""},
        {"//evil.example/", true, 301, "/evil.example"},
        {"/\\evil.example/", false, 301, "/evil.example"},
        {"//docs", true, 301, "/docs/"},
    };
    // Without this file "/" would be a directory with no index and end in 404 instead of the
    // expected 200.
    t.file("www/index.html", "root home");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Options o;
        o.auto_dir_redirect = c.auto_dir_redirect;
        core::Response r = response(c.target, o);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 301) {
            // The list is compared whole, so a redirect that gained a content type or any other
            // header would fail here.
            EXPECT_EQ(test::header_names(r), std::vector<std::string>{"location"});
            EXPECT_EQ(*r.headers.get("location"), c.location);
            EXPECT_TRUE(r.body.is_empty());
        }
    }
}

// An application's pretty URL ends in "/" and names no file or directory: try_files hands it
// to the front script instead of sending the client to the form without the slash (which the
// application would send back).
TEST_F(ServeStatic, ATrailingSlashThatNamesNothingGoesOnToTheCandidates) {
    t.file("www/index.php", "<?php");
    // Makes www/2026 a real directory and note.txt a regular file. The first target thus starts in
    // an existing directory, and the third goes on past a file as if it were a directory; both
    // must count as naming nothing.
    t.file("www/2026/note.txt", "a file in a directory of the same name as a year");
    Options o;
    // For "/feed/?x=1" neither "$uri" nor "$uri/" finds anything, so the walk reaches the script.
    o.try_files = {"$uri", "$uri/", "/index.php?$query_string"};
    o.php = true;
    for (const char* target : {"/2026/12/17/a-post/", "/feed/?x=1", "/2026/note.txt/x/"}) {
        SCOPED_TRACE(target);
        auto r = serve(target, o);
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_TRUE(r->is_php());
        EXPECT_EQ(r->php()->script_uri, "/index.php");
    }
}

TEST_F(ServeStatic, RedirectTestsUseTheMappedPath) {
    t.file("www/docs/index.html", "docs home");
    Options o;
    // Only /docs exists under the root; /app/docs does not. The directory is found through the
    // mapped path, but the Location is built from the request path, the only one the client knows.
    o.mapped = "/docs";
    core::Response r = response("/app/docs", o);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(*r.headers.get("location"), "/app/docs/");
}

TEST_F(ServeStatic, AStrippedLocationFindsItsFilesUnderItsRoot) {
    t.file("www/report.pdf", "pdf");
    Options o;
    o.mapped = "report.pdf";  // /protected/report.pdf with the prefix /protected/ stripped
    core::Response r = response("/protected/report.pdf", o);
    EXPECT_EQ(r.status, 200);
    // "$uri" expands to the mapped path. Taken from the request path it would look for
    // www/protected/report.pdf and the walk would end in 404.
    o.try_files = {"$uri", "/missing"};
    EXPECT_EQ(response("/protected/report.pdf", o).status, 200);
    o.mapped = "nothing.pdf";
    r = response("/protected/nothing.pdf", o);
    EXPECT_EQ(r.status, 404);
    // The page names the path the client asked for, not the stripped "nothing.pdf".
    EXPECT_EQ(*r.body.bytes(), "/protected/nothing.pdf not found|req-1");
}

// The path is the decoded one: a redirect carries it in URI form again.
TEST_F(ServeStatic, RedirectTargetsAreEncoded) {
    // Directories are reached without a slash and gain one; the files below are asked for with a
    // slash and lose it. Both ways of building a Location are thus encoded.
    t.dir("www/a b");
    t.dir("www/100%");
    for (const char* name : {"www/a\x01", "www/a#b", "www/caf\xC3\xA9", "www/\\evil.example"}) t.file(name, "file");
    // A bare "#" would start a fragment and cut "/a#b" down to "/a" in the client, and a bare "%"
    // would read as the start of an escape. UTF-8 is escaped byte by byte, so one accented letter
    // becomes "%C3%A9".
    struct Case {
        std::string target;
        std::string location;
    } cases[] = {
        {"/a\x01/", "/a%01"},
        {"/a#b/", "/a%23b"},
        {"/caf\xC3\xA9/", "/caf%C3%A9"},
        {"/a b", "/a%20b/"},
        {"/100%", "/100%25/"},
        {"/\\evil.example/", "/evil.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        core::Response r = response(c.target);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(*r.headers.get("location"), c.location);
    }
}

TEST_F(ServeStatic, OverrideFilesAreNeverCandidates) {
    t.file("www/.htkirvo", "Deny from all");
    // The name stands here as a directory and in capitals: every segment is compared, without
    // regard to case. The files exist, so these 404 answers come from the name and not from a
    // missing file.
    t.file("www/a/.HTKIRVO/b", "x");
    core::Response r = response("/.htkirvo");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(*r.body.bytes(), "/.htkirvo not found|req-1");
    r = response("/a/.HTKIRVO/b");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(*r.body.bytes(), "/a/.HTKIRVO/b not found|req-1");
    // The path comes decoded: an escape in it is part of a name, never a second spelling.
    r = response("/%2Ehtkirvo");
    EXPECT_EQ(r.status, 404);
}

// The request path arrives decoded and normalised once: it names its file as it stands, and no
// second, decoded lookup finds a file through a spelling another location would have seen.
TEST_F(ServeStatic, PathsNameFilesAsTheyStand) {
    // Each escaped target below has a file that its decoded form would reach: "/a%20/b" would find
    // "a /b" and "/a%2Fb" would find "a/b". A 404 therefore shows that no second decoding took
    // place.
    t.file("www/secret", "inside");
    t.file("www/café.txt", "accent");
    t.file("www/a/b", "a-b");
    t.file("www/a /b", "blank kept");
    t.file("secret", "outside the root");
    EXPECT_EQ(body("/café.txt"), "accent");
    EXPECT_EQ(body("/a/b?x=1"), "a-b");
    EXPECT_EQ(body("/a /b"), "blank kept");
    EXPECT_EQ(response("/caf%C3%A9.txt").status, 404);
    EXPECT_EQ(response("/%2e%2e/secret").status, 404);
    EXPECT_EQ(response("/a%20/b").status, 404);
    EXPECT_EQ(response("/a%2Fb").status, 404);
}

TEST_F(ServeStatic, NulSegmentsNeverOpenTheShorterName) {
    t.file("www/secret.php", "<?php source");
    t.file("www/secret.txt", "text");
    // The targets hold the three characters "%00", which serve() passes on as they are. Both file
    // names exist, so a lookup that cut or dropped them would send the script's source with php
    // off, or start the script with php on.
    for (bool php : {false, true}) {
        for (std::string_view target : {"/secret.php%00.txt", "/secret.php%00", "/%00secret.txt"}) {
            SCOPED_TRACE(target);
            Options o;
            o.php = php;
            auto r = serve(std::string(target), o);
            ASSERT_TRUE(r.ok());
            ASSERT_FALSE(r->is_php());
            EXPECT_EQ(r->response()->status, 404);
        }
    }
}

TEST_F(ServeStatic, PhpHandOffs) {
    t.file("www/index.php", "<?php");
    t.file("www/blog/index.php", "<?php");
    t.file("www/x.PHP", "<?php upper");
    Options o;
    o.php = true;
    // "$query_string" is replaced by the query of the request, so "a=1" reaches the script.
    o.try_files = {"$uri", "/index.php?$query_string"};
    auto p = php("/nothing?a=1", o);
    EXPECT_EQ(p.script_uri, "/index.php");
    EXPECT_EQ(p.query, "a=1");
    EXPECT_EQ(p.file_path, root + "/index.php");

    // A "?" with nothing after it drops the request's query: the script gets no query at all, not
    // an empty one.
    o.try_files = {"$uri", "/index.php?"};
    p = php("/nothing?a=1", o);
    EXPECT_EQ(p.query, std::nullopt);

    // The script is now found as the index of a directory. script_uri then names the script
    // itself, "/blog/index.php", and not the directory that was asked for.
    o.try_files = {"$uri", "$uri/"};
    o.index = {"index.php"};
    p = php("/blog/", o);
    EXPECT_EQ(p.script_uri, "/blog/index.php");
    EXPECT_EQ(p.file_path, root + "/blog/index.php");
    p = php("/", o);
    EXPECT_EQ(p.script_uri, "/index.php");
    EXPECT_EQ(p.file_path, root + "/index.php");
    // No try_files entry without a leading "/" keeps it: the script URI gets one.
    o.try_files = {"index.php"};
    p = php("/whatever", o);
    EXPECT_EQ(p.script_uri, "/index.php");

    // Without a PHP location on the site the script is a plain file.
    Options plain;
    EXPECT_EQ(body("/x.PHP", plain), "<?php upper");
    o.try_files = DEFAULT_TRY;
    // The extension counts as PHP in capitals too, and script_uri keeps the spelling of the file.
    p = php("/x.PHP", o);
    EXPECT_EQ(p.script_uri, "/x.PHP");
}

TEST_F(ServeStatic, Fallback) {
    t.file("www/app.html", "spa");
    t.file("www/app.php", "<?php");
    t.dir("www/adir");
    t.file("outside.html", "outside");
    t.symlink(t.path("outside.html"), "www/out-link.html");
    struct Case {
        std::string fallback;
        int status;
        std::string body;
    };
    // The name works with or without its leading "/". A directory or a missing file ends in the
    // usual page naming the path, while a link out of the root gives a 404 whose text has no path.
    const std::vector<Case> cases = {
        {"/app.html", 200, "spa"},
        {"app.html", 200, "spa"},
        {"/adir", 404, "/route not found|req-1"},
        {"/none.html", 404, "/route not found|req-1"},
        {"/out-link.html", 404, "not found|req-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fallback);
        Options o;
        o.fallback = c.fallback;
        core::Response r = response("/route", o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_body(r.body).bytes, c.body);
    }
    Options o;
    o.php = true;
    // A fallback script gets the leading "/" it lacks, and unlike a "$query_string" entry it does
    // not receive the request's "z=9".
    o.fallback = "app.php";
    auto p = php("/route?z=9", o);
    EXPECT_EQ(p.script_uri, "/app.php");
    EXPECT_EQ(p.query, std::nullopt);
    EXPECT_EQ(p.file_path, root + "/app.php");
}

TEST_F(ServeStatic, SymbolicLinksOutsideTheRootAreNotServed) {
    t.file("outside/secret.txt", "secret");
    t.file("outside/index.html", "outside index");
    t.file("www/in/page.txt", "page");
    t.symlink(t.path("outside"), "www/abs");
    t.symlink("../outside", "www/rel");
    t.symlink(t.path("www/in"), "www/abs-in");
    t.symlink("in", "www/rel-in");
    // An index file that is a link out of the root is passed over like a missing one.
    t.dir("www/d");
    t.symlink("../../outside/index.html", "www/d/index.html");
    // Both ways of opening must give the same answers: the openat2 call, and the fallback that
    // compares canonical paths.
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "openat2" : "fallback");
        set_open_beneath_enabled(fast);
        Options o;
        // Keeps the added slash out of the way, so that the answers come from the candidates
        // alone.
        o.auto_dir_redirect = false;
        EXPECT_EQ(response("/abs/secret.txt", o).status, 404);
        EXPECT_EQ(response("/rel/secret.txt", o).status, 404);
        EXPECT_EQ(response("/abs/", o).status, 404);  // no directory inside the root, and no file
        EXPECT_EQ(response("/d/", o).status, 404);
        EXPECT_EQ(body("/abs-in/page.txt", o), "page");
        EXPECT_EQ(body("/rel-in/page.txt", o), "page");
    }
    // Later tests count on the openat2 road being on.
    set_open_beneath_enabled(true);
}

TEST_F(ServeStatic, ConditionalAndRangeHeadersReachTheFileAnswer) {
    t.file("www/k.txt", "0123456789", 4096);
    core::HeaderMap h;
    // The tag is made of the 4096 given to the file and its length of 10, both in hexadecimal:
    // 1000 and a. Changing the content's length or that number changes the tag to send.
    h.append("if-none-match", "\"1000-a\"");
    EXPECT_EQ(response("/k.txt", {}, h).status, 304);
    core::HeaderMap range;
    // Both ends are included, so 2-4 is three bytes.
    range.append("range", "bytes=2-4");
    core::Response r = response("/k.txt", {}, range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(read_body(r.body).bytes, "234");
    // The map now holds both headers. The tag does not match the file, so the range is ignored and
    // the whole file comes with 200.
    range.append("if-range", "\"stale\"");
    r = response("/k.txt", {}, range);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(read_body(r.body).bytes, "0123456789");
}

TEST_F(ServeStatic, FileReplacedBetweenTwoRequests) {
    // Recent openings are reused for a couple of milliseconds; with no reuse every request
    // sees the file as it is at that moment.
    set_open_file_reuse_window(std::chrono::nanoseconds(0));
    t.file("www/v.txt", "version one");
    EXPECT_EQ(body("/v.txt"), "version one");
    t.file("www/v.txt.tmp", "version two");
    // rename puts a different file under the same name, so a descriptor still open on the old one
    // would keep giving "version one".
    ASSERT_EQ(::rename(t.path("www/v.txt.tmp").c_str(), t.path("www/v.txt").c_str()), 0);
    EXPECT_EQ(body("/v.txt"), "version two");
    // Rewritten in place, shorter.
    t.file("www/v.txt", "v3");
    core::Response r = response("/v.txt");
    // The length must belong to the new content: one remembered from "version two" would be 11.
    EXPECT_EQ(*r.headers.get("content-length"), "2");
    EXPECT_EQ(read_body(r.body).bytes, "v3");
    ::unlink(t.path("www/v.txt").c_str());
    EXPECT_EQ(response("/v.txt").status, 404);
    // Puts back the couple of milliseconds that the other tests run with.
    set_open_file_reuse_window(std::chrono::milliseconds(2));
}

TEST_F(ServeStatic, MethodsOnFilesAndListings) {
    t.file("www/f.txt", "f");
    t.file("www/list/a.txt", "a");
    Options listing;
    listing.autoindex = true;
    for (const char* method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        core::Response r = response("/f.txt", {}, {}, method);
        EXPECT_EQ(r.status, 200);
        // HEAD carries the body as well at this level; serve_static does not strip it.
        EXPECT_EQ(read_body(r.body).bytes, "f");
        EXPECT_EQ(response("/list/", listing, {}, method).status, 200);
    }
    core::Response options = response("/f.txt", {}, {}, "OPTIONS");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(*options.headers.get("allow"), "GET, HEAD, OPTIONS");
    EXPECT_TRUE(options.body.is_empty());
    // Methods that are known but not allowed get 405 and the list of allowed ones, for a file and
    // for a listing alike.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "PROPFIND"}) {
        SCOPED_TRACE(method);
        // The listing needs its own options: with autoindex off "/list/" is a 404 and its method
        // would not be judged.
        for (const auto& [target, o] : {std::pair{"/f.txt", Options{}}, std::pair{"/list/", listing}}) {
            core::Response r = response(target, o, {}, method);
            EXPECT_EQ(r.status, 405);
            EXPECT_EQ(*r.headers.get("allow"), "GET, HEAD, OPTIONS");
            EXPECT_EQ(*r.body.bytes(), fmt::format("method {} not allowed|req-1", method));
        }
    }
    // Names outside the known set get 501 and no allow header. Method names are case-sensitive, so
    // "get" is as unknown as "FOO".
    for (const char* method : {"FOO", "get"}) {
        SCOPED_TRACE(method);
        core::Response r = response("/f.txt", {}, {}, method);
        EXPECT_EQ(r.status, 501);
        EXPECT_FALSE(r.headers.contains("allow"));
        EXPECT_EQ(*r.body.bytes(), fmt::format("method {} not implemented|req-1", method));
    }
    // A method never turns a file into a range or a "not modified".
    core::HeaderMap h;
    // On a GET these would give 206 or 304, since "*" matches any existing file. The method is
    // judged first.
    h.append("range", "bytes=0-0");
    h.append("if-none-match", "*");
    EXPECT_EQ(response("/f.txt", {}, h, "POST").status, 405);
}

TEST_F(ServeStatic, MethodsPassThroughWhatIsNoFile) {
    // Redirects and the 404 page are the same for every method; a PHP script keeps its method
    // for the PHP road.
    t.file("www/d/x.txt", "x");
    EXPECT_EQ(response("/d", {}, {}, "DELETE").status, 301);
    EXPECT_EQ(response("/missing", {}, {}, "PUT").status, 404);
    t.file("www/index.php", "<?php");
    Options o;
    o.php = true;
    o.try_files = {"$uri", "/index.php?$query_string"};
    EXPECT_EQ(php("/anything?a=1", o, "POST").script_uri, "/index.php");
    // On a plain file FOO gets 501; a script receives even an unknown method.
    EXPECT_EQ(php("/index.php", o, "FOO").script_uri, "/index.php");
}

TEST_F(ServeStatic, NotFoundPageUsesTheSitePages) {
    core::Request req;
    req.method = "DELETE";
    req.target = "/f.txt";
    StaticOptions so;
    // serve() always passes null site pages and "req-1", so this test builds its arguments itself.
    StaticPages sp{pages, &site_pages, std::nullopt, test::test_page_maker()};
    // The 404 page receives the site's pages and the absent request id.
    auto nf = test::run_coro(serve_static(pool, root, req, "", "", so, sp));
    ASSERT_TRUE(nf.ok());
    // "site:" shows that the site's pages were used, "-" stands for the absent id, and the empty
    // path is shown as "/". The "/f.txt" of the target does not appear, so the text comes from the
    // path argument.
    EXPECT_EQ(*nf->response()->body.bytes(), "site:/ not found|-");
}

}  // namespace
