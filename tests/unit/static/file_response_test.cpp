/*
 * Runs serve_file against real files in a temporary tree and checks status, headers and body bytes
 * together. Each test sets a known size and modification time, since the entity tag and the dates
 * derive from them, then sends a FileRequest made of method, conditional headers and gzip offer.
 * Preconditions are settled first, then the range, and the body is left as a slice of the open
 * file that read_body reads afterwards. Errors in opening the file come back as values instead of
 * responses.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/http_date.hpp"
#include "static/file_response.hpp"
#include "static_fixture.hpp"

using namespace kirvo;
using namespace kirvo::router;
using kirvo::test::header_names;
using kirvo::test::read_body;
using kirvo::test::TempTree;

namespace {

// In hex this is 2ebc98a1, the first half of the tags expected below. LAST_MODIFIED spells the
// same second, so the two must change together.
constexpr std::time_t MTIME = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const std::string LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT";

// Byte i is the letter i % 26, so byte 100 is 'w' (100 % 26 = 22). A slice taken one byte off
// therefore differs in content, not just in length.
std::string thousand_bytes() {
    std::string s;
    for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

// For requests that must produce a response. Tests that expect an error call serve_file themselves
// to look at the result.
core::Response serve_request(const std::string& path, const FileRequest& request,
                             std::optional<std::uint64_t> chunk = {}) {
    auto r = serve_file(path, chunk, request);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return std::move(r).value();
}

// The common case: a GET with an empty gzip offer, so no compression enters into it.
core::Response serve(const std::string& path, ConditionalHeaders c = {}, std::optional<std::uint64_t> chunk = {}) {
    return serve_request(path, FileRequest{"GET", c, {}}, chunk);
}

TEST(ServeFile, WholeFile) {
    TempTree t;
    const std::string p = t.file("page.html", "<p>hi</p>", MTIME);
    core::Response r = serve(p);
    EXPECT_EQ(r.status, 200);
    // The names are compared as an ordered list, so an added, missing or moved header fails the
    // test.
    EXPECT_EQ(header_names(r),
              (std::vector<std::string>{"accept-ranges", "etag", "last-modified", "content-length", "content-type"}));
    EXPECT_EQ(*r.headers.get("accept-ranges"), "bytes");
    // The time 784111777 in hex, then the size 9.
    EXPECT_EQ(*r.headers.get("etag"), "\"2ebc98a1-9\"");
    EXPECT_EQ(*r.headers.get("last-modified"), LAST_MODIFIED);
    EXPECT_EQ(*r.headers.get("content-length"), "9");
    EXPECT_EQ(*r.headers.get("content-type"), "text/html; charset=utf-8");
    // The body is a range of the open file, sized from the descriptor.
    ASSERT_NE(r.body.file(), nullptr);
    EXPECT_EQ(r.body.file()->offset, 0u);
    EXPECT_EQ(r.body.file()->length, 9u);
    EXPECT_EQ(read_body(r.body).bytes, "<p>hi</p>");
}

TEST(ServeFile, UnknownExtensionAndEmptyFile) {
    TempTree t;
    core::Response r = serve(t.file("blob.zzz", ""));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(*r.headers.get("content-length"), "0");
    // An empty file gives an empty body but still states its length of 0.
    EXPECT_TRUE(r.body.is_empty());
    // A range on an empty file is ignored.
    ConditionalHeaders c;
    c.range = "bytes=0-10";
    r = serve(t.path("blob.zzz"), c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.headers.get("content-length"), "0");
}

// The name is refused in any letter case, and before the file is looked up: the path in a missing
// directory gives 403 too, not a not-found error. The answer therefore does not tell whether the
// file exists.
TEST(ServeFile, RefusedOverrideName) {
    TempTree t;
    t.file("dir/.HTKIRVO", "secret");
    for (const std::string& p : {t.path("dir/.HTKIRVO"), t.path("missing/.htkirvo")}) {
        SCOPED_TRACE(p);
        core::Response r = serve(p);
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(r.headers.empty());
        EXPECT_EQ(read_body(r.body).bytes, "403 Forbidden");
    }
    // Only the exact name: longer names are ordinary files.
    t.file("x.htkirvo", "ok");
    EXPECT_EQ(serve(t.path("x.htkirvo")).status, 200);
}

TEST(ServeFile, MissingFileIsNotFoundIoError) {
    TempTree t;
    auto r = serve_file(t.path("nope.txt"), std::nullopt, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::Io);
    EXPECT_EQ(r.error().io_error()->code, ENOENT);
    // A directory can be opened for reading, so it takes a check of its own to report EISDIR
    // instead of serving it.
    auto d = serve_file(t.base(), std::nullopt, {});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().io_error()->code, EISDIR);
}

TEST(ServeFile, NotModifiedMatrix) {
    TempTree t;
    // 255 bytes and second 4096 make the tag below, since 4096 is 0x1000 and 255 is 0xff.
    const std::string p = t.file("a.txt", std::string(255, 'x'), 4096);
    const std::string etag = "\"1000-ff\"";
    const std::string lm = core::format_http_date(4096);
    struct Case {
        const char* name;
        std::optional<std::string> inm, ims, range;
        int status;
    };
    // Second 4096 is 01:08:16 after the epoch, so the rows with 01:08:17 and 01:08:15 sit one
    // second to either side. A matching condition gives 304 even with a Range header, because the
    // range is only looked at once the preconditions have passed.
    const std::vector<Case> cases = {
        {"etag equal", etag, {}, {}, 304},
        {"second of a list", "\"zz\", " + etag, {}, {}, 304},
        {"weak form (weak comparison)", "W/" + etag, {}, {}, 304},
        {"weak form in a list", "\"zz\", W/" + etag, {}, {}, 304},
        {"star", "*", {}, {}, 304},
        {"other tag", "\"1000-fe\"", {}, {}, 200},
        {"no match wins over a later date", "\"zz\"", "Sun, 06 Nov 2050 08:49:37 GMT", {}, 200},
        {"match wins over an older date", etag, "Thu, 01 Jan 1970 00:00:00 GMT", {}, 304},
        {"date equal", {}, lm, {}, 304},
        {"date later", {}, "Thu, 01 Jan 1970 01:08:17 GMT", {}, 304},
        {"date one second before", {}, "Thu, 01 Jan 1970 01:08:15 GMT", {}, 200},
        {"date unparsable", {}, "soon", {}, 200},
        {"range with matching etag", etag, {}, "bytes=0-9", 304},
        {"range with a date", {}, lm, "bytes=0-9", 304},
        {"unreadable if-none-match counts as absent", std::string("\"a\"\x7f"), lm, {}, 304},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionalHeaders h;
        if (c.inm) h.if_none_match = *c.inm;
        if (c.ims) h.if_modified_since = *c.ims;
        if (c.range) h.range = *c.range;
        core::Response r = serve(p, h);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            // A 304 keeps the validators but carries neither length nor type, as no body follows.
            EXPECT_EQ(header_names(r), (std::vector<std::string>{"accept-ranges", "etag", "last-modified"}));
            EXPECT_EQ(*r.headers.get("etag"), etag);
            EXPECT_TRUE(r.body.is_empty());
        }
    }
}

TEST(ServeFile, SubsecondModificationTimeStillMatches) {
    TempTree t;
    t.file("a.txt", "abc");
    // The file time is 0.7 seconds past MTIME. HTTP dates hold whole seconds, so the fraction must
    // be dropped before comparing; otherwise the file would look newer than the date it was sent
    // with and would never yield a 304.
    t.set_mtime("a.txt", MTIME, 700000000);
    ConditionalHeaders h;
    h.if_modified_since = LAST_MODIFIED;
    core::Response r = serve(t.path("a.txt"), h);
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(*r.headers.get("last-modified"), LAST_MODIFIED);
}

TEST(ServeFile, ByteRanges) {
    TempTree t;
    const std::string content = thousand_bytes();
    const std::string p = t.file("k.bin", content, MTIME);
    struct Case {
        std::string range;
        int status;
        std::uint64_t start, end;
    };
    // Start and end are the inclusive bytes expected in the body. Rows with status 200 name 0 to
    // 999, so the checks on length and content below serve both kinds of answer.
    const std::vector<Case> cases = {
        {"bytes=0-99", 206, 0, 99},       {"bytes=500-", 206, 500, 999},    {"bytes=-100", 206, 900, 999},
        {"bytes=-2000", 206, 0, 999},     {"bytes=900-5000", 206, 900, 999}, {"bytes=-", 206, 0, 999},
        {"bytes=5-3", 200, 0, 999},       {"bytes=0-1,5-6", 200, 0, 999},   {"items=0-9", 200, 0, 999},
        {"Bytes=0-9", 206, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        ConditionalHeaders h;
        h.range = c.range;
        core::Response r = serve(p, h);
        EXPECT_EQ(r.status, c.status);
        // Both ends count: 500 to 999 is 500 bytes.
        const std::uint64_t len = c.end - c.start + 1;
        EXPECT_EQ(*r.headers.get("content-length"), std::to_string(len));
        if (c.status == 206) {
            EXPECT_EQ(header_names(r), (std::vector<std::string>{"accept-ranges", "etag", "last-modified",
                                                                 "content-range", "content-length", "content-type"}));
            EXPECT_EQ(*r.headers.get("content-range"), fmt::format("bytes {}-{}/1000", c.start, c.end));
        } else {
            EXPECT_FALSE(r.headers.contains("content-range"));
        }
        ASSERT_NE(r.body.file(), nullptr);
        // The range is applied as an offset into the file, not by reading and discarding what
        // precedes it.
        EXPECT_EQ(r.body.file()->offset, c.start);
        EXPECT_EQ(read_body(r.body).bytes, content.substr(c.start, len));
    }
}

// The answer states the full size so that the client can ask again within it. "bytes=-0" asks for
// the last zero bytes, which is no byte at all.
TEST(ServeFile, RangeStartingAtOrPastTheEndIsNotSatisfiable) {
    TempTree t;
    const std::string p = t.file("k.bin", thousand_bytes(), MTIME);
    for (const char* range : {"bytes=1000-", "bytes=1000-1100", "bytes=5000-", "bytes=-0"}) {
        SCOPED_TRACE(range);
        ConditionalHeaders h;
        h.range = range;
        core::Response r = serve(p, h);
        EXPECT_EQ(r.status, 416);
        EXPECT_EQ(*r.headers.get("content-range"), "bytes */1000");
        EXPECT_FALSE(r.headers.contains("content-length"));
        EXPECT_TRUE(r.body.is_empty());
    }
    // The last byte is still there.
    ConditionalHeaders h;
    h.range = "bytes=999-";
    // Offset 999 is the last of 1000 bytes, which makes this the highest start that still works.
    EXPECT_EQ(serve(p, h).status, 206);
}

