/*
 * Runs whole responses through compress_response and inflates the result to compare it with the
 * input. A response either passes through uncoded or gets a gzip body with headers to match; the
 * tests cover which of the two happens for bytes, file and stream bodies. The helpers carry a
 * response from construction to its final bytes, and a coroutine started through run_coro finishes
 * on an io_context of its own. Failures can show at two points, in the result of compress or later
 * while the body is drained, and the last tests tell these apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compress_test_util.hpp"
#include "router/compress.hpp"
#include "router/gzip_stream.hpp"

using namespace kirvo;
using namespace kirvo::router;
using namespace kirvo::router::testing;
using core::Body;
using core::HeaderMap;
using core::Response;

namespace {

using Values = std::vector<std::string_view>;

// Repeats a 45-byte sentence and cuts it to size: for n = 100 three copies make 135 bytes, trimmed
// to 100. A shorter text is therefore always a prefix of a longer one, which the chunk slicing in
// SizeThreshold relies on.
std::string text_of(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. ";
    s.resize(n);
    return s;
}

Response make(std::uint16_t status, HeaderMap headers, Body body) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

// Returns once the head is decided; a streamed body may still be unread then and is pulled later,
// under a different io_context, by body_of or drain.
core::Result<Response> compress(Response r, std::uint32_t level = 6) {
    return run_coro(compress_response(std::move(r), level));
}

// A failed drain marks the test as failed and yields an empty string, so the caller's comparison
// still runs. Draining uses up a stream, so call this once per response.
std::string body_of(Response& r) {
    auto bytes = run_coro(drain(r.body));
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? bytes.value() : std::string();
}

// A temporary file holding `content`, opened for reading.
struct TempFile {
    std::string path;
    std::shared_ptr<const core::FileHandle> handle;
    explicit TempFile(std::string_view content) {
        path = (std::filesystem::temp_directory_path() / "kirvo-gzip-XXXXXX").string();
        // mkstemp replaces the XXXXXX inside path itself, so path names the real file afterwards
        // and the destructor can unlink it.
        int fd = ::mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // The descriptor passes to the shared handle; the destructor below does not close it.
        handle = std::make_shared<core::FileHandle>(fd);
    }
    // Removes only the name. The open descriptor keeps the content readable for ranges that still
    // share the handle.
    ~TempFile() { ::unlink(path.c_str()); }
    // The range is not checked against the file size, which TruncatedFileFails uses to ask for
    // more bytes than exist.
    core::FileRange range(std::uint64_t off, std::uint64_t len) const { return core::FileRange{handle, off, len}; }
};

}  // namespace

TEST(CompressResponse, CompressesTextBody) {
    // 300 bytes lie above the 256-byte minimum, yet are few enough to be encoded in one go.
    const std::string body = text_of(300);
    auto r = compress(make(200,
                           HeaderMap{{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "300"},
                                     {"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""},
                                     {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}, {"X-Other", "kept"}},
                           Body(body)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    // The coded bytes are another representation: a tag of their own, no ranges of them.
    const std::vector<HeaderMap::Entry> expect = {
        {"content-type", "text/html; charset=utf-8"},
        {"etag", "W/\"v1-gzip\""},
        {"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"x-other", "kept"},
        {"content-encoding", "gzip"},
        {"vary", "Accept-Encoding"},
    };
    // Order is compared too: the kept headers stay in their places, with the tag rewritten, and
    // the two new ones follow at the end. Content-Length and Accept-Ranges must be gone, since
    // they describe the uncoded bytes.
    EXPECT_EQ(r->headers.entries(), expect);
    ASSERT_NE(r->body.bytes(), nullptr);  // a small body is encoded at once and keeps a known length
    EXPECT_EQ(gunzip(*r->body.bytes()), body);
}

TEST(CompressResponse, PassesUnchanged) {
    struct Case {
        std::string name;
        std::uint16_t status;
        HeaderMap headers;
        std::size_t body_len;  // 0: no body at all
    };
    // The rows with 1000 bytes are well above the minimum, so something other than size must hold
    // compression back there. The last row fails on size alone, one byte short.
    const std::vector<Case> cases = {
        {"204 without body", 204, {{"content-type", "text/plain"}}, 0},
        {"304 without body", 304, {{"content-type", "text/html"}}, 0},
        {"other encoding", 200, {{"content-type", "text/html"}, {"content-encoding", "br"}}, 1000},
        {"partial", 206, {{"content-type", "text/html"}, {"content-range", "bytes 0-999/5000"}}, 1000},
        {"binary type", 200, {{"content-type", "application/octet-stream"}}, 1000},
        {"image", 200, {{"content-type", "image/png"}}, 1000},
        {"no type", 200, {}, 1000},
        {"unreadable type", 200, {{"content-type", "text/html\x01"}}, 1000},
        {"declared 255", 200, {{"content-type", "text/html"}, {"content-length", "255"}}, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Body body = c.body_len ? Body(text_of(c.body_len)) : Body();
        auto r = compress(make(c.status, c.headers, std::move(body)));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, c.status);
        // Compares the complete map, so an added Vary or a rewritten tag would fail as well.
        EXPECT_EQ(r->headers, c.headers);
        if (c.body_len) {
            EXPECT_EQ(body_of(*r), text_of(c.body_len));
        }
        else EXPECT_TRUE(r->body.is_empty());
    }
}

TEST(CompressResponse, DeclaredSmallLengthIsNotRead) {
    // The test keeps its own pointer to the stream, so the pull count can still be read after the
    // response has been moved away.
    auto stream = std::make_shared<ScriptedStream>(std::deque<core::BodyChunk>{bytes_chunk(text_of(100))});
    auto r = compress(make(200, HeaderMap{{"content-type", "text/html"}, {"content-length", "100"}},
                           Body(Body::Stream(stream))));
    ASSERT_TRUE(r.ok());
    // The declared 100 settles the matter by itself, so the source is not touched.
    EXPECT_EQ(stream->pulls, 0);
    EXPECT_FALSE(r->headers.contains("content-encoding"));
}

TEST(CompressResponse, DeclaredLengthThatDoesNotParseIsIgnored) {
    // Reading "1e2" or " 100" as 100 would put the response below the minimum and leave it
    // uncoded. With the header ignored, the actual 400 bytes decide.
    for (const char* cl : {"abc", "-1", "1e2", " 100"}) {
        SCOPED_TRACE(cl);
        auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}, {"content-length", cl}},
                               Body(text_of(400))));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->headers.get_all("content-encoding"), Values{"gzip"});
        EXPECT_FALSE(r->headers.contains("content-length"));
    }
}

TEST(CompressResponse, SizeThreshold) {
    struct Case {
        std::string name;
        std::vector<std::size_t> chunks;  // stream chunk sizes; empty vector with bytes_len for a bytes body
        bool compressed;
    };
    // The totals count, not the single chunks: 100 + 0 + 60 + 40 = 200 stays uncoded, 200 + 56 =
    // 256 is coded. The empty chunk in the first row must not be taken for the end of the stream.
    const std::vector<Case> cases = {
        {"stream of 200 in pieces", {100, 0, 60, 40}, false},
        {"stream of 255", {255}, false},
        {"stream of exactly 256", {200, 56}, true},
        {"stream of 257", {257}, true},
        {"stream of 1", {1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<core::BodyChunk> chunks;
        std::string all;
        for (std::size_t n : c.chunks) {
            // Cuts the next n bytes out of the running text. For {200, 56} the second piece is
            // bytes 200 to 255 of text_of(256), so the pieces join up to one continuous text.
            std::string piece = text_of(all.size() + n).substr(all.size());
            all += piece;
            chunks.push_back(bytes_chunk(piece));
        }
        auto r = compress(make(200, HeaderMap{{"content-type", "application/json"}},
                               Body(Body::Stream(std::make_shared<ScriptedStream>(chunks)))));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->headers.contains("content-encoding"), c.compressed);
        std::string out = body_of(*r);
        EXPECT_EQ(c.compressed ? gunzip(out) : out, all);
        if (!c.compressed) {
            EXPECT_NE(r->body.bytes(), nullptr);  // read whole, sent as bytes
        }
    }
    // A body already held as bytes obeys the same limit as a stream.
    for (std::size_t n : {255u, 256u}) {
        SCOPED_TRACE(n);
        auto r = compress(make(200, HeaderMap{{"content-type", "text/css"}}, Body(text_of(n))));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->headers.contains("content-encoding"), n >= 256);
    }
}

TEST(CompressResponse, Vary) {
    struct Case {
        std::vector<std::string> vary;
        Values after;
    };
    // Accept-Encoding is appended only if no Vary value lists it yet. List elements are compared
    // whole, ignoring case and outer blanks, so Accept-Encodings does not count, while "*" already
    // covers it.
    const std::vector<Case> cases = {
        {{}, {"Accept-Encoding"}},
        {{"Origin"}, {"Origin", "Accept-Encoding"}},
        {{"accept-encoding"}, {"accept-encoding"}},
        {{"Origin, ACCEPT-ENCODING"}, {"Origin, ACCEPT-ENCODING"}},
        {{"Origin", " Accept-Encoding "}, {"Origin", " Accept-Encoding "}},
        {{"*"}, {"*"}},
        {{"Accept-Encodings"}, {"Accept-Encodings", "Accept-Encoding"}},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the first row needs a label of its own.
        SCOPED_TRACE(c.vary.empty() ? "none" : c.vary.front());
        HeaderMap h{{"content-type", "text/plain"}};
        for (const auto& v : c.vary) h.append("Vary", v);
        auto r = compress(make(200, h, Body(text_of(1000))));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->headers.get_all("vary"), c.after);
    }
}

TEST(CompressResponse, CodedAnswerTakesItsOwnEntityTag) {
    struct Case {
        std::string etag;
        std::optional<std::string> after;
    };
    // Strong and weak tags both come out weak, with -gzip placed inside the quotes. A quote within
    // the tag or a lower-case w/ makes the value malformed, and then the header is dropped.
    const std::vector<Case> cases = {
        {"\"abc\"", "W/\"abc-gzip\""},
        {"W/\"abc\"", "W/\"abc-gzip\""},
        {" \"6553f100-3e8\" ", "W/\"6553f100-3e8-gzip\""},
        {"\"\"", "W/\"-gzip\""},
        {"abc", std::nullopt},  // no entity tag: dropped rather than left on other bytes
        {"\"a\"b\"", std::nullopt},
        {"w/\"abc\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.etag);
        // Checks the function directly first; the loop below then checks that compress_response
        // applies it on both encoding paths.
        EXPECT_EQ(gzip_variant_etag(c.etag), c.after);
        // Streamed as well as encoded at once.
        for (std::size_t size : {std::size_t{1000}, 3 * GZIP_SLICE}) {
            HeaderMap h{{"content-type", "text/plain"}, {"etag", c.etag}};
            auto r = compress(make(200, std::move(h), Body(text_of(size))));
            ASSERT_TRUE(r.ok());
            const std::string* etag = r->headers.get("etag");
            // get returns null for a missing header, which maps to nullopt here and so matches the
            // rows where the tag is dropped.
            EXPECT_EQ(etag ? std::optional<std::string>(*etag) : std::nullopt, c.after);
        }
    }
}

TEST(CompressResponse, VaryWhereGzipWouldEncode) {
    struct Case {
        std::string name;
        HeaderMap headers;
        bool vary;
    };
    // Vary is expected just where the headers alone would let gzip apply; an absent length counts
    // as large enough.
    const std::vector<Case> cases = {
        {"text", {{"content-type", "text/plain"}, {"content-length", "1000"}}, true},
        {"unknown length", {{"content-type", "application/json"}}, true},
        {"small", {{"content-type", "text/plain"}, {"content-length", "255"}}, false},
        {"image", {{"content-type", "image/png"}, {"content-length", "1000"}}, false},
        {"no type", {{"content-length", "1000"}}, false},
        {"coded already", {{"content-type", "text/plain"}, {"content-encoding", "br"}}, false},
        {"partial", {{"content-type", "text/plain"}, {"content-range", "bytes 0-9/1000"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderMap h = c.headers;
        vary_where_gzip_would_encode(h);
        EXPECT_EQ(h.contains("vary"), c.vary);
        // The second call must find the value already there and add no duplicate.
        vary_where_gzip_would_encode(h);
        EXPECT_EQ(h.get_all("vary").size(), c.vary ? 1u : 0u);
    }
}

TEST(CompressResponse, Levels) {
    const std::string body = text_of(5000);
    // Levels beyond zlib's 0 to 9 must still give a valid stream. 4000000000 also exceeds a 32-bit
    // int: a plain cast to zlib's int level would turn it into -294967296.
    for (std::uint32_t level : {0u, 1u, 9u, 10u, 4000000000u}) {
        SCOPED_TRACE(level);
        auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}}, Body(body)), level);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(gunzip(body_of(*r)), body);
    }
}

TEST(CompressResponse, FileBodies) {
    const std::string content = text_of(300000);
    TempFile file(content);
    struct Case {
        std::uint64_t off, len;
        bool compressed;
    };
    // Offsets other than 0 show that the range is honoured and not the whole file read. The
    // 100-byte range stays uncoded although the file itself is large.
    for (const auto& c : std::vector<Case>{{0, 300000, true}, {1000, 200000, true}, {7, 100, false},
                                           {10, 40000, true}}) {
        SCOPED_TRACE(c.len);
        auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}}, Body(file.range(c.off, c.len))));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->headers.contains("content-encoding"), c.compressed);
        std::string out = body_of(*r);
        EXPECT_EQ(c.compressed ? gunzip(out) : out, content.substr(c.off, c.len));
    }
}

TEST(CompressResponse, StreamsMixingBytesAndFileSegments) {
    const std::string content = text_of(500000);
    TempFile file(content);
    std::deque<core::BodyChunk> chunks;
    chunks.push_back(bytes_chunk("head:"));
    chunks.push_back(core::BodyChunk{file.range(0, 100)});
    // Continues where the previous segment ends: 100 + 499900 = 500000, so both together cover the
    // file exactly once.
    chunks.push_back(core::BodyChunk{file.range(100, 499900)});
    chunks.push_back(bytes_chunk(":tail"));
    auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}},
                           Body(Body::Stream(std::make_shared<ScriptedStream>(chunks)))));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(gunzip(body_of(*r)), "head:" + content + ":tail");

    // A short stream that holds a file segment is read into bytes.
    std::deque<core::BodyChunk> small;
    // 1 + 50 = 51 bytes, below the minimum, so the whole stream is read while probing.
    small.push_back(bytes_chunk("a"));
    small.push_back(core::BodyChunk{file.range(0, 50)});
    r = compress(make(200, HeaderMap{{"content-type", "text/plain"}},
                      Body(Body::Stream(std::make_shared<ScriptedStream>(small)))));
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r->body.bytes(), nullptr);
    EXPECT_EQ(*r->body.bytes(), "a" + content.substr(0, 50));
}

TEST(CompressResponse, ErrorWhileProbingEndsWithThatError) {
    const auto err = core::KirvoError::http_engine("h1", "connection reset");
    // The 7 bytes are too few to decide on, so the probe has to pull again and meets the error
    // before there is a head to return.
    auto stream = std::make_shared<ScriptedStream>(std::deque<core::BodyChunk>{bytes_chunk("partial")}, err);
    auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}}, Body(Body::Stream(stream))));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err);
}

TEST(CompressResponse, ErrorAfterTheHeadAbortsTheStream) {
    const auto err = core::KirvoError::io_errno(ECONNRESET);
    std::deque<core::BodyChunk> chunks;
    // 400000 bytes come before the error, far more than the probe needs, so the failure can only
    // surface while the body is drained.
    for (int i = 0; i < 4; ++i) chunks.push_back(bytes_chunk(text_of(100000)));
    auto stream = std::make_shared<ScriptedStream>(chunks, err);
    auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}}, Body(Body::Stream(stream))));
    ASSERT_TRUE(r.ok());  // the head is ready before the failure shows
    auto drained = run_coro(drain(r->body));
    ASSERT_FALSE(drained.ok());
    EXPECT_EQ(drained.error(), err);
    // The stream stays failed: it never looks like a clean end afterwards.
    auto again = run_coro((*r->body.stream())->next());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), err);
}

TEST(CompressResponse, TruncatedFileFails) {
    TempFile file(text_of(1000));
    // The range claims 200000 bytes of a 1000-byte file. The claimed length is enough to choose
    // compression, so the head succeeds and the shortfall appears only when the body is read.
    auto r = compress(make(200, HeaderMap{{"content-type", "text/plain"}}, Body(file.range(0, 200000))));
    ASSERT_TRUE(r.ok());
    auto drained = run_coro(drain(r->body));
    ASSERT_FALSE(drained.ok());
    // Only the kind is compared, which leaves the exact errno open.
    EXPECT_EQ(drained.error().kind(), core::KirvoError::Kind::Io);
}
