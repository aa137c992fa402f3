/*
 * Checks the FastCGI wire format and the collector that gathers a server's reply. The record tests
 * build bytes with the encoders, then read sizes, headers and contents back, mostly through
 * parse_record_header, so encoder and parser are held to the same layout. The collector tests feed
 * take() one record's type and content at a time, without any framing. Its state carries over from
 * call to call, so the order of the takes is part of each case.
 */
#include <gtest/gtest.h>

#include "php_fpm/records.hpp"

namespace kirvo::php_fpm {
namespace {

// A content length and the padding that must follow it. With the 8-byte header the sum has to be a
// multiple of 8: content 9 needs 7, since 8 + 9 + 7 = 24.
struct PadCase {
    std::size_t content;
    std::uint8_t padding;
};

TEST(FastcgiRecords, PaddingKeepsRecordsOnEightByteBoundaries) {
    // 65535 is the largest content length the 16-bit header field can hold. It still gets a
    // padding byte: 8 + 65535 + 1 = 65544, which is 8 * 8193.
    for (PadCase c : {PadCase{0, 0}, {1, 7}, {7, 1}, {8, 0}, {9, 7}, {65535, 1}}) {
        std::string out;
        ASSERT_TRUE(append_record(out, FCGI_STDIN, 1, std::string(c.content, 'x')).ok());
        EXPECT_EQ(out.size(), FCGI_HEADER_LEN + c.content + c.padding) << c.content;
        EXPECT_EQ(out.size() % 8, 0u);
        const RecordHeader h = parse_record_header(reinterpret_cast<const unsigned char*>(out.data()));
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.type, FCGI_STDIN);
        EXPECT_EQ(h.request_id, 1);
        EXPECT_EQ(h.content_length, c.content);
        EXPECT_EQ(h.padding_length, c.padding);
    }
}

TEST(FastcgiRecords, OversizedContentIsRefusedBeforeWriting) {
    std::string out;
    auto st = append_record(out, FCGI_STDIN, 1, std::string(65536, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), core::KirvoError::php("fastcgi record payload exceeds protocol limit"));
    // A refused record leaves no partial header behind, so the caller's buffer still ends on a
    // record boundary.
    EXPECT_TRUE(out.empty());
}

TEST(FastcgiRecords, BeginRequestCarriesRoleAndKeepFlag) {
    const std::string keep = begin_request_record(true);
    ASSERT_EQ(keep.size(), 16u);
    EXPECT_EQ(keep[1], FCGI_BEGIN_REQUEST);
    // The body starts at byte 8, after the header. Bytes 8 and 9 are the role, high byte first,
    // and byte 10 holds the flags, where only the keep bit differs between the two calls.
    EXPECT_EQ(keep[8], 0);
    EXPECT_EQ(keep[9], 1);
    EXPECT_EQ(keep[10], 1);
    EXPECT_EQ(begin_request_record(false)[10], 0);
}

TEST(FastcgiRecords, LengthPrefixIsOneOrFourBytes) {
    std::string a;
    write_len(a, 127);
    EXPECT_EQ(a, std::string("\x7f", 1));
    std::string b;
    // 127 is the last length that fits one byte. From 128 on the length takes four bytes, high
    // byte first, with the top bit of the first one set to mark the long form: 0x01020304 becomes
    // 81 02 03 04.
    write_len(b, 128);
    EXPECT_EQ(b, std::string("\x80\x00\x00\x80", 4));
    std::string c;
    write_len(c, 0x01020304);
    EXPECT_EQ(c, std::string("\x81\x02\x03\x04", 4));
    // Both lengths come before both strings: 1, 2, then "A" and "bc" with nothing between them.
    EXPECT_EQ(encode_pair("A", "bc"), std::string("\x01\x02" "Abc", 5));
}

TEST(FastcgiRecords, StreamIsCutIntoFullRecords) {
    const std::string one = stream_records(FCGI_STDIN, std::string(65535, 'a'));
    EXPECT_EQ(one.size(), 8u + 65535 + 1);
    const std::string two = stream_records(FCGI_STDIN, std::string(65536, 'a'));
    // One byte over the limit opens a second record, with its own header and 7 bytes of padding,
    // 16 bytes in all.
    EXPECT_EQ(two.size(), (8u + 65535 + 1) + (8 + 1 + 7));
    // Empty input gives no record at all, not even an end marker. This differs from
    // params_records, which closes its stream itself.
    EXPECT_TRUE(stream_records(FCGI_STDIN, "").empty());
}

// Walks the records of `wire`: (type, content) of each.
std::vector<std::pair<int, std::string>> records_of(const std::string& wire) {
    std::vector<std::pair<int, std::string>> out;
    std::size_t pos = 0;
    while (pos + 8 <= wire.size()) {
        const RecordHeader h = parse_record_header(reinterpret_cast<const unsigned char*>(wire.data() + pos));
        out.emplace_back(h.type, wire.substr(pos + 8, h.content_length));
        pos += 8 + h.content_length + h.padding_length;
    }
    // Catches both leftovers and overruns. Fewer than 8 trailing bytes stop the loop short of the
    // end, and a content length that claims too much carries pos past it, even though substr
    // quietly clips the content.
    EXPECT_EQ(pos, wire.size());
    return out;
}

TEST(FastcgiRecords, ParamsRecordsHoldWholePairs) {
    // Two pairs of 40000 bytes each cannot share one record: each gets its own.
    std::vector<std::pair<std::string, std::string>> params{{"A", std::string(40000, 'a')},
                                                            {"B", std::string(40000, 'b')},
                                                            {"C", "c"}};
    auto wire = params_records(params);
    ASSERT_TRUE(wire.ok());
    auto recs = records_of(*wire);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].second, encode_pair("A", std::string(40000, 'a')));
    // B takes 1 + 4 length bytes, 1 name byte and 40000 value bytes, 40006 in all. C adds only 4,
    // so it shares B's record, while A and B together would need 80012.
    EXPECT_EQ(recs[1].second, encode_pair("B", std::string(40000, 'b')) + encode_pair("C", "c"));
    EXPECT_EQ(recs[2], (std::pair<int, std::string>{FCGI_PARAMS, ""}));
    for (const auto& r : recs) EXPECT_LE(r.second.size() + padding_for(r.second.size()), 65535u);
}

