/*
 * Pins down the rules for conditional and range requests as plain functions of header values, an
 * entity tag, a modification time and a size, with no file opened. ConditionalHeaders collects the
 * request's fields, evaluate_preconditions decides whether to go on, and decide_range then settles
 * which bytes to send, using the If-Range and range parsing rules that are also tested alone. Most
 * tests are tables whose trace names the failing row.
 */
#include <gtest/gtest.h>

#include "core/http_date.hpp"
#include "static/file_conditions.hpp"

using namespace kirvo::router;

namespace {

// The tag is the modification time and the size in lower-case hex: 4096 is 0x1000 and 255 is 0xff.
// A missing or negative time counts as 0, so a tag can always be formed.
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
    // The list is read from left to right with blanks around elements skipped, and the quotes are
    // part of the tag: a bare 1000-ff is malformed. So is a lower-case w/ prefix, and a tag
    // without its closing quote.
    const std::vector<Case> cases = {
        {"\"1000-ff\"", true},
        {"  \"1000-ff\"\t", true},
        {"\"aaa\", \"1000-ff\"", true},
        {"\"aaa\",\"1000-ff\" ,\"b\"", true},
        // Weak comparison: the W/ prefix of either side does not count.
        {"W/\"1000-ff\"", true},
        {"\"aaa\", W/\"1000-ff\"", true},
        {"*", true},
        {" * ", true},
        {"\"1000-fe\"", false},
        {"W/\"1000-fe\"", false},
        {"1000-ff", false},
        {"w/\"1000-ff\"", false},
        {"", false},
        // An opaque tag may hold a comma; what follows a malformed element is not read.
        {"\"a,b\", \"1000-ff\"", true},
        {"junk, \"1000-ff\"", false},
        {"\"1000-ff", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(if_none_match_matches(c.value, etag), c.match);
    }
    // A weak tag of ours is matched by its strong and its weak spelling alike.
    EXPECT_TRUE(if_none_match_matches("\"1000-ff-gzip\"", "W/\"1000-ff-gzip\""));
    EXPECT_TRUE(if_none_match_matches("W/\"1000-ff-gzip\"", "W/\"1000-ff-gzip\""));
    // The -gzip suffix is part of the opaque tag, so even the weak comparison keeps the two
    // representations apart.
    EXPECT_FALSE(if_none_match_matches("\"1000-ff\"", "W/\"1000-ff-gzip\""));
}

TEST(FileConditions, IfMatchUsesTheStrongComparison) {
    const std::string etag = "\"1000-ff\"";
    struct Case {
        std::string value;
        bool match;
    };
    // A weak prefix on the request's tag rules out a match even when the rest is equal, while "*"
    // matches whatever the current tag is. An empty value matches nothing.
    const std::vector<Case> cases = {
        {"\"1000-ff\"", true},  {"\"a\", \"1000-ff\"", true}, {"*", true},
        {"W/\"1000-ff\"", false}, {"\"1000-fe\"", false},      {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(if_match_matches(c.value, etag), c.match);
    }
    // A weak tag of ours never matches, except "*".
    EXPECT_FALSE(if_match_matches("W/\"x\"", "W/\"x\""));
    EXPECT_TRUE(if_match_matches("*", "W/\"x\""));
}

// RFC 9110 section 13.2.2: If-Match, else If-Unmodified-Since; then If-None-Match, else (GET
// and HEAD only) If-Modified-Since.
TEST(FileConditions, PreconditionOrder) {
    // The three dates lie one second apart around the modification time, so an off-by-one in
    // either date comparison changes a result.
    const std::string etag = "\"1000-ff\"";
    const std::time_t lm = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string older = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
    using P = Precondition;
    struct Case {
        const char* name;
        std::string method;
        std::optional<std::string> im, ius, inm, ims;
        P want;
    };
    // Several rows set two headers that disagree, to show which one is read. With a matching
    // If-Match the older If-Unmodified-Since would have failed, yet the result is Proceed. A
    // matching If-None-Match means NotModified for GET and HEAD but Failed for other methods, and
    // a date that does not parse is ignored.
    const std::vector<Case> cases = {
        {"nothing", "GET", {}, {}, {}, {}, P::Proceed},
        {"if-match matches", "GET", etag, {}, {}, {}, P::Proceed},
        {"if-match fails", "GET", "\"x\"", {}, {}, {}, P::Failed},
        {"if-match fails before if-none-match", "GET", "\"x\"", {}, etag, {}, P::Failed},
        {"if-match fails on HEAD", "HEAD", "\"x\"", {}, {}, {}, P::Failed},
        {"if-match makes if-unmodified-since unread", "GET", etag, older, {}, {}, P::Proceed},
        {"unmodified since: older date fails", "GET", {}, older, {}, {}, P::Failed},
        {"unmodified since: same second", "GET", {}, same, {}, {}, P::Proceed},
        {"unmodified since: bad date ignored", "GET", {}, "someday", {}, {}, P::Proceed},
        {"if-none-match on GET", "GET", {}, {}, etag, {}, P::NotModified},
        {"if-none-match on HEAD", "HEAD", {}, {}, etag, {}, P::NotModified},
        {"if-none-match on POST", "POST", {}, {}, etag, {}, P::Failed},
        {"if-none-match on PUT", "PUT", {}, {}, "*", {}, P::Failed},
        {"if-none-match weak", "GET", {}, {}, "W/" + etag, {}, P::NotModified},
        {"if-none-match no match wins over if-modified-since", "GET", {}, {}, "\"x\"", later, P::Proceed},
        {"if-modified-since on GET", "GET", {}, {}, {}, same, P::NotModified},
        {"if-modified-since older", "GET", {}, {}, {}, older, P::Proceed},
        {"if-modified-since on POST is ignored", "POST", {}, {}, {}, same, P::Proceed},
        {"passed if-match, then not modified", "GET", etag, {}, etag, {}, P::NotModified},
        {"passed if-unmodified-since, then not modified", "GET", {}, later, {}, later, P::NotModified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionalHeaders h;
        // Only headers the row names are set, because an absent field and an empty one can decide
        // differently.
        if (c.im) h.if_match = *c.im;
        if (c.ius) h.if_unmodified_since = *c.ius;
        if (c.inm) h.if_none_match = *c.inm;
        if (c.ims) h.if_modified_since = *c.ims;
        EXPECT_EQ(evaluate_preconditions(h, c.method, etag, lm), c.want);
    }
    // Without a modification time the dates decide nothing.
    ConditionalHeaders h;
    h.if_unmodified_since = older;
    // With the time known, this same older date gives Failed, as the table shows.
    EXPECT_EQ(evaluate_preconditions(h, "GET", etag, std::nullopt), Precondition::Proceed);
    // A value that is not visible text counts as absent.
    ConditionalHeaders bad;
    // The length is given so that the view covers the control byte after the closing quote. Read
    // as a tag, the value would not match and the result would be Failed.
    bad.if_match = std::string_view("\"x\"\x01", 4);
    EXPECT_EQ(evaluate_preconditions(bad, "GET", etag, lm), Precondition::Proceed);
}

// The result is the earlier of the file time and the current time, so a date in the future is
// never stated. A current time of -1 means the clock could not be read, and then the file time
// stands.
TEST(FileConditions, StatedModificationTime) {
    EXPECT_EQ(stated_modification_time(100, 200), 100);
    EXPECT_EQ(stated_modification_time(200, 200), 200);
    EXPECT_EQ(stated_modification_time(300, 200), 200);
    EXPECT_EQ(stated_modification_time(300, -1), 300);  // no clock
}

// All three HTTP date formats are accepted, with blanks around them. The file counts as unmodified
// when its time is not after the date: second 37 against 37 or 38 holds, against 36 it does not. A
// bad date yields false, so the file is sent.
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

// Positions are inclusive, so 1000 bytes end at 999. A suffix counts back from the end: -100
// starts at 1000 - 100 = 900, and -2000 is cut to start at 0. An end past the last byte is cut to
// 999. Parsing is lenient: a missing or unreadable start with an end of 9 reads as 0-9 only in the
// "x-9" form, since "-9" is a suffix.
TEST(FileConditions, SingleRange) {
    using D = RangeDecision;
    struct Case {
        std::string value;
        std::uint64_t size;
        RangeDecision want;
    };
    const std::vector<Case> cases = {
        {"bytes=0-99", 1000, D::part(0, 99)},
        {"bytes=500-", 1000, D::part(500, 999)},
        {"bytes=-100", 1000, D::part(900, 999)},
        {"bytes=-2000", 1000, D::part(0, 999)},
        {"bytes=900-5000", 1000, D::part(900, 999)},
        {"bytes=-", 1000, D::part(0, 999)},
        {"bytes=bytes=10-19", 1000, D::part(10, 19)},
        {"bytes=x-9", 1000, D::part(0, 9)},
        {"bytes=999-999", 1000, D::part(999, 999)},
        {"bytes=999-", 1000, D::part(999, 999)},
        {"Bytes=0-9", 1000, D::part(0, 9)},
        // Nothing there: a range that starts at or past the end, the suffix of no bytes.
        {"bytes=1000-", 1000, D::unsatisfiable()},
        {"bytes=1000-1100", 1000, D::unsatisfiable()},
        {"bytes=18446744073709551615-", 1000, D::unsatisfiable()},
        {"bytes=-0", 1000, D::unsatisfiable()},
        // Not a usable single range: the whole representation.
        {"bytes=5-3", 1000, D::whole()},
        {"bytes=0-1,5-6", 1000, D::whole()},
        {"bytes=0-1-2", 1000, D::whole()},
        {"items=0-9", 1000, D::whole()},
        {"bytes=5", 1000, D::whole()},
        // An empty representation is sent whole, whatever is asked.
        {"bytes=0-0", 0, D::whole()},
        {"bytes=0-", 0, D::whole()},
        {"bytes=-5", 0, D::whole()},
        {"bytes=-", 0, D::whole()},
    };
    for (const Case& c : cases) {
        // The size is in the trace because the same value, "bytes=-", appears for both sizes with
        // different results.
        SCOPED_TRACE(c.value + " of " + std::to_string(c.size));
        EXPECT_EQ(parse_single_range(c.value, c.size), c.want);
    }
}

TEST(FileConditions, RangeDecision) {
    using D = RangeDecision;
    const std::string etag = "\"1000-ff\"";
    const std::time_t lm = 784111777;
    struct Case {
        const char* name;
        std::string method;
        bool coded;
        std::optional<std::string> range, if_range;
        RangeDecision want;
    };
    // A range counts only for a GET of an uncoded body whose If-Range, if present, holds. Those
    // checks come before the range's own result, so "bytes=5000-" is unsatisfiable for a plain GET
    // but yields the whole body for HEAD, for a coded body and for a tag that differs.
    const std::vector<Case> cases = {
        {"GET", "GET", false, "bytes=0-9", {}, D::part(0, 9)},
        {"no range", "GET", false, {}, {}, D::whole()},
        {"HEAD", "HEAD", false, "bytes=0-9", {}, D::whole()},
        {"POST", "POST", false, "bytes=0-9", {}, D::whole()},
        {"HEAD past the end", "HEAD", false, "bytes=5000-", {}, D::whole()},
        {"GET past the end", "GET", false, "bytes=5000-", {}, D::unsatisfiable()},
        {"coded", "GET", true, "bytes=0-9", {}, D::whole()},
        {"coded past the end", "GET", true, "bytes=5000-", {}, D::whole()},
        {"if-range same tag", "GET", false, "bytes=0-9", etag, D::part(0, 9)},
        {"if-range other tag", "GET", false, "bytes=0-9", "\"x\"", D::whole()},
        {"if-range other tag past the end", "GET", false, "bytes=5000-", "\"x\"", D::whole()},
        {"if-range date", "GET", false, "bytes=0-9", "Sun, 06 Nov 1994 08:49:37 GMT", D::part(0, 9)},
        {"unreadable range", "GET", false, std::string("bytes=0-9\x7f"), {}, D::whole()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionalHeaders h;
        if (c.range) h.range = *c.range;
        if (c.if_range) h.if_range = *c.if_range;
        EXPECT_EQ(decide_range(h, c.method, c.coded, etag, lm, 1000), c.want);
    }
}

// A date must equal the modification time exactly, unlike in If-Modified-Since: one second later
// is refused as well. Tags use the strong comparison, so the weak spelling is refused. Whatever
// cannot be read refuses the range, and the client gets the whole body.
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
        // Absence is passed on as an empty optional, because no header allows the range while an
        // empty header refuses it.
        std::optional<std::string_view> v;
        if (c.value) v = *c.value;
        EXPECT_EQ(if_range_allows(v, etag, mtime), c.allows);
    }
    // Without a modification time no date can be equal to it.
    EXPECT_FALSE(if_range_allows(std::string_view("Sun, 06 Nov 1994 08:49:37 GMT"), etag, std::nullopt));
}

// Field names match in any case, so "Range" and "range" are one repeated header and the first
// value wins. A header that was not sent stays nullopt.
TEST(FileConditions, FromHeadersTakesFirstValues) {
    kirvo::core::HeaderMap h;
    h.append("Range", "bytes=0-1");
    h.append("range", "bytes=5-6");
    h.append("If-None-Match", "\"a\"");
    h.append("If-Range", "\"b\"");
    h.append("If-Match", "\"c\"");
    h.append("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    auto c = ConditionalHeaders::from(h);
    EXPECT_EQ(c.range, "bytes=0-1");
    EXPECT_EQ(c.if_none_match, "\"a\"");
    EXPECT_EQ(c.if_modified_since, std::nullopt);
    EXPECT_EQ(c.if_range, "\"b\"");
    EXPECT_EQ(c.if_match, "\"c\"");
    EXPECT_EQ(c.if_unmodified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
