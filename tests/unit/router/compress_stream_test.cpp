#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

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

constexpr std::uint64_t MiB = 1024 * 1024;

// The byte at position `i` of a generated body: text-like, compressible but not trivially.
char text_byte(std::uint64_t i) {
    static const std::string words = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod\n";
    std::uint64_t line = i / 97;
    return static_cast<char>(words[(i + line * 7 + (line * line) % 13) % words.size()]);
}

char zero_byte(std::uint64_t) { return '\0'; }

// Produces `total` bytes on demand in chunks of irregular size, never holding more than one.
class LazyStream : public core::BodyStream {
public:
    LazyStream(std::uint64_t total, char (*gen)(std::uint64_t)) : total_(total), gen_(gen) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (produced_ == total_) co_return std::optional<core::BodyChunk>{};
        static constexpr std::size_t SIZES[] = {1000, 70000, 16384, 200000, 3, 65536};
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(SIZES[calls_++ % 6], total_ - produced_));
        std::string chunk(n, '\0');
        for (std::size_t k = 0; k < n; ++k) chunk[k] = gen_(produced_ + k);
        produced_ += n;
        co_return std::optional<core::BodyChunk>{core::BodyChunk{std::move(chunk)}};
    }
    std::uint64_t produced() const { return produced_; }

private:
    std::uint64_t total_;
    char (*gen_)(std::uint64_t);
    std::uint64_t produced_ = 0;
    std::size_t calls_ = 0;
};

struct RoundTrip {
    std::uint64_t inflated = 0;
    std::uint64_t compressed = 0;
    std::uint64_t largest_chunk = 0;
    std::uint64_t largest_lag = 0;   // generated but not yet out of the encoder
    std::uint64_t largest_step = 0;  // generated between two output chunks
    bool matched = true;
    bool ended = false;
};

// Compresses a lazily generated body, inflating and checking each chunk as it arrives.
RoundTrip round_trip(std::uint64_t total, char (*gen)(std::uint64_t)) {
    auto source = std::make_shared<LazyStream>(total, gen);
    Response in;
    in.headers = HeaderMap{{"content-type", "text/plain"}};
    in.body = Body(Body::Stream(source));
    auto r = run_coro(compress_response(std::move(in), 6));
    EXPECT_TRUE(r.ok());
    RoundTrip rt;
    if (!r.ok()) return rt;
    EXPECT_EQ(r->headers.get_all("content-encoding"), std::vector<std::string_view>{"gzip"});
    const auto* stream = r->body.stream();
    EXPECT_TRUE(stream && *stream);
    if (!stream || !*stream) return rt;

    Inflater inflater;
    std::uint64_t produced_before = 0;
    asio::io_context ctx;
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto c = co_await (*stream)->next();
                EXPECT_TRUE(c.ok());
                if (!c.ok() || !c.value()) co_return;
                const std::string* bytes = c.value()->bytes();
                EXPECT_NE(bytes, nullptr);
                EXPECT_FALSE(bytes->empty());
                rt.compressed += bytes->size();
                rt.largest_chunk = std::max<std::uint64_t>(rt.largest_chunk, bytes->size());
                std::string out;
                EXPECT_TRUE(inflater.feed(*bytes, out));
                for (std::size_t k = 0; k < out.size() && rt.matched; ++k)
                    if (out[k] != gen(rt.inflated + k)) rt.matched = false;
                rt.inflated += out.size();
                rt.largest_lag = std::max(rt.largest_lag, source->produced() - rt.inflated);
                rt.largest_step = std::max(rt.largest_step, source->produced() - produced_before);
                produced_before = source->produced();
            }
        },
        asio::use_future);
    ctx.run();
    fut.get();
    rt.ended = inflater.ended();
    return rt;
}

}  // namespace

TEST(CompressStream, LargeTextBodyRoundTripsWithBoundedMemory) {
    const std::uint64_t total = 20 * MiB;
    RoundTrip rt = round_trip(total, text_byte);
    EXPECT_TRUE(rt.matched);
    EXPECT_TRUE(rt.ended);
    EXPECT_EQ(rt.inflated, total);
    EXPECT_LT(rt.compressed, total / 3);
    // The body is never read ahead of the encoder, and neither an output chunk nor the input
    // one step takes grows with the body.
    EXPECT_LE(rt.largest_lag, 2 * MiB);
    EXPECT_LE(rt.largest_chunk, 128 * 1024u);
    EXPECT_LE(rt.largest_step, 3 * MiB / 2);
}

TEST(CompressStream, HighlyCompressibleBodyKeepsFlowing) {
    // Zeros deflate to almost nothing, and zlib would take megabytes before releasing a byte:
    // a step still ends after about a mebibyte of input.
    const std::uint64_t total = 20 * MiB;
    RoundTrip rt = round_trip(total, zero_byte);
    EXPECT_TRUE(rt.matched);
    EXPECT_TRUE(rt.ended);
    EXPECT_EQ(rt.inflated, total);
    EXPECT_LE(rt.largest_lag, 2 * MiB);
    EXPECT_LE(rt.largest_step, 3 * MiB / 2);
}

TEST(CompressStream, OneShotAndStreamedEncodingsAgree) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = text_byte(i);
    auto once = gzip_bytes(data, 6);
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(gunzip(once.value()), data);
    auto empty = gzip_bytes("", 6);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(gunzip(empty.value()), "");
}

// A source that sends one event, then would wait for the next (a backend streaming events).
class EventSource : public core::BodyStream {
public:
    explicit EventSource(std::vector<std::string> events) : events_(std::move(events)) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        ++pulls;
        if (pulls > events_.size()) co_return std::optional<core::BodyChunk>{};
        co_return std::optional<core::BodyChunk>{core::BodyChunk{events_[pulls - 1]}};
    }
    std::size_t pulls = 0;

private:
    std::vector<std::string> events_;
};

TEST(CompressStream, EachStreamedChunkReachesTheClientWhenItIsSent) {
    // Events of a streamed answer compress well and are small: without a flush per chunk the
    // encoder would hold them until a mebibyte of input or the end.
    std::vector<std::string> events;
    for (int i = 0; i < 3; ++i) events.push_back("data: {\"tick\": " + std::to_string(i) + "}\n\n" + std::string(300, ' '));
    auto source = std::make_shared<EventSource>(events);
    auto encoder = GzipEncoder::create(6);
    ASSERT_TRUE(encoder.ok());
    GzipBodyStream gz(std::move(encoder.value()), {}, source);
    Inflater inflater;
    std::string seen;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        auto chunk = run_coro(gz.next());
        ASSERT_TRUE(chunk.ok());
        ASSERT_TRUE(chunk.value().has_value());
        // One pull of the source per output chunk: nothing waited for the next event.
        EXPECT_EQ(source->pulls, i + 1);
        ASSERT_TRUE(inflater.feed(*chunk.value()->bytes(), seen));
        std::string expected;
        for (std::size_t k = 0; k <= i; ++k) expected += events[k];
        EXPECT_EQ(seen, expected);
    }
}
