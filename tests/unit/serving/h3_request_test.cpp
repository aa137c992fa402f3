// Building HTTP/3 requests from a stream's header list, and the header list of an answer.

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "serving/quic/h3_request.hpp"

using namespace kirvo;
using namespace kirvo::serving::quic;

namespace {

// Runs build_http3_request and h3_response_fields on small lists of name and value pairs and
// checks what comes out. One table pins the exact request or error text for each list. A second
// test takes Boost.URL's own parsers as the judge of which authorities and paths are acceptable,
// and a third reads the warnings captured during a build. The last test goes the other way, from a
// response to its field list. The cases share no state, so rows can be added or reordered freely.
struct BuildCase {
    std::string name;
    FieldList fields;
    // Expected on success:
    std::string method;
    std::string target;
    // Compared as an optional, so a request without an authority (nullopt) differs from one with
    // an empty authority.
    std::optional<std::string> authority;
    // Order and duplicates count. A row with an authority expects it first, as a host field that
    // the peer did not send under that name.
    std::vector<std::pair<std::string, std::string>> headers;
    // Expected on failure (display text); empty when the request builds.
    std::string error;
};

TEST(BuildHttp3Request, Table) {
    // Rows fill BuildCase in declaration order, and the last string picks the branch taken in the
    // loop. The successful rows carry scheme, authority and path together, none of them, or
    // CONNECT with an authority alone, which then serves as the target too.
    const std::vector<BuildCase> cases = {
        {"full request",
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/a?b"}},
         "GET", "/a?b", "example.test", {{"host", "example.test"}}, ""},
        {"no method is GET, no URI parts is an empty URI", {}, "GET", "", std::nullopt, {}, ""},
        {"a host field after the authority is kept after it",
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}, {"host", "b.test"}},
         "GET", "/", "a.test", {{"host", "a.test"}, {"host", "b.test"}}, ""},
        {"repeated cookies are all kept, in order",
         {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"cookie", "x=1"}, {"cookie", "y=2"}},
         "GET", "/", "a", {{"host", "a"}, {"cookie", "x=1"}, {"cookie", "y=2"}}, ""},
        {"upper-case names are stored in lower case",
         {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"X-Thing", "v"}},
         "GET", "/", "a", {{"host", "a"}, {"x-thing", "v"}}, ""},
        {"a later pseudo-header wins",
         {{":method", "GET"}, {":method", "POST"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/x"}},
         "POST", "/x", "a", {{"host", "a"}}, ""},
        {"an unknown pseudo-header is skipped",
         {{":protocol", "websocket"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}},
         "GET", "/", "a", {{"host", "a"}}, ""},
        {"an empty name is skipped", {{"", "v"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}},
         "GET", "/", "a", {{"host", "a"}}, ""},
        {"CONNECT names its authority",
         {{":method", "CONNECT"}, {":authority", "up.test:443"}}, "CONNECT", "up.test:443", "up.test:443",
         {{"host", "up.test:443"}}, ""},
        {"authority and path without scheme", {{":authority", "a"}, {":path", "/"}}, "", "", {}, {},
         "config error: http3 uri error: authority and path without scheme"},
        {"scheme without path", {{":scheme", "https"}, {":authority", "a"}}, "", "", {}, {},
         "config error: http3 uri error: scheme without path"},
        {"scheme without authority", {{":scheme", "https"}, {":path", "/"}}, "", "", {}, {},
         "config error: http3 uri error: scheme without authority"},
        {"a name with a space", {{"bad name", "v"}}, "", "", {}, {}, "config error: invalid http3 header name"},
        {"a value with a control byte", {{"x", std::string("a\x01", 2)}}, "", "", {}, {},
         "config error: invalid http3 header value"},
        {"an authority with a control byte", {{":authority", std::string("a\nb")}}, "", "", {}, {},
         "config error: http3 host error: failed to parse header value"},
        {"a path that is no origin form", {{":path", "no-slash"}}, "", "", {}, {}, "http3 path error"},
        {"an invalid method", {{":method", "G T"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}},
         "", "", {}, {}, "http error: invalid HTTP method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::EventCapture cap;
        auto r = build_http3_request(c.fields, nullptr);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            // A substring match, so a row may give just the telling part of the message, such as
            // "http3 path error".
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
            // A failed result holds no request, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->version, core::HttpVersion::Http3);
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->target, c.target);
        EXPECT_EQ(r->authority, c.authority);
        // Copied in iteration order into plain pairs, so that two host or cookie fields stay
        // separate entries in the comparison.
        std::vector<std::pair<std::string, std::string>> got(r->headers.begin(), r->headers.end());
        EXPECT_EQ(got, c.headers);
    }
}

