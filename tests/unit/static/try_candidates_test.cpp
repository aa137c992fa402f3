/*
 * Tables of inputs and wanted results pin down five helpers, called here with plain strings:
 * building the list of paths to try, spotting an override file, recognising a PHP script, making a
 * redirect path local and cutting out a query. The tests share no state, so their order is free.
 * In the table tests SCOPED_TRACE names the input, which tells failing rows apart.
 */
#include <gtest/gtest.h>

#include "static/try_candidates.hpp"

using namespace kirvo::router;

namespace {

TEST(TryCandidates, SubstitutionAndQuerySplit) {
    struct Case {
        std::vector<std::string> entries;
        std::string path;
        std::string query;
        std::vector<TryCandidate> want;
    };
    // The entry is split before its variables are expanded. In "$uri?x=$uri" with path /a?b the
    // cut gives $uri and x=$uri, which then become /a?b and x=/a?b. A query that is empty after
    // expansion is reported as nullopt, and an empty entry list yields the bare path without the
    // query.
    const std::vector<Case> cases = {
        {{}, "/a", "x=1", {{"/a", std::nullopt}}},
        {{"$uri", "$uri/"}, "/docs", "", {{"/docs", std::nullopt}, {"/docs/", std::nullopt}}},
        {{"/index.php?$query_string"}, "/x", "a=1", {{"/index.php", "a=1"}}},
        {{"/index.php?"}, "/x", "a=1", {{"/index.php", std::nullopt}}},
        {{"/index.php?$query_string"}, "/x", "", {{"/index.php", std::nullopt}}},
        {{"/i.php? q=1 "}, "/x", "", {{"/i.php", "q=1"}}},
        {{"$uri?$query_string&b=2"}, "/p", "a=1", {{"/p", "a=1&b=2"}}},
        {{"/index.php?$args"}, "/x", "a=1&b", {{"/index.php", "a=1&b"}}},
        {{"/index.php?$args"}, "/x", "", {{"/index.php", std::nullopt}}},
        // Every "$uri"; what the request path brings along is never read as part of the entry.
        {{"$uri$uri"}, "/a", "", {{"/a/a", std::nullopt}}},
        {{"$uri"}, "/$query_string", "/../.git/config", {{"/$query_string", std::nullopt}}},
        {{"$uri", "/index.php?$query_string"}, "/dump.sql?q=1", "a=1",
         {{"/dump.sql?q=1", std::nullopt}, {"/index.php", "a=1"}}},
        // The cut is at the entry's own first "?", never at one that came from the path.
        {{"$uri"}, "/a?b", "", {{"/a?b", std::nullopt}}},
        {{"$uri?x=$uri"}, "/a?b", "", {{"/a?b", "x=/a?b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.entries.empty() ? "(none)" : c.entries[0]));
        EXPECT_EQ(build_candidates(c.entries, c.path, c.query), c.want);
    }
}

TEST(TryCandidates, OverrideFileSegment) {
    // Whole segments are compared without regard to case; a longer name or a percent-encoded dot
    // does not match.
    EXPECT_TRUE(has_override_file_segment("/.htkirvo"));
    EXPECT_TRUE(has_override_file_segment("/a/.HTKIRVO/b"));
    EXPECT_TRUE(has_override_file_segment(".htkirvo"));
    EXPECT_FALSE(has_override_file_segment("/%2Ehtkirvo"));
    EXPECT_FALSE(has_override_file_segment("/.htkirvo.bak"));
    EXPECT_FALSE(has_override_file_segment("/a/x.htkirvo"));
}

TEST(TryCandidates, PhpTest) {
    // The flag makes the extension match ignore case, and the name needs something before the dot.
    EXPECT_TRUE(is_php_script("/srv/a/index.php", true));
    EXPECT_TRUE(is_php_script("/srv/a/x.PHP", true));
    EXPECT_FALSE(is_php_script("/srv/a/x.PHP", false));
    EXPECT_FALSE(is_php_script("/srv/a/.php", true));
    EXPECT_FALSE(is_php_script("/srv/a/php", true));
    EXPECT_FALSE(is_php_script("/srv/a/x.php5", true));
    EXPECT_FALSE(is_php_script("/srv/a/x.php?q", true));
}

TEST(TryCandidates, LocalRedirectPath) {
    struct Case {
        std::string in, want;
    };
    // Leading slashes and backslashes shrink to one slash, because browsers read two as the start
    // of a host name; doubled slashes further in stay.
    const std::vector<Case> cases = {
        {"/docs", "/docs"}, {"", "/"}, {"//evil.example", "/evil.example"}, {"/\\evil.example", "/evil.example"},
        {"\\\\x", "/x"},   {"docs", "/docs"}, {"/a//b", "/a//b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(local_redirect_path(c.in), c.want);
    }
}

TEST(TryCandidates, TargetQuery) {
    EXPECT_EQ(target_query("/a?b=1?c"), "b=1?c");
    EXPECT_EQ(target_query("/a"), "");
    EXPECT_EQ(target_query("/a?"), "");
}

}  // namespace
