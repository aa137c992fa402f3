// Server block: response headers, access control, basic authentication and policy flags.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::server;

// Parses short server blocks with server() and compares the resulting SiteConfig with the values a
// caller should see. Many cases put a good line before a bad one, because only then can the test
// tell a directive that keeps its earlier value from one that resets it. The two outcomes differ
// by directive, so the order of lines inside a test string is part of the check. The tests share
// no state: each one parses its own text.
TEST(SiteHeaders, Defaults) {
    SiteConfig s = server("");
    EXPECT_TRUE(s.add_header.empty());
    EXPECT_EQ(s.headers_mode, HeadersMode::Default);
    EXPECT_FALSE(s.default_security_headers);
    EXPECT_FALSE(s.cors);
    EXPECT_FALSE(s.expires);
    EXPECT_FALSE(s.cache_control);
    EXPECT_FALSE(s.gzip);
    EXPECT_FALSE(s.https_redirect);
    EXPECT_EQ(s.path_normalization, PathNormalization::Default);
    EXPECT_FALSE(s.htkirvo);
    EXPECT_FALSE(s.access);
    EXPECT_FALSE(s.basic_auth);
    EXPECT_FALSE(s.quic_tuning);
    EXPECT_FALSE(s.http3_tuning);
}

// A final word spelled exactly "always" becomes the flag, and the words between name and flag are
// joined with single spaces. So "X-A always" has an empty value and the flag set, "X-D 1 Always"
// keeps "Always" as value text, and "X-C" with nothing after the name is dropped.
TEST(SiteHeaders, AddHeader) {
    SiteConfig s = server(
        "add_header X-A always;\nadd_header X-B \"a b\" c;\nadd_header X-C;\nadd_header X-D 1 Always;\n"
        "add_header X-E v always;");
    EXPECT_EQ(s.add_header, (std::vector<HeaderConfig>{{"X-A", "", true},
                                                      {"X-B", "a b c", false},
                                                      {"X-D", "1 Always", false},
                                                      {"X-E", "v", true}}));
}

// Each word follows a line that set a non-default mode, so a Default result proves that an unknown
// or wrongly cased word resets the field instead of being skipped.
TEST(SiteHeaders, ModeWords) {
    const std::vector<std::pair<std::string, HeadersMode>> modes = {
        {"overwrite", HeadersMode::Overwrite}, {"append_only", HeadersMode::AppendOnly},
        {"Overwrite", HeadersMode::Default},   {"default", HeadersMode::Default}};
    for (const auto& [word, mode] : modes) {
        SCOPED_TRACE(word);
        EXPECT_EQ(server("headers_mode overwrite;\nheaders_mode " + word + ";").headers_mode, mode);
    }
    const std::vector<std::pair<std::string, PathNormalization>> norms = {
        {"nginx", PathNormalization::Nginx}, {"off", PathNormalization::Off},
        {"NGINX", PathNormalization::Default}, {"strict", PathNormalization::Default}};
    for (const auto& [word, mode] : norms) {
        SCOPED_TRACE(word);
        EXPECT_EQ(server("path_normalization off;\npath_normalization " + word + ";").path_normalization, mode);
    }
    // With no word at all the line changes nothing, unlike an unknown word.
    EXPECT_EQ(server("path_normalization nginx;\npath_normalization;").path_normalization, PathNormalization::Nginx);
}

// The last expires line decides even when it can't be read: after "expires 1h;", a bogus or absent
// value leaves nullopt, not 3600 seconds.
TEST(SiteHeaders, ExpiresAndCacheControlAlwaysStore) {
    const std::vector<std::pair<std::string, std::optional<Expires>>> cases = {
        {"expires 1h;", Expires::duration(3600)},
        {"expires MAX;", Expires::max()},
        {"expires epoch;", Expires::epoch()},
        {"expires off;", Expires::off()},
        {"expires 1h;\nexpires bogus;", std::nullopt},
        {"expires 1h;\nexpires;", std::nullopt},
    };
    for (const auto& [lines, expected] : cases) {
        SCOPED_TRACE(lines);
        EXPECT_EQ(server(lines).expires, expected);
    }
    // The word is matched without regard to case, and a later line with no word or a different one
    // turns the flag off again.
    EXPECT_TRUE(server("cache_control NO-STORE;").cache_control);
    EXPECT_FALSE(server("cache_control no-store;\ncache_control;").cache_control);
    EXPECT_FALSE(server("cache_control no-store;\ncache_control private;").cache_control);
}

