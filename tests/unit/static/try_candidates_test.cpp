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
    const std::vector<Case> cases = {
        {{}, "/a", "x=1", {{"/a", std::nullopt}}},
        {{"$uri", "$uri/"}, "/docs", "", {{"/docs", std::nullopt}, {"/docs/", std::nullopt}}},
        {{"/index.php?$query_string"}, "/x", "a=1", {{"/index.php", "a=1"}}},
        {{"/index.php?"}, "/x", "a=1", {{"/index.php", std::nullopt}}},
        {{"/index.php?$query_string"}, "/x", "", {{"/index.php", std::nullopt}}},
        {{"/i.php? q=1 "}, "/x", "", {{"/i.php", "q=1"}}},
        {{"$uri?$query_string&b=2"}, "/p", "a=1", {{"/p", "a=1&b=2"}}},
        // Every "$uri", and the query text substituted inside the request path as well.
        {{"$uri$uri"}, "/a", "", {{"/a/a", std::nullopt}}},
        {{"$uri"}, "/$query_string", "q", {{"/q", std::nullopt}}},
        // The cut is at the first "?", also one that came from the path.
        {{"$uri"}, "/a?b", "", {{"/a", "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + (c.entries.empty() ? "(none)" : c.entries[0]));
        EXPECT_EQ(build_candidates(c.entries, c.path, c.query), c.want);
    }
}

TEST(TryCandidates, OverrideFileSegment) {
    EXPECT_TRUE(has_override_file_segment("/.htkirvo"));
    EXPECT_TRUE(has_override_file_segment("/a/.HTKIRVO/b"));
    EXPECT_TRUE(has_override_file_segment(".htkirvo"));
    EXPECT_FALSE(has_override_file_segment("/%2Ehtkirvo"));
    EXPECT_FALSE(has_override_file_segment("/.htkirvo.bak"));
    EXPECT_FALSE(has_override_file_segment("/a/x.htkirvo"));
}

TEST(TryCandidates, DecodedForm) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"/plain.txt", std::nullopt},
        {"/caf%C3%A9.txt", "/café.txt"},
        {"/a%20/b", "/a/b"},
        {"/%2e%2e/secret", "/../secret"},
        {"/%2Ehtkirvo", "/.htkirvo"},
        {"/a%2Fb", "/a/b"},
        {"/dir%20/", "/dir/"},
        {"/%ZZ/%4", std::nullopt},  // "%" without two hex digits stays
        {"/%20/%09", std::nullopt},  // nothing left
        {"rel%41", "relA"},
        {"/%FF.txt", "/\xEF\xBF\xBD.txt"},
        {"/%EF%BB%BFbom", "/bom"},
        {"/%C2%A0nbsp%C2%85", "/nbsp"},
        {"//a//b%21//", "/a/b!/"},
        // A NUL inside a decoded segment never forms a decoded path.
        {"/secret.php%00.txt", std::nullopt},
        {"/secret.php%00", std::nullopt},
        {"/ok%41/x%00", std::nullopt},
        // Nothing escaped, yet changed: empty segments, spaces at a segment's edge, bytes that
        // are not UTF-8; and what stays as it is.
        {"//a", "/a"},
        {"/a//", "/a/"},
        {"/a /b", "/a/b"},
        {"/tab\t", "/tab"},
        {"/\xff", "/\xEF\xBF\xBD"},
        {"/a b", std::nullopt},
        {"/caf\xC3\xA9", std::nullopt},
        {"/", std::nullopt},
        {"/./../x/", std::nullopt},
        {"a/b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(decoded_candidate_path(c.path), c.want);
    }
}

TEST(TryCandidates, PhpTest) {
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
