/*
 * Covers the handling of request targets from raw text to a clean path. One group checks the
 * configurable normalisation modes, the splitting of a target into prefix, path and query, and the
 * extraction of a host from an authority. The other checks which target forms are refused, and the
 * single decoding step after which dot segments are resolved. Functions that can refuse report it
 * through a fault pointer, where null means accepted.
 */
#include "pipeline/path_normalization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kirvo::pipeline {
namespace {

// Default mode drops empty segments, resolves dots and supplies a missing leading slash. Nginx
// mode keeps doubled slashes, yet a ".." removes the empty segments before it along with the name:
// "/a/b//../c" loses both the empty segment and "b" and gives "/a/c". Off returns the input
// untouched, even when it is empty. In the first two modes a ".." at the root is dropped, not
// refused.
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
        // The mode is part of the trace because the same input, such as "/", appears under more
        // than one mode.
        SCOPED_TRACE(std::string(c.in) + " mode " + std::to_string(static_cast<int>(c.mode)));
        EXPECT_EQ(normalize_path(c.in, c.mode), c.out);
    }
}

// The name must match a whole segment, ignoring case, at any depth. A longer name that merely
// contains it, such as ".htkirvo.bak", is not refused.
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
    // The query starts at the first question mark, so "/a?b?c" keeps "b?c" whole.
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
    // User info and port are cut off, but letter case stays as received and an IPv6 address keeps
    // its brackets, so the colons inside it are not taken for a port separator.
    EXPECT_EQ(authority_host("user@Example.COM:8080"), "Example.COM");
    EXPECT_EQ(authority_host("[2001:db8::1]:443"), "[2001:db8::1]");
    EXPECT_EQ(authority_host("host"), "host");
    EXPECT_EQ(authority_host(""), "");
}

}  // namespace
}  // namespace kirvo::pipeline

namespace kirvo::pipeline {
namespace {

TEST(RequestPath, TargetForms) {
    struct Case {
        // A std::string with an explicit length, since one row holds a NUL byte that would end a C
        // string early.
        std::string target;
        bool refused;
    };
    // Accepted are paths with a leading slash and http or https URLs with a host, the scheme in
    // either case. A fragment, a raw blank, a control byte or user info, even an empty one, causes
    // refusal. Raw UTF-8 bytes are allowed.
    const std::vector<Case> cases = {
        {"/", false},
        {"/a/b?x=1", false},
        {"//a", false},
        {"/a%20b", false},
        {"/caf\xC3\xA9", false},
        {"http://example.com/a?b", false},
        {"HTTPS://example.com:8443", false},
        {"http://example.com?q", false},
        {"http://[::1]:80/x", false},
        {"/a.txt#frag", true},
        {"/../a.txt#frag", true},
        {"/a b", true},
        {"/a\tb", true},
        {std::string("/a\0b", 4), true},
        {"/a\x7f", true},
        {"*", true},
        {"example.com:443", true},
        {"a/b", true},
        {"", true},
        {"ftp://example.com/a", true},
        {"http://user:pw@example.com/a", true},
        {"http://@example.com/a", true},
        {"http:///a", true},
        {"http://exa mple/a", true},
        {"http://ex%zzample/a", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(target_form_fault(c.target) != nullptr, c.refused);
    }
}

// Percent escapes are decoded exactly once and before the path is cut into segments, so "%2f"
// separates and "%2e" counts as a dot. "/..%2f.env" becomes "/../.env" and is refused for leaving
// the root, while "/a%252e%252e/b" stops at "/a%2e%2e/b". Here a closing ".." leaves a trailing
// slash: "/a/b/.." gives "/a/", where normalize_path in Default mode gives "/a".
TEST(RequestPath, OneDecodedNormalisedPath) {
    struct Case {
        std::string raw;
        std::optional<std::string> path;  // none: refused
    };
    const std::vector<Case> cases = {
        {"", "/"},
        {"/", "/"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/a/..", "/"},
        {"/.%65nv", "/.env"},
        {"/.g%69t/config", "/.git/config"},
        {"/%2egit/config", "/.git/config"},
        {"/dump%2esql", "/dump.sql"},
        {"/%64ir/b.txt", "/dir/b.txt"},
        {"/dir/b%2etxt", "/dir/b.txt"},
        {"/dir%2fb.txt", "/dir/b.txt"},
        {"/dir%2Fb.txt", "/dir/b.txt"},
        {"/..%2f.env", std::nullopt},  // climbs above the root
        {"/dir/../%2eenv", "/.env"},
        {"/.git/%2e/config", "/.git/config"},
        {"/x.php%2F", "/x.php/"},
        {"/x.php/%2e", "/x.php/"},
        {"/x.php%2F.", "/x.php/"},
        {"/secret.php/%2e%2e", "/"},
        {"/%2e/", "/"},
        {"/dir/%2e%2e/", "/"},
        {"/%78.php", "/x.php"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        // Never trimmed: the blank is part of the name.
        {"/.env%20", "/.env "},
        {"/a%20/b", "/a /b"},
        {"/x.php%5C", "/x.php\\"},
        {"/a;x=1", "/a;x=1"},
        {"/a%252e%252e/b", "/a%2e%2e/b"},
        {"/.git/config%09", std::nullopt},
        {"/dir/b.txt%0d", std::nullopt},
        {"/x.php%0d%0a", std::nullopt},
        {"/a%00.txt", std::nullopt},
        {"/a%7f", std::nullopt},
        {"/a%", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/..", std::nullopt},
        {"/a/../..", std::nullopt},
        {"/%2e%2e/x", std::nullopt},
        {"a/b", std::nullopt},
        {"%2fa", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const RequestPath p = normalize_request_path(c.raw);
        if (c.path) {
            // The streamed fault is evaluated only when the check fails, that is when it is not
            // null.
            EXPECT_EQ(p.fault, nullptr) << p.fault;
            EXPECT_EQ(p.path, *c.path);
        } else {
            EXPECT_NE(p.fault, nullptr) << p.path;
        }
    }
}

// For input that was already decoded: "%2e%2e" is now a literal name, and decoding it again would
// turn it into a climb. Climbing above the root, control bytes and a missing leading slash are
// still refused.
TEST(RequestPath, DecodedPathsAreNotDecodedAgain) {
    EXPECT_EQ(normalize_decoded_path("/a/%2e%2e/b").path, "/a/%2e%2e/b");
    EXPECT_EQ(normalize_decoded_path("/a/./../b//c").path, "/b/c");
    EXPECT_EQ(normalize_decoded_path("/a b").path, "/a b");
    EXPECT_NE(normalize_decoded_path("/../b").fault, nullptr);
    EXPECT_NE(normalize_decoded_path("/a\nb").fault, nullptr);
    EXPECT_NE(normalize_decoded_path("a").fault, nullptr);
    // Only bytes that may not stand raw in a target are encoded; the separators "&" and "=" and
    // the UTF-8 bytes stay.
    EXPECT_EQ(target_safe_query("q=a b&c=#\x01\xC3\xA9"), "q=a%20b&c=%23%01\xC3\xA9");
}

}  // namespace
}  // namespace kirvo::pipeline
