/*
 * Checks how a request path becomes either a script to run or a finished response, against a small
 * tree of real files in a temporary directory. Each test fills a ResolutionInput, changes the
 * settings it is about and calls resolve_script, whose result holds one of the two outcomes. The
 * tree matters as much as the path, since redirects, index files and candidates depend on what
 * exists on disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "php_fpm/script_resolution.hpp"
#include "router/mime.hpp"
#include "support/temp_dir.hpp"

namespace kirvo::php_fpm {
namespace {

// This fixture has the same name as the result type and hides it in here, so the tests have to
// write php_fpm::Resolution for the result.
class Resolution : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"index.php", "info.php", "style.css", "README", "x.PHP", "script.", "docs/index.php",
                              "blog/a.php", "blog/index.php"}) {
            std::filesystem::create_directories(std::filesystem::path(dir_ / f).parent_path());
            std::ofstream(dir_ / f) << "x";
        }
        // A directory with a script's name, next to the real script b.php. An index lookup that
        // only asks whether the name exists would stop here.
        std::filesystem::create_directories(dir_ / "idx/a.php");
        std::filesystem::create_directories(dir_ / "idx");
        std::ofstream(dir_ / "idx/b.php") << "x";
    }

    // The lists an input refers to outlive it.
    const std::vector<std::string> kIndexPhp{"index.php"};

    ResolutionInput input(std::string path, std::string query = "") {
        ResolutionInput in;
        in.request_path = path;
        in.script_path = path;
        in.query = std::move(query);
        in.document_root = dir_.path();
        in.index = kIndexPhp;
        // Off by default, so that a directory asked for without its slash, such as "/idx", goes on
        // to its index file and is not answered with a 301.
        in.directory_redirect = false;
        in.site_name = "t";
        return in;
    }

    kirvo::test::TempDir dir_;
};

// Both helpers return null when the result holds the other outcome. The pointer leads into r, so r
// has to be a named variable if the pointer is used beyond the same expression.
const core::Response* answer(const php_fpm::Resolution& r) { return std::get_if<core::Response>(&r); }
const ResolvedScript* script(const php_fpm::Resolution& r) { return std::get_if<ResolvedScript>(&r); }

TEST_F(Resolution, SlashRedirects) {
    // No location means that no 301 may come. Any other outcome passes, a 404 included, since such
    // a case is only about the redirect. The files redirect with dir_redirect off, so that flag
    // matters only for directories.
    struct Case {
        std::string path;
        std::string query;
        bool dir_redirect;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"/", "", true, std::nullopt},
        {"/docs/", "", true, std::nullopt},
        {"/info.php/", "", false, "/info.php"},
        {"/style.css///", "q=1", false, "/style.css?q=1"},
        // A path that names nothing keeps its slash and goes on to the candidates.
        {"/a///", "q=1", false, std::nullopt},
        {"/2026/12/17/a-post/", "", true, std::nullopt},
        {"/docs", "", true, "/docs/"},
        {"//README/", "", false, "/README"},
    };
    for (const Case& c : cases) {
        ResolutionInput in = input(c.path, c.query);
        in.directory_redirect = c.dir_redirect;
        php_fpm::Resolution r = resolve_script(in);
        const core::Response* a = answer(r);
        if (!c.location) {
            EXPECT_TRUE(a == nullptr || a->status != 301) << c.path;
            continue;
        }
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(a->status, 301);
        EXPECT_EQ(*a->headers.get("location"), *c.location) << c.path;
    }
}

TEST_F(Resolution, SplitPathInfo) {
    // The first group is the script and the second the path info: "/index.php/foo/bar" gives
    // "/index.php" and "/foo/bar". The input holds only a pointer, so the expression has to
    // outlive the call.
    auto re = router::Regex::compile("^(.+\\.php)(/.+)$");
    ASSERT_TRUE(re.ok());
    ResolutionInput in = input("/index.php/foo/bar");
    in.split_path_info = &*re;
    php_fpm::Resolution r = resolve_script(in);
    ASSERT_NE(script(r), nullptr);
    EXPECT_EQ(script(r)->script_name, "index.php");
    EXPECT_EQ(script(r)->path_info, std::optional<std::string>("/foo/bar"));
}

TEST_F(Resolution, TryFilesCandidatesAndQueryOverride) {
    ResolutionInput in = input("/blog/post", "id=7");
    // Neither "/blog/post" nor "/blog/post/" exists, so the third entry is used, with
    // $query_string replaced by "id=7".
    const std::vector<std::string> tries{"$uri", "$uri/", "/index.php?$query_string"};
    in.try_files = tries;
    php_fpm::Resolution r = resolve_script(in);
    ASSERT_NE(script(r), nullptr);
    EXPECT_EQ(script(r)->script_name, "index.php");
    EXPECT_EQ(script(r)->query_override, std::optional<std::string>("id=7"));

    ResolutionInput empty = input("/nothing", "a=1");
    const std::vector<std::string> index_only{"/index.php?"};
    empty.try_files = index_only;
    php_fpm::Resolution e = resolve_script(empty);
    ASSERT_NE(script(e), nullptr);
    // A bare "?" sets an empty query, which is not the same as setting none: the request's "a=1"
    // must not reach the script.
    EXPECT_EQ(script(e)->query_override, std::optional<std::string>(""));

    // The last candidate is taken by the fallback even when it is missing: then 404.
    ResolutionInput missing = input("/blog/post");
    const std::vector<std::string> gone{"$uri", "/gone.php"};
    missing.try_files = gone;
    php_fpm::Resolution m = resolve_script(missing);
    ASSERT_NE(answer(m), nullptr);
    EXPECT_EQ(answer(m)->status, 404);
    EXPECT_EQ(*answer(m)->body.bytes(), "PHP script not found");
}

// The request path is the decoded one: what it holds ("?", "$query_string") is part of the
// path a candidate names, never the entry's query or another substitution.
TEST_F(Resolution, CandidatesKeepWhatTheDecodedPathHolds) {
    for (const char* path : {"/style.css?q=1", "/$query_string"}) {
        SCOPED_TRACE(path);
        // The query is chosen to show a second substitution: "/$query_string" would turn into
        // "//../style.css" and find the stylesheet. Likewise, cutting "/style.css?q=1" at its "?"
        // would find it. Either mistake gives a direct answer and no script.
        ResolutionInput in = input(path, "/../style.css");
        const std::vector<std::string> tries{"$uri", "/index.php?$query_string"};
        in.try_files = tries;
        php_fpm::Resolution r = resolve_script(in);
        ASSERT_NE(script(r), nullptr);
        EXPECT_EQ(script(r)->script_name, "index.php");
        EXPECT_EQ(script(r)->query_override, std::optional<std::string>("/../style.css"));
    }
}

TEST_F(Resolution, DirectoryIndexSkipsDirectoriesNamedLikeScripts) {
    ResolutionInput in = input("/idx");
    const std::vector<std::string> index{"a.php", "b.php"};
    in.index = index;
    php_fpm::Resolution r = resolve_script(in);
    ASSERT_NE(script(r), nullptr);
    EXPECT_EQ(script(r)->script_name, "idx/b.php");
}

TEST_F(Resolution, PathsStayInsideTheRoot) {
    ASSERT_EQ(::symlink("/etc/passwd", (dir_ / "out.php").c_str()), 0);
    php_fpm::Resolution link = resolve_script(input("/out.php"));
    // The link lies in the root and has a script's name, but its target does not, so it counts as
    // missing.
    ASSERT_NE(answer(link), nullptr);
    EXPECT_EQ(answer(link)->status, 404);
    // Steps above the root are dropped rather than refused, and the result need not exist. A path
    // without a leading slash gives no result at all.
    EXPECT_EQ(build_rooted_path(dir_.path(), "/../../etc/passwd"), std::optional<std::string>(dir_ / "etc/passwd"));
    EXPECT_EQ(build_rooted_path(dir_.path(), "out.php"), std::nullopt);
}

// Every candidate of the resolution is opened inside the root, the directory's index files
// too: an index linked out of the root is neither run nor sent.
TEST_F(Resolution, IndexFilesLinkedOutOfTheRootAreNone) {
    kirvo::test::TempDir outside;
    std::ofstream(outside / "secret.php") << "<?php secret";
    std::ofstream(outside / "secret.txt") << "outside secret";
    std::filesystem::create_directories(dir_ / "lnkphp");
    std::filesystem::create_directories(dir_ / "lnkhtml");
    ASSERT_EQ(::symlink((outside / "secret.php").c_str(), (dir_ / "lnkphp/index.php").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (dir_ / "lnkhtml/index.html").c_str()), 0);
    // With and without the slash, as the two forms must not differ in this. The .php link would
    // show up as a script and the .html one as a response with status 200, so both outcomes are
    // checked below.
    for (const char* path : {"/lnkphp/", "/lnkhtml/", "/lnkphp", "/lnkhtml"}) {
        SCOPED_TRACE(path);
        ResolutionInput in = input(path);
        const std::vector<std::string> index{"index.php", "index.html"};
        in.index = index;
        php_fpm::Resolution r = resolve_script(in);
        ASSERT_EQ(script(r), nullptr) << script(r)->script_file;
        ASSERT_NE(answer(r), nullptr);
        EXPECT_EQ(answer(r)->status, 404);
    }
    // A link that stays inside the root is an index like any other.
    std::filesystem::create_directories(dir_ / "lnkin");
    ASSERT_EQ(::symlink("../docs/index.php", (dir_ / "lnkin/index.php").c_str()), 0);
    php_fpm::Resolution inside = resolve_script(input("/lnkin/"));
    ASSERT_NE(script(inside), nullptr);
    // The script keeps the name it was asked for by, not that of the link's target,
    // docs/index.php.
    EXPECT_EQ(script(inside)->script_name, "lnkin/index.php");
}

TEST_F(Resolution, NonPhpFilesAreServedDirectly) {
    php_fpm::Resolution css = resolve_script(input("/style.css"));
    ASSERT_NE(answer(css), nullptr);
    EXPECT_EQ(answer(css)->status, 200);
    EXPECT_EQ(*answer(css)->headers.get("content-type"), router::mime_header_for_extension("css"));
    // A name without an extension goes to PHP, and so does .PHP in capitals. The temporary result
    // lives until the end of the statement, which is long enough for the null check.
    for (const char* s : {"/README", "/x.PHP"}) EXPECT_NE(script(resolve_script(input(s))), nullptr) << s;
    // A final dot counts as an extension, if an empty one, so the file is sent directly. A dot
    // that starts the name does not, so "/a/.hidden" is treated like README.
    EXPECT_NE(answer(resolve_script(input("/script."))), nullptr);
    EXPECT_TRUE(served_directly("/a/script."));
    EXPECT_FALSE(served_directly("/a/.hidden"));
    EXPECT_FALSE(served_directly("/a/x.Php"));
}

TEST_F(Resolution, MissingDirectScriptIs404WithoutFallbackRetry) {
    ResolutionInput in = input("/nope.php");
    // The fallback exists in the tree, so a 404 here shows that it was not tried for a script the
    // path names itself.
    in.fallback_file = "/index.php";
    php_fpm::Resolution r = resolve_script(in);
    ASSERT_NE(answer(r), nullptr);
    EXPECT_EQ(answer(r)->status, 404);
}

}  // namespace
}  // namespace kirvo::php_fpm