TEST(FastcgiRecords, ParamsWriterGrowsFromNoRoomAcrossRecords) {
    // A writer told to expect nothing grows as pairs come, long lengths included, and closes a
    // record where the next pair would not fit: the records read back to every pair in order.
    ParamsWriter w;
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        const std::string name = "N" + std::to_string(i);
        // Every third value is 700 bytes long, which needs the four-byte length. Those 100 values
        // alone make 70000 bytes, more than one record can carry, so at least two filled records
        // and the end marker must come out.
        const std::string value(static_cast<std::size_t>(i % 3 == 0 ? 700 : 5), static_cast<char>('a' + i % 26));
        ASSERT_TRUE(w.add(name, value));
        expected += encode_pair(name, value);
    }
    auto recs = records_of(std::move(w).finish());
    ASSERT_GE(recs.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
        EXPECT_EQ(recs[i].first, FCGI_PARAMS);
        // An empty PARAMS record ends the stream, so one in the middle would cut off the pairs
        // behind it.
        EXPECT_FALSE(recs[i].second.empty());
        joined += recs[i].second;
    }
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(recs.back(), (std::pair<int, std::string>{FCGI_PARAMS, ""}));
}

TEST(FastcgiRecords, ParamsPairThatCannotFitIsRefused) {
    // Name and value lengths (1 + 4 bytes) plus the bytes: exactly the largest record fits.
    const std::size_t fits = FCGI_MAX_PARAMS_CONTENT - 5 - 1;
    EXPECT_TRUE(params_records({{"A", std::string(fits, 'v')}}).ok());
    // A pair is never split over two records, so one byte more has nowhere to go and the whole
    // call fails. The last 1 taken off above is the name "A".
    auto over = params_records({{"A", std::string(fits + 1, 'v')}});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), core::KirvoError::config("request header fields too large"));
}