// Common authorities and targets are accepted by a quick scan before the URI grammar: the
// outcome must be the grammar's for every input, on both sides of the quick scan's edges.
TEST(BuildHttp3Request, AuthorityAndPathFollowTheUriGrammar) {
    // No outcome is written beside an entry, since the parser decides it below. The ports sit
    // around the 16-bit limit (65535, 65536) and around five digits (99999, 123456); other entries
    // have an empty port or host, an unclosed bracket, or broken percent escapes.
    const std::vector<std::string> authorities = {
        "example.test", "example.test:8443", "127.0.0.1:443", "a_b~c-d.e", "a:", "a:0", "a:65535", "a:65536",
        "a:123456", "a:99999", ":80", "a:8x", "a:-1", "[::1]:443", "[::1", "user@host:1", "a%20b", "a%zz", "a b",
        "a/b", "a?b", "a#b", "a:1:2", "xn--bcher-kva.test", "A.B.C", "1.2.3.999", "!$&'()*+,;=",
    };
    for (const auto& a : authorities) {
        SCOPED_TRACE(a);
        logging::EventCapture cap;
        // Scheme and path are fixed and valid, so a refusal can only come from the authority.
        auto r = build_http3_request(FieldList{{":scheme", "https"}, {":authority", a}, {":path", "/"}}, nullptr);
        // Compares acceptance only; the values stored in the request are checked by the table
        // test.
        EXPECT_EQ(r.ok(), boost::urls::parse_authority(a).has_value());
    }
    // Covers a complete escape (%2F), a non-hex one (%zz) and a cut-off one (a lone %), raw
    // non-ASCII bytes, and targets that do not start with a slash.
    const std::vector<std::string> paths = {
        "/", "/a/b.html", "/a?b", "/a?b?c", "/a?b=c&d=e", "//x", "/a:b@c", "/!$&'()*+,;=", "/~u/_x-y.z",
        "/a%2Fb", "/%zz", "/a%", "/a b", "/a#frag", "/a\"b", "/{x}", "/a|b", "/a^b", "/a`b", "/a\\b", "/a[b]",
        "/\xc3\xa4", "no-slash", "?q", "/a<b>",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        logging::EventCapture cap;
        auto r = build_http3_request(FieldList{{":scheme", "https"}, {":authority", "a"}, {":path", p}}, nullptr);
        EXPECT_EQ(r.ok(), boost::urls::parse_origin_form(p).has_value());
    }
}

// The build result is discarded because the warning is what matters here: the first two rows hold
// fields that are skipped, the last two fields that make the build fail.
TEST(BuildHttp3Request, ReportsSkippedAndRefusedFields) {
    struct Case {
        FieldList fields;
        std::string message;
    };
    // An unknown pseudo-header is logged as the decimal bytes of its name: ":status" starts with
    // 58 for the colon, then 115 for "s" and 116 for "t".
    const std::vector<Case> cases = {
        {{{":status", "200"}}, "received unknown pseudo-header: [58, 115, 116, 97, 116, 117, 115]"},
        {{{"", "x"}}, "received header with no or invalid first character"},
        {{{"a b", "x"}}, "http3: dropping frame with invalid header name"},
        {{{"a", "\x7f"}}, "http3: dropping frame with invalid header value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh capture for each row, so the count below covers this build alone.
        logging::EventCapture cap;
        (void)build_http3_request(c.fields, nullptr);
        // Must stop the test on a mismatch, because the next lines index the first event. Exactly
        // one event also means that a field is not reported twice.
        ASSERT_EQ(cap.events().size(), 1u);
        EXPECT_EQ(cap.events()[0].level, logging::Level::Warn);
        EXPECT_EQ(cap.events()[0].message, c.message);
    }
}

TEST(H3ResponseFields, StatusFirstAndNoConnectionFields) {
    core::Response resp;
    resp.status = 204;
    resp.headers.append("set-cookie", "a=1");
    resp.headers.append("connection", "keep-alive");
    resp.headers.append("transfer-encoding", "chunked");
    resp.headers.append("set-cookie", "b=2");
    // Differs from the length passed below, to show that the response's own value is not
    // forwarded.
    resp.headers.append("content-length", "99");
    const FieldList got = h3_response_fields(resp, std::nullopt);
    // The two cookies stay separate and in order although dropped fields stood between them.
    // HTTP/3 does not allow connection-specific fields, and with no length given there is no
    // content-length at all.
    const FieldList want = {{":status", "204"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}};
    EXPECT_EQ(got, want);
    // With a length of 5 the list ends in "5", not the 99 set in the headers.
    EXPECT_EQ(h3_response_fields(resp, 5).back(), (std::pair<std::string, std::string>{"content-length", "5"}));
}

}  // namespace
