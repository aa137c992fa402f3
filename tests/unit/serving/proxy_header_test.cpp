// Reading a PROXY header from a real connection: headers split across segments, the forms that
// carry no address, the refusals and both time limits, and the client's data behind the header.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "serving/proxy_header.hpp"
#include "test_support.hpp"

using namespace kirvo;
using namespace kirvo::serving;
using namespace kirvo::serving::test;
using asio::ip::tcp;

namespace {

// Each test plays a client over loopback against `parse_proxy_header` and compares two strings:
// what the header gave, and what can still be read behind it. `u16` and `v2` build the binary
// form, `kLine` is the text form. `read_from` runs the reader as a coroutine and the client on a
// thread of its own; a promise keeps the client's socket open until the reader has its outcome.
// The length 12 is spelled out here because the signature holds a zero byte, where a plain C
// string would end.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// High byte first: 443 is 0x01BB and gives 0x01, 0xBB. Only the low 16 bits survive, so a block
// handed to `v2` must stay below 65536 bytes.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// The fixed part takes 16 bytes: 12 of signature, command, family and two of length. The length
// counts the block alone, so `kV4Block` announces 12 and makes 28 bytes in total.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    return kSig + std::string{static_cast<char>(command), static_cast<char>(family)} + u16(block.size()) + block;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// They are the same endpoints as in `kLine`, so both forms must give the same result.
const std::string kV4Block = std::string("\xC0\x00\x02\x01", 4) + std::string("\xC6\x33\x64\x01", 4) + u16(56324) + u16(443);
const std::string kLine = "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n";

struct Outcome {
    std::string result;  // "ip:port", "none" or the error's display text
    std::string after;   // what the server reads after the header until the client's end
};

// Accepts one connection from a client that sends `pieces` (each its own segment, a pause
// between them) and then closes (`close_at_end`) or stays silent until the reader is done.
Outcome read_from(const std::vector<std::string>& pieces, bool close_at_end, bool enabled = true,
                  std::chrono::milliseconds limit = 5000ms) {
    Runtime rt;
    asio::io_context& ctx = rt.context(0);
    // Port 0 lets the system pick a free port. The acceptor listens before the client thread
    // starts, so the connect succeeds even if the coroutine has not reached its accept yet.
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::promise<void> reader_done;
    std::thread client([&, port] {
        RawClient c(port);
        // Without this a small piece could be held back until the one before it is acknowledged,
        // and the pieces would no longer arrive as separate segments.
        const int one = 1;
        ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            c.send(pieces[i]);
        }
        // Ends the sending direction only: the reader sees end of file while the socket itself
        // stays open until the promise is set.
        if (close_at_end) c.shutdown_write();
        reader_done.get_future().wait();
    });
    // The lambda captures nothing. Its arguments are copied into the coroutine frame, except the
    // acceptor, a reference to the local above that outlives the run.
    Outcome out = rt.run([](tcp::acceptor& a, bool enabled, std::chrono::milliseconds limit) -> asio::awaitable<Outcome> {
        tcp::socket conn(co_await asio::this_coro::executor);
        co_await a.async_accept(conn, asio::use_awaitable);
        auto read = co_await parse_proxy_header(conn, enabled, limit);
        Outcome o;
        // A refusal returns before anything more is read, so `after` stays empty.
        if (!read.ok()) {
            o.result = read.error().display();
            co_return o;
        }
        if (read->source) o.result = read->source->address().to_string() + ":" + std::to_string(read->source->port());
        else o.result = "none";
        // Bytes the parser took beyond the header are no longer in the socket, so they have to
        // come first.
        o.after = read->surplus;
        char buf[4096];
        // Only an error, end of file included, leaves this loop. A case whose header is accepted
        // therefore needs `close_at_end`, or the test would hang here.
        for (;;) {
            auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), core::use_nothrow);
            if (ec) break;
            o.after.append(buf, n);
        }
        co_return o;
    }(acceptor, enabled, limit));
    // Has to precede the join, since the client thread waits on this future.
    reader_done.set_value();
    client.join();
    return out;
}

