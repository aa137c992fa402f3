/*
 * Checks how request ids are made and how they reach the response. An id is a millisecond clock
 * value and a counter, both in hex and joined by a dash; the header tests then pass ids to
 * `apply_response_headers` and look at what it sets, replaces or removes.
 */
#include "pipeline/request_id.hpp"
#include "pipeline/response_headers.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/http_date.hpp"

namespace kirvo::pipeline {
namespace {

TEST(RequestId, Format) {
    // Lower-case hex without padding, so the length varies up to 16 digits on each side.
    EXPECT_EQ(format_request_id(0x18c1f3a2b4e, 1), "18c1f3a2b4e-1");
    EXPECT_EQ(format_request_id(0, 0xff), "0-ff");
    EXPECT_EQ(format_request_id(UINT64_MAX, UINT64_MAX), "ffffffffffffffff-ffffffffffffffff");
}

TEST(RequestId, Millis) {
    EXPECT_EQ(request_id_millis(timespec{1700000000, 999999999}), 1700000000999u);
    // Parts of a millisecond are dropped: 1500000 ns is 1.5 ms and gives 1.
    EXPECT_EQ(request_id_millis(timespec{0, 1500000}), 1u);
    EXPECT_EQ(request_id_millis(timespec{-5, 0}), 0u);  // a clock before 1970
    // Far beyond any real clock: the milliseconds saturate, never wrap.
    EXPECT_EQ(request_id_millis(timespec{INT64_MAX, 999999999}), UINT64_MAX);
    // The largest whole second that fits: 18446744073709551 s gives 18446744073709551000 ms, 615
    // below the maximum. The next line adds 999 ms, passes the maximum and must saturate.
    EXPECT_EQ(request_id_millis(timespec{static_cast<time_t>(UINT64_MAX / 1000), 0}), UINT64_MAX / 1000 * 1000);
    EXPECT_EQ(request_id_millis(timespec{static_cast<time_t>(UINT64_MAX / 1000), 999999999}), UINT64_MAX);
}

TEST(RequestId, UniqueAndShaped) {
    std::set<std::string> seen;
    // Starts at 0 and is compared strictly, so the first counter seen must be at least 1.
    std::uint64_t last_counter = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = next_request_id();
        const std::size_t dash = id.find('-');
        // Must stop here: without a dash, `dash + 1` would wrap to 0 and the whole id would be
        // parsed as the counter.
        ASSERT_NE(dash, std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        const std::uint64_t counter = std::stoull(id.substr(dash + 1), nullptr, 16);
        EXPECT_GT(counter, last_counter);
        last_counter = counter;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(ResponseHeaders, ConnectionHeadersByVersion) {
    struct Case {
        core::HttpVersion version;
        bool kept;
    };
    for (const Case& c : std::vector<Case>{{core::HttpVersion::Http10, true},
                                           {core::HttpVersion::Http11, true},
                                           {core::HttpVersion::Http2, false},
                                           {core::HttpVersion::Http3, false}}) {
        SCOPED_TRACE(static_cast<int>(c.version));
        core::Response r;
        r.headers.append("connection", "keep-alive");
        r.headers.append("transfer-encoding", "chunked");
        // A second field in other letter case, so that for HTTP/2 and HTTP/3 removal has to cover
        // repeats and both spellings.
        r.headers.append("Connection", "close");
        apply_response_headers(r, "id", c.version);
        EXPECT_EQ(r.headers.contains("connection"), c.kept);
        EXPECT_EQ(r.headers.contains("transfer-encoding"), c.kept);
    }
}

TEST(ResponseHeaders, CommonHeaders) {
    core::Response r;
    // Backend values are put in first, to show that they are replaced and not joined by a second
    // field.
    r.headers.append("server", "backend/1.0");
    r.headers.append("x-request-id", "from-backend");
    r.headers.append("x-request-id", "twice");
    r.headers.append("date", "Mon, 01 Jan 2001 00:00:00 GMT");
    apply_response_headers(r, "abc-1", core::HttpVersion::Http11);
    EXPECT_EQ(r.headers.get_all("server").size(), 1u);
    EXPECT_EQ(r.headers.get("server")->substr(0, 12), "Vessik KIRVO");
    EXPECT_EQ(r.headers.get("x-powered-by")->substr(0, 12), "Vessik KIRVO");
    EXPECT_EQ(r.headers.get_all("x-request-id"), std::vector<std::string_view>{"abc-1"});
    ASSERT_NE(r.headers.get("date"), nullptr);
    EXPECT_EQ(r.headers.get("date")->size(), core::HTTP_DATE_LEN);
    // The length alone would also fit the backend's date, so this shows that a new one was
    // written.
    EXPECT_NE(*r.headers.get("date"), "Mon, 01 Jan 2001 00:00:00 GMT");

    struct Case {
        std::string id;
        std::string header;
    };
    // A newline or DEL turns the whole id into `invalid`, not just the one byte. Tab and bytes
    // above 0x7f pass unchanged.
    for (const Case& c : std::vector<Case>{{"-", "-"}, {"a\nb", "invalid"}, {"a\tb", "a\tb"},
                                           {std::string("a\x7f"), "invalid"}, {"caf\xc3\xa9", "caf\xc3\xa9"}}) {
        core::Response x;
        apply_response_headers(x, c.id, core::HttpVersion::Http2);
        EXPECT_EQ(*x.headers.get("x-request-id"), c.header);
    }
}

}  // namespace
}  // namespace kirvo::pipeline