TEST(FastcgiRecords, EmptyParamsGiveOnlyTheEndMarker) {
    auto wire = params_records({});
    ASSERT_TRUE(wire.ok());
    // Just a header, with neither content nor padding.
    EXPECT_EQ(wire->size(), 8u);
}

TEST(FastcgiResponseCollector, OutputLimitIsInclusive) {
    ResponseCollector at(10);
    EXPECT_TRUE(at.take(FCGI_STDOUT, "12345").ok());
    EXPECT_TRUE(at.take(FCGI_STDOUT, "").ok());
    EXPECT_TRUE(at.take(FCGI_STDOUT, "67890").ok());
    EXPECT_EQ(at.stdout_bytes(), "1234567890");
    ResponseCollector over(10);
    EXPECT_TRUE(over.take(FCGI_STDOUT, "12345").ok());
    // 5 + 6 = 11 passes the limit of 10. The check is on the running sum, as neither piece is too
    // long by itself.
    auto st = over.take(FCGI_STDOUT, "678901");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), core::KirvoError::php("fastcgi response exceeded buffer limit"));
}

TEST(FastcgiResponseCollector, EndRequestCompletesAndOtherTypesAreIgnored) {
    ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
    EXPECT_TRUE(c.take(9, "unknown").ok());
    EXPECT_FALSE(c.complete());
    EXPECT_TRUE(c.take(FCGI_END_REQUEST, std::string(8, '\0')).ok());
    EXPECT_TRUE(c.complete());
    EXPECT_TRUE(c.stdout_bytes().empty());
}

TEST(FastcgiResponseCollector, StderrIsCappedAndMarked) {
    ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
    EXPECT_TRUE(c.take(FCGI_STDERR, "warn").ok());
    EXPECT_EQ(c.stderr_bytes(), "warn");
    // Unlike STDOUT, too much error output is no failure: take() still succeeds. The earliest
    // bytes are the ones kept, so "warn" stays, the last four of the e's are dropped, and the mark
    // comes on top of the limit.
    EXPECT_TRUE(c.take(FCGI_STDERR, std::string(STDERR_KEEP_LIMIT, 'e')).ok());
    const std::string kept = c.stderr_bytes();
    EXPECT_EQ(kept.size(), STDERR_KEEP_LIMIT + STDERR_TRUNCATED_MARK.size());
    EXPECT_TRUE(kept.starts_with("warn"));
    EXPECT_TRUE(kept.ends_with(" [stderr truncated]"));
}

// A collector that splits STDOUT at the end of its header block, the body kept aside.
struct Split {
    std::string body;
    ResponseCollector c;
    explicit Split(std::uint64_t limit = DEFAULT_OUTPUT_LIMIT)
        : c(limit, [this](std::string_view b) {
              body.append(b);
              return core::Status{};
          }) {}
};

TEST(FastcgiResponseCollector, SplitsTheHeaderBlockFromTheBody) {
    // The separator arrives cut over three records.
    Split s;
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "Status: 404\r\nX-A: 1\r").ok());
    EXPECT_FALSE(s.c.head_done());
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "\n\r").ok());
    EXPECT_FALSE(s.c.head_done());
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "\nbody\r\n\r\nmore").ok());
    EXPECT_TRUE(s.c.head_done());
    EXPECT_TRUE(s.c.has_header_block());
    // The head excludes the blank line that ends it. Only the first separator counts, and the
    // later one stays in the body as plain bytes.
    EXPECT_EQ(s.c.stdout_bytes(), "Status: 404\r\nX-A: 1");
    EXPECT_EQ(s.body, "body\r\n\r\nmore");
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "!").ok());
    EXPECT_EQ(s.body, "body\r\n\r\nmore!");
    // The total counts head, separator and body: 19 + 4 + 13.
    EXPECT_EQ(s.c.stdout_total(), 36u);
    EXPECT_TRUE(s.c.take(FCGI_END_REQUEST, std::string(8, '\0')).ok());
    EXPECT_EQ(s.c.stdout_bytes(), "Status: 404\r\nX-A: 1");
}