// Both directives fill one GzipConfig. A level alone implies enabled, but it doesn't undo an
// earlier "gzip off".
TEST(SiteHeaders, Gzip) {
    EXPECT_EQ(server("gzip_comp_level 6;").gzip, (GzipConfig{6, true}));
    EXPECT_EQ(server("gzip off;\ngzip_comp_level 6;").gzip, (GzipConfig{6, false}));
    // The level is stored as given, with no clamping at this stage.
    EXPECT_EQ(server("gzip_comp_level 20;").gzip, (GzipConfig{20, true}));
    EXPECT_EQ(server("gzip on;").gzip, (GzipConfig{std::nullopt, true}));
    EXPECT_EQ(server("gzip off;").gzip, (GzipConfig{std::nullopt, false}));
    // Neither value is readable, so no GzipConfig comes into being; in the next case -1 is refused
    // and the earlier 6 stays.
    EXPECT_FALSE(server("gzip maybe;\ngzip_comp_level high;").gzip);
    EXPECT_EQ(server("gzip_comp_level 6;\ngzip_comp_level -1;").gzip, (GzipConfig{6, true}));
}

// An unreadable switch value is ignored here, so https_redirect stays on after "maybe".
TEST(SiteHeaders, PolicyFlags) {
    SiteConfig s = server("https_redirect on;\ndefault_security_headers yes;\nhttps_redirect maybe;");
    EXPECT_TRUE(s.https_redirect);
    EXPECT_TRUE(s.default_security_headers);
}

// Words from repeated lines are appended in order, and "bad" is kept because addresses aren't
// checked while parsing.
TEST(SiteHeaders, AccessRulesAreKeptAsWritten) {
    SiteConfig s = server("allow 10.0.0.0/8 bad;\ndeny all;\nallow ::1;");
    ASSERT_TRUE(s.access);
    EXPECT_EQ(s.access->allow, (std::vector<std::string>{"10.0.0.0/8", "bad", "::1"}));
    EXPECT_EQ(s.access->deny, (std::vector<std::string>{"all"}));
    EXPECT_FALSE(s.access->allow_file);
    EXPECT_TRUE(s.access->allow_lists.empty());
    EXPECT_TRUE(s.access->deny_lists.empty());

    // A bare line still creates the access object, so its presence doesn't mean that it holds
    // rules.
    SiteConfig bare = server("deny;");
    ASSERT_TRUE(bare.access);
    EXPECT_EQ(*bare.access, AccessControlConfig{});
}

// The third word is the optional realm and further words are dropped. A later complete line
// replaces the whole earlier one, realm included, while a line with a user but no password leaves
// it untouched.
TEST(SiteHeaders, BasicAuth) {
    EXPECT_EQ(server("basic_auth admin s3cret \"Staff only\" ignored;").basic_auth,
              (BasicAuthConfig{"admin", "s3cret", "Staff only"}));
    EXPECT_EQ(server("basic_auth a b;\nbasic_auth c d;").basic_auth, (BasicAuthConfig{"c", "d", std::nullopt}));
    EXPECT_EQ(server("basic_auth a b;\nbasic_auth lonely;").basic_auth, (BasicAuthConfig{"a", "b", std::nullopt}));
}

TEST(SiteHeaders, BasicAuthPasswordNeverReachesTheLog) {
    // The capture has to exist before the parse, or the events raised during it would be missed.
    logging::EventCapture cap;
    SiteConfig s = server("basic_auth admin hunter2-secret;\nif ($x) { basic_auth a hunter2-secret; }",
                          "t", ParseContext{"t.conf", true});
    // Proves that the directive was really read; a parser that skipped it would log no password
    // either.
    ASSERT_TRUE(s.basic_auth);
    for (const auto& e : cap.events()) {
        EXPECT_EQ(e.message.find("hunter2-secret"), std::string::npos);
        for (const auto& [name, value] : e.fields) EXPECT_EQ(value.find("hunter2-secret"), std::string::npos) << name;
    }
}

// A repeated block starts again from defaults instead of merging. The second quic_tuning therefore
// loses "grease on", and the second cors below loses max_age 1.
TEST(SiteHeaders, CorsAndTuningBlocksReplace) {
    SiteConfig s = server(
        "cors { allowed_origins https://a https://b; max_age 600; }\n"
        "quic_tuning { grease on; }\nquic_tuning { max_idle_timeout_ms 3000; }\n"
        "http3_tuning { retry off; }");
    ASSERT_TRUE(s.cors);
    EXPECT_EQ(s.cors->allowed_origins, (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(s.cors->max_age, 600u);
    ASSERT_TRUE(s.quic_tuning);
    EXPECT_FALSE(s.quic_tuning->grease);
    EXPECT_EQ(s.quic_tuning->max_idle_timeout_ms, 3000u);
    ASSERT_TRUE(s.http3_tuning);
    EXPECT_FALSE(s.http3_tuning->retry);
    // The block sets only retry, so 256 is the default for a key left out.
    EXPECT_EQ(s.http3_tuning->max_concurrent_streams, 256u);

    SiteConfig later = server("cors { max_age 1; }\ncors { allow_credentials on; }");
    ASSERT_TRUE(later.cors);
    EXPECT_FALSE(later.cors->max_age);
    EXPECT_TRUE(later.cors->allow_credentials);
}

}  // namespace
}  // namespace kirvo::config