TEST(ServeFile, RangeCountsOnGetOnly) {
    TempTree t;
    const std::string p = t.file("k.bin", thousand_bytes(), MTIME);
    ConditionalHeaders h;
    h.range = "bytes=0-9";
    // HEAD describes the whole file: the length is 1000, not 10, and a range past the end cannot
    // turn it into a 416.
    core::Response r = serve_request(p, FileRequest{"HEAD", h, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.headers.get("content-length"), "1000");
    h.range = "bytes=5000-";
    EXPECT_EQ(serve_request(p, FileRequest{"HEAD", h, {}}).status, 200);
}

TEST(ServeFile, PreconditionsFailWith412) {
    TempTree t;
    const std::string p = t.file("a.txt", std::string(255, 'x'), 4096);
    const std::string etag = "\"1000-ff\"";
    struct Case {
        const char* name;
        std::optional<std::string> if_match, ius, inm;
        std::string method;
        int status;
    };
    // If-Match is settled before If-None-Match, so a row that fails the first gives 412 although
    // the second would give 304. With If-Match present the date is not read. A matching
    // If-None-Match means 304 on HEAD but 412 on POST, where "not modified" would be no answer.
    const std::vector<Case> cases = {
        {"if-match equal", etag, {}, {}, "GET", 200},
        {"if-match star", "*", {}, {}, "GET", 200},
        {"if-match other", "\"zz\"", {}, {}, "GET", 412},
        {"if-match weak (strong comparison)", "W/" + etag, {}, {}, "GET", 412},
        {"unmodified since a later date", {}, "Sun, 06 Nov 2050 08:49:37 GMT", {}, "GET", 200},
        {"unmodified since the same second", {}, core::format_http_date(4096), {}, "GET", 200},
        {"unmodified since an older date", {}, "Thu, 01 Jan 1970 00:00:00 GMT", {}, "GET", 412},
        {"if-match wins over an older unmodified-since", etag, "Thu, 01 Jan 1970 00:00:00 GMT", {}, "GET", 200},
        {"failed if-match before a matching if-none-match", "\"zz\"", {}, etag, "GET", 412},
        {"if-none-match match on HEAD", {}, {}, etag, "HEAD", 304},
        {"if-none-match match on another method", {}, {}, etag, "POST", 412},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionalHeaders h;
        if (c.if_match) h.if_match = *c.if_match;
        if (c.ius) h.if_unmodified_since = *c.ius;
        if (c.inm) h.if_none_match = *c.inm;
        core::Response r = serve_request(p, FileRequest{c.method, h, {}});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 412) {
            EXPECT_TRUE(r.body.is_empty());
        }
    }
}

