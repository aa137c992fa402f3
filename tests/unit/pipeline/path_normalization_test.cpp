#include "pipeline/path_normalization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kirvo::pipeline {
namespace {

TEST(PathNormalization, Modes) {
    using M = config::PathNormalization;
    struct Case {
        M mode;
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {M::Default, "/a//b/./c/../d/", "/a/b/d/"},
        {M::Default, "/../x", "/x"},
        {M::Default, "/", "/"},
        {M::Default, "", "/"},
        {M::Default, "/a/b/..", "/a"},
        {M::Default, "/a/../", "/"},
        {M::Default, "a/b", "/a/b"},
        {M::Default, "/%2e%2e/x", "/%2e%2e/x"},  // encoded dots are not segments
        {M::Nginx, "/a//b/../c", "/a//c"},
        {M::Nginx, "/a/b//../c", "/a/c"},
        {M::Nginx, "/../x", "/x"},
        {M::Nginx, "//x/", "//x/"},
        {M::Nginx, "/a/./b/", "/a/b/"},
        {M::Nginx, "/", "/"},
        {M::Nginx, "/a/..", "/"},
        {M::Nginx, "/a//..", "/"},
        {M::Nginx, "x//../y", "y"},
        {M::Nginx, "/a/b/../../../c/", "/c/"},
        {M::Default, "/a/b/../../..", "/"},
        {M::Default, "/a/b/../c/./d/..", "/a/c"},
        {M::Off, "/a//b/../c", "/a//b/../c"},
        {M::Off, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " mode " + std::to_string(static_cast<int>(c.mode)));
        EXPECT_EQ(normalize_path(c.in, c.mode), c.out);
    }
}

TEST(PathNormalization, OverrideFileSegments) {
    struct Case {
        const char* path;
        bool refused;
    };
    for (const Case& c : std::vector<Case>{{"/static/.HTKIRVO", true},
                                           {"/dir/.htkirvo/x", true},
                                           {".htkirvo", true},
                                           {"/static/.htkirvo.bak", false},
                                           {"/static/x.htkirvo", false},
                                           {"/", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(has_override_file_segment(c.path), c.refused);
    }
}

TEST(PathNormalization, Targets) {
    struct Case {
        const char* target;
        const char* prefix;
        const char* path;
        std::optional<std::string_view> query;
        bool has_pq;
    };
    const std::vector<Case> cases = {
        {"/a/b?x=1", "", "/a/b", "x=1", true},
        {"/a?", "", "/a", "", true},
        {"/a?b?c", "", "/a", "b?c", true},
        {"http://h:8/p?q", "http://h:8", "/p", "q", true},
        {"https://h", "https://h", "", std::nullopt, true},
        {"http://h?q", "http://h", "", "q", true},
        {"example.com:443", "", "", std::nullopt, false},
        {"*", "", "*", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const TargetParts t = split_target(c.target);
        EXPECT_EQ(t.prefix, c.prefix);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.query, c.query);
        EXPECT_EQ(t.has_path_and_query, c.has_pq);
    }
    EXPECT_EQ(authority_host("user@Example.COM:8080"), "Example.COM");
    EXPECT_EQ(authority_host("[2001:db8::1]:443"), "[2001:db8::1]");
    EXPECT_EQ(authority_host("host"), "host");
    EXPECT_EQ(authority_host(""), "");
}

}  // namespace
}  // namespace kirvo::pipeline
