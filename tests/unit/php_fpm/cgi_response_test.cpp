/*
 * Checks how the raw output of a CGI application becomes a core::Response and what is then done to
 * it. Parsing is lenient: it drops the lines it cannot use, falls back to status 200 and reports
 * no error. The later steps change the response in place, removing headers by configured name or
 * because they describe the connection. Parsing lets through statuses such as 100 and 999, so the
 * range check is a separate step that can fail.
 */
#include <gtest/gtest.h>

#include "php_fpm/cgi_response.hpp"

namespace kirvo::php_fpm {
namespace {

// A body that holds no bytes gives a null pointer here and reads as an empty string.
std::string body_of(const core::Response& r) { return r.body.bytes() ? *r.body.bytes() : std::string(); }

std::vector<std::string> all(const core::Response& r, std::string_view name) {
    std::vector<std::string> out;
    for (auto v : r.headers.get_all(name)) out.emplace_back(v);
    return out;
}

TEST(ParseCgiResponse, EmptyOutputIsAnEmptyOk) {
    core::Response r = parse_cgi_response("");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_TRUE(r.body.is_empty());
}

TEST(ParseCgiResponse, StatusTypeAndBody) {
    // Only the first blank line separates headers from body; the second one belongs to the body
    // and must come through unchanged.
    core::Response r = parse_cgi_response("Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>\r\n\r\nx");
    EXPECT_EQ(r.status, 404);
    // Status is taken out of the headers once it has set the status, which leaves only the content
    // type.
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(*r.headers.get("content-type"), "text/html");
    EXPECT_EQ(body_of(r), "<p>gone</p>\r\n\r\nx");
}

TEST(ParseCgiResponse, BareLineFeedsAreNoSeparator) {
    // Without a CRLF blank line there is no header block, so the whole output becomes the body,
    // its "Status" text included.
    const std::string out = "Status: 404\nContent-Type: text/html\n\nbody";
    core::Response r = parse_cgi_response(out);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(body_of(r), out);
}

TEST(ParseCgiResponse, StatusValues) {
    struct Case {
        std::string value;
        std::uint16_t status;
    };
    // The first word is read as a number, a leading plus allowed, and counts only from 100 to 999.
    // So 99 and 1000 fall back to 200, and so does 70000, which would not even fit the 16-bit
    // status.
    for (const Case& c : {Case{"+201 Created", 201}, {"0200", 200}, {"99", 200}, {"1000", 200}, {"70000", 200},
                          {"word", 200}, {"-200", 200}, {"", 200}, {"302", 302}, {"999", 999}, {"100", 100}}) {
        core::Response r = parse_cgi_response("Status: " + c.value + "\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.value;
        // The header goes even when its value was unusable.
        EXPECT_FALSE(r.headers.contains("status"));
    }
    EXPECT_EQ(parse_cgi_response("status: 418\r\n\r\n").status, 418);
    // The last usable value wins: 302 replaces 301, but "abc" leaves the 301 before it in place.
    EXPECT_EQ(parse_cgi_response("Status: 301\r\nStatus: 302\r\n\r\n").status, 302);
    EXPECT_EQ(parse_cgi_response("Status: 301\r\nStatus: abc\r\n\r\n").status, 301);
}

TEST(ParseCgiResponse, SetCookieLinesAllSurviveOthersLastWins) {
    core::Response r =
        parse_cgi_response("Set-Cookie: a=1\r\nX-A: first\r\nSet-Cookie: b=2\r\nX-A: second\r\n\r\n");
    EXPECT_EQ(all(r, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(all(r, "x-a"), (std::vector<std::string>{"second"}));
}

TEST(ParseCgiResponse, LocationWithoutStatusStaysOk) {
    core::Response r = parse_cgi_response("Location: /next\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.headers.get("location"), "/next");
}

TEST(ParseCgiResponse, MalformedLinesAreDroppedOneByOne) {
    // Four of the six lines go: a space in the name, an empty name, a control byte in the value,
    // and no colon. Blanks around a value are trimmed, and a tab inside it is allowed although
    // other control bytes are not.
    core::Response r = parse_cgi_response(
        "Bad Name: 1\r\n: empty\r\nX-Ctl: a\x01z\r\nno colon\r\nX-Good:  fine \r\nX-Tab: a\tb\r\n\r\n");
    EXPECT_FALSE(r.headers.contains("bad name"));
    EXPECT_FALSE(r.headers.contains("x-ctl"));
    EXPECT_EQ(*r.headers.get("x-good"), "fine");
    EXPECT_EQ(*r.headers.get("x-tab"), "a\tb");
    EXPECT_EQ(r.headers.size(), 2u);
}

TEST(ParseCgiResponse, InvalidContentTypeKeepsTheEarlierOne) {
    // The value is checked before it replaces anything, so the control byte 0x7f costs only the
    // second line.
    core::Response r = parse_cgi_response("Content-Type: text/plain\r\nContent-Type: text/\x7fhtml\r\n\r\n");
    EXPECT_EQ(all(r, "content-type"), (std::vector<std::string>{"text/plain"}));
}

TEST(ParseCgiResponse, InvalidUtf8BecomesReplacementCharacter) {
    // In UTF-8 the byte 0xe9 opens a three-byte sequence, which "!" cannot continue. That one byte
    // becomes U+FFFD, and the "!" is kept.
    core::Response r = parse_cgi_response("X-Name: caf\xe9!\r\n\r\n");
    EXPECT_EQ(*r.headers.get("x-name"), "caf\xef\xbf\xbd!");
}

TEST(ParseCgiResponse, BareLineFeedInsideALineStaysInTheValue) {
    // The value "a\nX-B: b" holds a control byte (LF) and is dropped as a whole.
    core::Response r = parse_cgi_response("X-A: a\nX-B: b\r\nX-C: c\r\n\r\n");
    EXPECT_FALSE(r.headers.contains("x-a"));
    EXPECT_FALSE(r.headers.contains("x-b"));
    EXPECT_EQ(*r.headers.get("x-c"), "c");
}

TEST(FilterFastcgiHeaders, PassBeatsHide) {
    core::Response r;
    r.headers.append("x-powered-by", "PHP");
    r.headers.append("x-debug", "1");
    r.headers.append("x-debug", "2");
    r.headers.append("x-other", "o");
    // The lists are pass, hide and ignored, in that order. Names match in any letter case, and
    // hiding removes every value of a name.
    filter_fastcgi_headers(r, {"X-Powered-By"}, {"x-powered-by", "X-Debug"}, {});
    EXPECT_TRUE(r.headers.contains("x-powered-by"));
    EXPECT_FALSE(r.headers.contains("x-debug"));
    EXPECT_TRUE(r.headers.contains("x-other"));
}

TEST(FilterFastcgiHeaders, IgnoredNamesAreHiddenToo) {
    core::Response r;
    r.headers.append("set-cookie", "a=1");
    r.headers.append("set-cookie", "b=2");
    filter_fastcgi_headers(r, {}, {}, {"Set-Cookie"});
    EXPECT_FALSE(r.headers.contains("set-cookie"));
}

TEST(FilterFastcgiHeaders, NothingListedRemovesNothing) {
    core::Response r = parse_cgi_response("X-Powered-By: PHP\r\nServer: app\r\n\r\n");
    // The pass list only makes exceptions to hiding. It does not restrict the response to its
    // names, so Server stays.
    filter_fastcgi_headers(r, {"x-powered-by"}, {}, {});
    EXPECT_EQ(r.headers.size(), 2u);
    filter_fastcgi_headers(r, {}, {"x-powered"}, {});  // whole names only
    EXPECT_EQ(r.headers.size(), 2u);
}

TEST(CgiFraming, HopHeadersGoContentLengthStaysOnlyForHead) {
    const std::string out =
        "Transfer-Encoding: chunked\r\nConnection: close\r\nKeep-Alive: 5\r\nProxy-Connection: x\r\n"
        "Upgrade: h2c\r\nContent-Length: 3\r\nX-Keep: y\r\n\r\nabc";
    core::Response get = parse_cgi_response(out);
    drop_cgi_framing_headers(get, false);
    EXPECT_EQ(get.headers.size(), 1u);
    EXPECT_TRUE(get.headers.contains("x-keep"));
    // Parsed afresh, because the call above has already removed headers from its response.
    core::Response head = parse_cgi_response(out);
    // A reply to HEAD has no body, so Content-Length is the only place where the application's
    // length can still be seen.
    drop_cgi_framing_headers(head, true);
    EXPECT_EQ(head.headers.size(), 2u);
    EXPECT_EQ(*head.headers.get("content-length"), "3");
}

TEST(CgiStatusCheck, FinalStatusesOnly) {
    for (std::uint16_t ok : {200, 204, 301, 404, 599}) EXPECT_TRUE(check_cgi_status(ok).ok()) << ok;
    // 199 and 600 lie just outside the accepted range of 200 to 599.
    for (std::uint16_t bad : {100, 101, 199, 600, 999}) {
        auto st = check_cgi_status(bad);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text(), "invalid status " + std::to_string(bad) + " from FastCGI application");
        EXPECT_TRUE(st.error().is(core::KirvoError::Kind::Php));
    }
}

}  // namespace
}  // namespace kirvo::php_fpm