TEST(ServeFile, FutureModificationTimeIsStatedAsNow) {
    TempTree t;
    t.file("f.txt", "from the future");
    // The clock is read before and after the request because it may tick in between; the stated
    // time has to lie within the two readings, not equal one of them.
    const std::time_t before = core::http_clock_now();
    // One day ahead, far enough that a slow test cannot catch up with it.
    t.set_mtime("f.txt", before + 86400, 0);
    core::Response r = serve(t.path("f.txt"));
    const std::time_t after = core::http_clock_now();
    auto stated = core::parse_http_date(*r.headers.get("last-modified"));
    ASSERT_TRUE(stated);
    EXPECT_GE(*stated, before);
    EXPECT_LE(*stated, after);
}

// A site that compresses text: the file has an identity and a gzip-coded representation.
TEST(ServeFile, CompressedRepresentationHasItsOwnValidatorAndNoRanges) {
    TempTree t;
    const std::string p = t.file("k.txt", thousand_bytes(), MTIME);
    // 1000 bytes are 0x3e8. The coded form adds -gzip inside the quotes and is weak.
    const std::string identity = "\"2ebc98a1-3e8\"";
    const std::string coded = "W/\"2ebc98a1-3e8-gzip\"";
    const GzipOffer accepts{true, true};
    // The second flag is the client's acceptance: the site still compresses, but this client takes
    // the identity form only.
    const GzipOffer identity_only{true, false};
    struct Case {
        const char* name;
        GzipOffer gzip;
        std::optional<std::string> inm, range, if_range;
        int status;
        std::optional<std::string> etag;  // of a 304
    };
    // The gzip offer decides which representation the headers are compared with. For the coded one
    // only its own tag or "*" gives a 304 and ranges are ignored, so even "bytes=5000-" gets 200.
    // For the identity form ranges work again, past the end is 416, and the coded tag matches
    // nothing.
    const std::vector<Case> cases = {
        {"whole", accepts, {}, {}, {}, 200, {}},
        {"coded tag revalidates", accepts, coded, {}, {}, 304, coded},
        {"identity tag is another representation", accepts, identity, {}, {}, 200, {}},
        {"star", accepts, "*", {}, {}, 304, coded},
        {"a range of the coded form is not served", accepts, {}, "bytes=100-", {}, 200, {}},
        {"nor past its end", accepts, {}, "bytes=5000-", {}, 200, {}},
        {"if-range with the coded tag", accepts, {}, "bytes=100-", coded, 200, {}},
        {"identity: whole", identity_only, {}, {}, {}, 200, {}},
        {"identity: range", identity_only, {}, "bytes=100-", {}, 206, {}},
        {"identity: if-range with its tag", identity_only, {}, "bytes=100-", identity, 206, {}},
        {"identity: if-range with the coded tag", identity_only, {}, "bytes=100-", coded, 200, {}},
        {"identity: past the end", identity_only, {}, "bytes=5000-", {}, 416, {}},
        {"identity: revalidated", identity_only, identity, {}, {}, 304, identity},
        {"identity: coded tag is another representation", identity_only, coded, {}, {}, 200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConditionalHeaders h;
        if (c.inm) h.if_none_match = *c.inm;
        if (c.range) h.range = *c.range;
        if (c.if_range) h.if_range = *c.if_range;
        core::Response r = serve_request(p, FileRequest{"GET", h, c.gzip});
        EXPECT_EQ(r.status, c.status);
        // Every answer depends on Accept-Encoding.
        ASSERT_NE(r.headers.get("vary"), nullptr);
        EXPECT_EQ(*r.headers.get("vary"), "Accept-Encoding");
        if (c.status == 304) {
            EXPECT_EQ(*r.headers.get("etag"), *c.etag);
            // Ranges are offered for the identity form only.
            EXPECT_EQ(r.headers.contains("accept-ranges"), !c.gzip.client_accepts);
        }
        // The answer that goes on to be compressed carries the identity tag, which the
        // compression replaces with its own.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(*r.headers.get("etag"), identity);
        }
    }
}