TEST(ProxyHeaderReader, ReadsHeadersHoweverTheyArrive) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::string result;
    };
    const std::string header = v2(0x21, 0x11, kV4Block);
    // The block is 12 + 300 = 312 bytes, 0x0138, so the reader must use both length bytes. The
    // split at 100 falls inside the padding.
    const std::string long_header = v2(0x21, 0x11, kV4Block + std::string(300, 'T'));
    // For v2 the split after 20 bytes leaves the 16 fixed bytes and four of the block in the first
    // piece; the split after 3 cuts the signature itself.
    const std::vector<Case> cases = {
        {"v1 whole", {kLine + "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v1 split after 3 bytes", {kLine.substr(0, 3), kLine.substr(3) + "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v1 split after 20 bytes", {kLine.substr(0, 20), kLine.substr(20), "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v1 split inside CR LF", {kLine.substr(0, kLine.size() - 1), "\nGET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v2 whole", {header + "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v2 split after 3 bytes", {header.substr(0, 3), header.substr(3) + "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v2 split after 20 bytes", {header.substr(0, 20), header.substr(20), "GET / HTTP/1.1\r\n\r\n"}, "192.0.2.1:56324"},
        {"v2 with 300 bytes of TLVs", {long_header.substr(0, 100), long_header.substr(100) + "GET / HTTP/1.1\r\n\r\n"},
         "192.0.2.1:56324"},
        {"v2 LOCAL", {v2(0x20, 0x00, "") + "GET / HTTP/1.1\r\n\r\n"}, "none"},
        {"v1 UNKNOWN", {"PROXY UNKNOWN\r\nGET / HTTP/1.1\r\n\r\n"}, "none"},
        {"v1 UNKNOWN with addresses", {"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nGET / HTTP/1.1\r\n\r\n"}, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = read_from(c.pieces, true);
        EXPECT_EQ(o.result, c.result);
        // The next byte read is the first the client sent after the header.
        EXPECT_EQ(o.after, "GET / HTTP/1.1\r\n\r\n");
    }
}

TEST(ProxyHeaderReader, RefusalsAndTheirTexts) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        // False where the refusal has to come from size or time: a close would end the read first
        // and could give another error.
        bool close_at_end;
        std::chrono::milliseconds limit;
        std::string error;
    };
    const std::string missing = "config error: missing PROXY header while proxy_protocol is enabled";
    const std::string timeout = "config error: proxy protocol header timeout";
    // The late broken signature agrees for eight bytes and differs in the ninth. The short v2 case
    // sends 13 of 16 bytes and expects its own text instead of the timeout one, unlike a v1 line
    // or a v2 block that stops half way.
    const std::vector<Case> cases = {
        {"plain data", {"GET / HTTP/1.1\r\n\r\n"}, true, 5000ms, missing},
        {"closed at once", {}, true, 5000ms, missing},
        {"closed after five header bytes", {"PROXY"}, true, 5000ms, missing},
        {"v2 signature broken late", {kSig.substr(0, 6), "\x0A\x51X"}, true, 5000ms, missing},
        {"v1 without CR LF in 256 bytes", {"PROXY TCP4 ", std::string(300, '1')}, false, 5000ms,
         "config error: incomplete PROXY v1 header"},
        {"v1 ended before CR LF", {"PROXY TCP4 192.0.2.1"}, true, 5000ms, "io error: unexpected end of file"},
        {"v1 invalid", {"PROXY TCP4 nowhere 198.51.100.1 1 2\r\n"}, true, 5000ms, "config error: invalid PROXY v1 header"},
        {"v2 version", {v2(0x31, 0x11, kV4Block)}, true, 5000ms, "config error: invalid PROXY v2 version"},
        {"v2 command", {v2(0x2F, 0x11, kV4Block)}, true, 5000ms, "config error: invalid PROXY v2 command"},
        {"v2 UDP", {v2(0x21, 0x12, kV4Block)}, true, 5000ms, missing},
        // The limits: nothing at all, a header that stops half way, v2 short of its fixed part.
        {"nothing within the first limit", {}, false, 300ms, timeout},
        {"three bytes within the first limit", {"PRO"}, false, 300ms, timeout},
        {"v1 not finished within the second limit", {"PROXY TCP4 192.0.2.1"}, false, 300ms, timeout},
        {"v2 short of 16 bytes", {kSig + "\x21"}, false, 300ms, "config error: incomplete PROXY v2 header"},
        {"v2 block not finished within the second limit", {v2(0x21, 0x11, kV4Block).substr(0, 20)}, false, 300ms,
         timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = read_from(c.pieces, c.close_at_end, true, c.limit);
        EXPECT_EQ(o.result, c.error);
    }
}

// Even a well-formed header is ordinary data when the feature is off: all of it must still reach
// whoever reads the connection next.
TEST(ProxyHeaderReader, DisabledReadsNothing) {
    const Outcome o = read_from({kLine + "rest"}, true, false);
    EXPECT_EQ(o.result, "none");
    EXPECT_EQ(o.after, kLine + "rest");
}

}  // namespace