TEST(FastcgiResponseCollector, OutputWithoutAHeaderBlockIsAllBody) {
    Split s;
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "Content-Type: text/plain\n\nhello").ok());
    EXPECT_FALSE(s.c.head_done());
    // Two bare newlines are no separator, so the bytes are held back. Only the end of the request
    // settles that no header block will come, and then they all go to the sink.
    EXPECT_TRUE(s.body.empty());
    EXPECT_TRUE(s.c.take(FCGI_END_REQUEST, std::string(8, '\0')).ok());
    EXPECT_TRUE(s.c.head_done());
    EXPECT_FALSE(s.c.has_header_block());
    EXPECT_EQ(s.body, "Content-Type: text/plain\n\nhello");
    EXPECT_TRUE(s.c.stdout_bytes().empty());

    // Past the longest header block looked for, the output is body from its first byte.
    Split big;
    const std::string chunk(60000, 'x');
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(big.c.take(FCGI_STDOUT, chunk).ok());
    EXPECT_TRUE(big.c.head_done());
    EXPECT_FALSE(big.c.has_header_block());
    EXPECT_EQ(big.body.size(), 180000u);
    EXPECT_TRUE(big.c.stdout_bytes().empty());
    // Once the output has been judged to be all body, a separator no longer means anything: its 4
    // bytes and "tail" are passed on as they are.
    EXPECT_TRUE(big.c.take(FCGI_STDOUT, "\r\n\r\ntail").ok());
    EXPECT_EQ(big.body.size(), 180008u);
}

TEST(FastcgiResponseCollector, TheLimitCountsAllOfStdoutAndTheSinkMayFail) {
    Split s(18);
    // "A: b" and the separator take 8 of the 18 bytes and the digits the other 10, so the limit is
    // met exactly and the next byte fails.
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "A: b\r\n\r\n0123").ok());
    EXPECT_TRUE(s.c.take(FCGI_STDOUT, "456789").ok());
    auto over = s.c.take(FCGI_STDOUT, "x");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), core::KirvoError::php("fastcgi response exceeded buffer limit"));

    ResponseCollector failing(DEFAULT_OUTPUT_LIMIT,
                              [](std::string_view) { return core::Status(core::KirvoError::io_errno(ENOSPC)); });
    EXPECT_TRUE(failing.take(FCGI_STDOUT, "A: b\r\n").ok());
    // The sink is not called until the separator is whole, so the first take succeeds. The second
    // has body bytes to hand over, and the sink's error comes back as its result.
    EXPECT_FALSE(failing.take(FCGI_STDOUT, "\r\nbody").ok());
}

TEST(FastcgiResponseCollector, TakingTheErrorOutputStartsItAfresh) {
    ResponseCollector c(DEFAULT_OUTPUT_LIMIT);
    EXPECT_TRUE(c.take(FCGI_STDERR, "first").ok());
    EXPECT_EQ(c.take_stderr(), "first");
    // The count goes back to zero with the text, so what was already taken does not use up the
    // room for later error output.
    EXPECT_EQ(c.stderr_total(), 0u);
    EXPECT_TRUE(c.take(FCGI_STDERR, "second").ok());
    EXPECT_EQ(c.stderr_bytes(), "second");
}

}  // namespace
}  // namespace kirvo::php_fpm
