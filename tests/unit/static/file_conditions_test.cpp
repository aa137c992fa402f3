#include <gtest/gtest.h>

#include "core/http_date.hpp"
#include "static/file_conditions.hpp"

using namespace kirvo::router;

namespace {

TEST(FileConditions, EtagFormat) {
    EXPECT_EQ(make_etag(4096, 255), "\"1000-ff\"");
    EXPECT_EQ(make_etag(0, 0), "\"0-0\"");
    EXPECT_EQ(make_etag(std::nullopt, 16), "\"0-10\"");
    EXPECT_EQ(make_etag(-5, 1), "\"0-1\"");
    EXPECT_EQ(make_etag(1700000000, 1000), "\"6553f100-3e8\"");
}

TEST(FileConditions, IfNoneMatch) {
    const std::string etag = "\"1000-ff\"";
    struct Case {
        std::string value;
        bool match;
    };
    const std::vector<Case> cases = {
        {"\"1000-ff\"", true},
        {"  \"1000-ff\"\t", true},
        {"\"aaa\", \"1000-ff\"", true},
        {"\"aaa\",\"1000-ff\" ,\"b\"", true},
        {"W/\"1000-ff\"", false},
        {"\"aaa\", W/\"1000-ff\"", false},
        {"*", false},
        {"\"1000-fe\"", false},
        {"1000-ff", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(if_none_match_matches(c.value, etag), c.match);
    }
}

TEST(FileConditions, IfModifiedSince) {
    const std::time_t mtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        std::string value;
        bool not_modified;
    };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", true},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", true},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"Sun, 06 Nov 1994 08:49", false},
        {"yesterday", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(not_modified_since(c.value, mtime), c.not_modified);
    }
}

TEST(FileConditions, SingleRange) {
    struct Case {
        std::string value;
        std::uint64_t size;
        std::optional<ByteRange> want;
    };
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, ByteRange{0, 99}},
        {"bytes=500-", 1000, ByteRange{500, 999}},
        {"bytes=-100", 1000, ByteRange{900, 999}},
        {"bytes=-2000", 1000, ByteRange{0, 999}},
        {"bytes=900-5000", 1000, ByteRange{900, 999}},
        {"bytes=-", 1000, ByteRange{0, 999}},
        {"bytes=bytes=10-19", 1000, ByteRange{10, 19}},
        {"bytes=x-9", 1000, ByteRange{0, 9}},
        {"bytes=999-999", 1000, ByteRange{999, 999}},
        {"bytes=1000-1100", 1000, std::nullopt},
        {"bytes=5-3", 1000, std::nullopt},
        {"bytes=-0", 1000, std::nullopt},
        {"bytes=0-1,5-6", 1000, std::nullopt},
        {"bytes=0-1-2", 1000, std::nullopt},
        {"items=0-9", 1000, std::nullopt},
        {"Bytes=0-9", 1000, std::nullopt},
        {"bytes=5", 1000, std::nullopt},
        {"bytes=0-0", 0, std::nullopt},
        {"bytes=-5", 0, std::nullopt},
        {"bytes=-", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
        EXPECT_EQ(parse_single_range(c.value, c.size), c.want);
    }
}

TEST(FileConditions, IfRange) {
    const std::string etag = "\"1000-ff\"";
    const std::time_t mtime = 784111777;
    struct Case {
        std::optional<std::string> value;
        bool allows;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"\"1000-ff\"", true},
        {" \"1000-ff\" ", true},
        {"W/\"1000-ff\"", false},
        {"\"1000-fe\"", false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"not a date", false},
        {"", false},
        {std::string("\"1000-ff\"\x01", 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        std::optional<std::string_view> v;
        if (c.value) v = *c.value;
        EXPECT_EQ(if_range_allows(v, etag, mtime), c.allows);
    }
    EXPECT_FALSE(if_range_allows(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT"), etag, std::nullopt));
}

TEST(FileConditions, FromHeadersTakesFirstValues) {
    kirvo::core::HeaderMap h;
    h.append("Range", "bytes=0-1");
    h.append("range", "bytes=5-6");
    h.append("If-None-Match", "\"a\"");
    h.append("If-Range", "\"b\"");
    auto c = ConditionalHeaders::from(h);
    EXPECT_EQ(c.range, "bytes=0-1");
    EXPECT_EQ(c.if_none_match, "\"a\"");
    EXPECT_EQ(c.if_modified_since, std::nullopt);
    EXPECT_EQ(c.if_range, "\"b\"");
}

}  // namespace