TEST(ServeFile, NoVaryWhereCompressionNeverApplies) {
    TempTree t;
    const GzipOffer accepts{true, true};
    // Too small, a type that is not compressed, or a site that does not compress.
    for (const auto& [name, size, gzip] : {std::tuple{"small.txt", 255, accepts}, std::tuple{"img.png", 1000, accepts},
                                           std::tuple{"k.txt", 1000, GzipOffer{}}}) {
        SCOPED_TRACE(name);
        const std::string p = t.file(name, std::string(static_cast<std::size_t>(size), 'x'), MTIME);
        ConditionalHeaders h;
        // The range shows which form was chosen: had compression applied, it would have been
        // ignored and the status would be 200 instead of 206.
        h.range = "bytes=1-2";
        core::Response r = serve_request(p, FileRequest{"GET", h, gzip});
        EXPECT_EQ(r.status, 206);
        EXPECT_FALSE(r.headers.contains("vary"));
    }
}

TEST(ServeFile, IfRangeDecidesWhetherTheRangeApplies) {
    TempTree t;
    const std::string p = t.file("k.bin", thousand_bytes(), MTIME);
    // Taken from a real answer, as a client would do when it resumes a download.
    const std::string etag = *serve(p).headers.get("etag");
    struct Case {
        std::string if_range;
        int status;
    };
    // Only the strong tag or the exact modification date lets the range through. Anything else, a
    // weak spelling or an unreadable value included, falls back to the whole file, so a client
    // never joins parts of two versions.
    const std::vector<Case> cases = {
        {etag, 206},
        {"W/" + etag, 200},
        {"\"other\"", 200},
        {LAST_MODIFIED, 206},
        {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
        {"garbage", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.if_range);
        ConditionalHeaders h;
        h.range = "bytes=0-9";
        h.if_range = c.if_range;
        core::Response r = serve(p, h);
        EXPECT_EQ(r.status, c.status);
        // The length tells the two outcomes apart as well: 10 bytes for 0 to 9, or all 1000.
        EXPECT_EQ(*r.headers.get("content-length"), c.status == 206 ? "10" : "1000");
    }
}

TEST(ServeFile, ChunkSizeSplitsTheBodyIntoFileRanges) {
    TempTree t;
    const std::string content(10000, 'q');
    const std::string p = t.file("big.bin", content);
    struct Case {
        std::optional<std::uint64_t> chunk;
        std::uint64_t largest;
        std::size_t pieces;
    };
    // With chunks of 4096 the 10000 bytes go out as 4096 + 4096 + 1808, three pieces. No chunk
    // size, a size of 0 and one above the length all mean a single piece.
    const std::vector<Case> cases = {
        {4096, 4096, 3}, {std::nullopt, 10000, 1}, {0, 10000, 1}, {20000, 10000, 1}, {1, 1, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk.value_or(999999));
        core::Response r = serve(p, {}, c.chunk);
        // The total is known before anything is read and does not depend on the splitting.
        EXPECT_EQ(r.body.known_length(), 10000u);
        auto body = read_body(r.body);
        EXPECT_EQ(body.bytes, content);
        EXPECT_EQ(body.largest_piece, c.largest);
        EXPECT_EQ(body.pieces, c.pieces);
    }
    // A range is split the same way.
    ConditionalHeaders h;
    // 5099 - 100 + 1 = 5000 bytes, split as 4096 + 904 counted from the start of the range.
    h.range = "bytes=100-5099";
    core::Response r = serve(p, h, 4096);
    auto body = read_body(r.body);
    EXPECT_EQ(body.bytes.size(), 5000u);
    EXPECT_EQ(body.largest_piece, 4096u);
}

TEST(ServeFile, ReplacedFileIsServedFresh) {
    TempTree t;
    const std::string p = t.file("r.txt", "first version", MTIME);
    // Left unread until after the rename: its open descriptor still refers to the old file, which
    // lives on without a name.
    core::Response a = serve(p);
    // Replaced by rename, as deployments do: the new content and validators follow at once,
    // and the earlier answer keeps sending what it opened.
    t.file("r.txt.new", "second", MTIME + 60);
    ASSERT_EQ(::rename(t.path("r.txt.new").c_str(), p.c_str()), 0);
    core::Response b = serve(p);
    EXPECT_EQ(read_body(b.body).bytes, "second");
    // Both halves of the tag change here: the time by 60 seconds and the size from 13 to 6 bytes.
    EXPECT_NE(*a.headers.get("etag"), *b.headers.get("etag"));
    EXPECT_EQ(*b.headers.get("content-length"), "6");
    EXPECT_EQ(read_body(a.body).bytes, "first version");
}

TEST(ServeFile, ModificationTimeBeforeTheEpoch) {
    TempTree t;
    t.file("old.txt", "x");
    // A time before the epoch counts as 0 in the tag, which leaves "0-1" for the one-byte file. No
    // Last-Modified is sent, so clients can revalidate by tag only.
    t.set_mtime("old.txt", -100, 0);
    core::Response r = serve(t.path("old.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.headers.get("etag"), "\"0-1\"");
    EXPECT_FALSE(r.headers.contains("last-modified"));
}

}  // namespace
