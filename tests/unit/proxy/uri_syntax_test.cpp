// The quick target checks must never call valid what the full parser refuses, and the path and
// query they find must be the full parser's.

#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>

#include <gtest/gtest.h>

#include <string>

#include "proxy/transport.hpp"
#include "proxy/uri_syntax.hpp"

namespace kirvo::router {
namespace {

const char* const kTargets[] = {
    "http://127.0.0.1:8090/index.html",
    "http://backend/",
    "http://backend",
    "http://backend?x=1",
    "https://b.example:8443/a/b?c=d&e=%2F",
    "http://b:81/api/v1/users?q=a?b/c",
    "http://b/a%zz",
    "http://b/a%2",
    "http://b/a%",
    "http://b/a b",
    "http://b/a#frag",
    "http://user@b/",
    "http://[::1]:8080/x",
    "http://b:8x/",
    "http://:80/",
    "http:///x",
    "1http://b/",
    "http:/b/",
    "http://b/\x7f",
    "http://b/\"q\"",
    "http://b/<x>",
    "http://b/a|b",
    "http://b/~user/!$&'()*+,;=:@",
    "/index.html",
    "/a//b?x=/y?z",
    "//b/x",
    "//b:bad/x",
    "/a b",
    "/a%41",
    "/a%4",
    "/a[1]",
    "/a{1}",
    "/a^",
    "/a`",
    "/a\\b",
    "relative/path",
    "",
    "/",
    "/?",
    "/#",
};

// One byte at a time, the quick checks and the full parser must agree both ways (a percent sign
// alone is no escape for either).
TEST(UriSyntax, EveryByteInAPathAsTheFullParserSaysIt) {
    for (int b = 0; b < 256; ++b) {
        const std::string target = std::string("/a") + static_cast<char>(b) + "b";
        SCOPED_TRACE(b);
        EXPECT_EQ(is_plain_absolute_path(target), static_cast<bool>(boost::urls::parse_path(target)));
        EXPECT_EQ(is_plain_origin_form(target), static_cast<bool>(boost::urls::parse_origin_form(target)));
    }
}

TEST(UriSyntax, PlainAnswersAgreeWithTheFullParser) {
    for (const char* t : kTargets) {
        const std::string target(t);
        SCOPED_TRACE(target);
        if (is_plain_uri_reference(target)) {
            EXPECT_TRUE(boost::urls::parse_uri_reference(target));
        }
        if (is_plain_origin_form(target)) {
            EXPECT_TRUE(boost::urls::parse_origin_form(target));
        }
        if (is_plain_absolute_path(target)) {
            EXPECT_TRUE(boost::urls::parse_path(target));
        }
        if (auto rest = plain_absolute_uri_rest(target)) {
            auto parsed = boost::urls::parse_uri(target);
            ASSERT_TRUE(parsed);
            std::string expected(parsed->encoded_path());
            if (expected.empty()) expected = "/";
            if (parsed->has_query()) expected += "?" + std::string(parsed->encoded_query());
            auto got = origin_form_target(target);
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(*got, expected);
        }
    }
}

TEST(UriSyntax, CommonTargetsTakeTheQuickWay) {
    EXPECT_EQ(plain_absolute_uri_rest("http://127.0.0.1:8090/index.html"), std::string_view("/index.html"));
    EXPECT_EQ(plain_absolute_uri_rest("http://backend"), std::string_view(""));
    EXPECT_TRUE(is_plain_uri_reference("/a/b?c=%20d"));
    EXPECT_TRUE(is_plain_origin_form("/a/b?c=d"));
    // Left to the full parser: a fragment, brackets, user information, a broken escape.
    EXPECT_FALSE(plain_absolute_uri_rest("http://b/a#f"));
    EXPECT_FALSE(plain_absolute_uri_rest("http://[::1]/"));
    EXPECT_FALSE(plain_absolute_uri_rest("http://u@b/"));
    EXPECT_FALSE(is_plain_uri_reference("/a%2"));
    EXPECT_FALSE(is_plain_uri_reference("//b/x"));
    // The full parser still answers for what the quick check leaves.
    auto bracketed = origin_form_target("http://[::1]:8080/x?y");
    ASSERT_TRUE(bracketed.ok());
    EXPECT_EQ(*bracketed, "/x?y");
    EXPECT_FALSE(origin_form_target("http://b/a b").ok());
}

}  // namespace
}  // namespace kirvo::router
