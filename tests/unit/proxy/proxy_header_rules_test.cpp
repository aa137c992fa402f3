// Recognising and decoding a PROXY header read from a client: where the bytes so far stand, and
// what a complete header announces.

#include <gtest/gtest.h>

#include "proxy/proxy_protocol.hpp"

namespace kirvo::router {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using State = ProxyHeaderScan::State;

// The length is given because the fifth byte is zero; without it the string would end after four
// bytes.
const std::string kSig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

// High byte first, as the header carries its numbers: 443 is 0x01BB and gives the bytes 1 and
// 0xBB. Values must fit 16 bits, since higher ones are cut off.
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A version 2 header: command byte, family byte, then the block after the length.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    // The length field counts the block alone. The fixed part is 12 + 1 + 1 + 2 = 16 bytes, so a
    // 12-byte block makes a header of 28 bytes.
    return kSig + std::string{static_cast<char>(command), static_cast<char>(family)} + u16(block.size()) + block;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// The explicit lengths keep the zero byte inside the first address.
const std::string kV4Block = std::string("\xC0\x00\x02\x01", 4) + std::string("\xC6\x33\x64\x01", 4) + u16(56324) + u16(443);

TEST(ProxyHeaderScan, DecidesAsSoonAsTheBytesAllow) {
    // In these rows the version stays 0 until six bytes have matched one of the two forms, and
    // size is nonzero only for Complete, where it tells the caller how many bytes to consume.
    struct Case {
        std::string name, seen;
        State state;
        int version;
        std::size_t size;
    };
    // 45 bytes including CR LF. The row that appends "GET" still expects 45, so data behind the
    // header is left to the connection.
    const std::string line = "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n";
    // 28 bytes. The cut at 15 is one short of the fixed part, and the cut at 20 has the length but
    // only 4 of the 12 block bytes.
    const std::string header = v2(0x21, 0x11, kV4Block);
    // The 256-byte limit includes CR LF: 6 + 248 + 2 = 256 is complete, while 6 + 249 + 2 = 257 is
    // too long. With 256 bytes and no CR LF the scan gives up instead of asking for more.
    const std::vector<Case> cases = {
        {"nothing yet", "", State::NeedMore, 0, 0},
        {"three bytes of v1", "PRO", State::NeedMore, 0, 0},
        {"three bytes of v2", kSig.substr(0, 3), State::NeedMore, 0, 0},
        {"first byte fits neither", "GET / HTTP/1.1\r\n", State::NotAHeader, 0, 0},
        {"v1 broken in its prefix", "PROXZ", State::NotAHeader, 0, 0},
        {"PROXY without its space", "PROXYX TCP4", State::NotAHeader, 0, 0},
        {"v2 broken in its signature", kSig.substr(0, 8) + "X", State::NotAHeader, 0, 0},
        {"v1 decided at six bytes", "PROXY ", State::NeedMore, 1, 0},
        {"v2 decided at six bytes", kSig.substr(0, 6), State::NeedMore, 2, 0},
        {"v1 line", line + "GET", State::Complete, 1, line.size()},
        {"v1 line split before CR LF", line.substr(0, 20), State::NeedMore, 1, 0},
        {"v1 without CR LF in 256 bytes", "PROXY " + std::string(250, 'x'), State::V1TooLong, 1, 0},
        {"v1 CR LF ending at byte 256", "PROXY " + std::string(248, 'x') + "\r\n", State::Complete, 1, 256},
        {"v1 CR LF ending past byte 256", "PROXY " + std::string(249, 'x') + "\r\n", State::V1TooLong, 1, 0},
        {"v2 fixed part incomplete", header.substr(0, 15), State::NeedMore, 2, 0},
        {"v2 block incomplete", header.substr(0, 20), State::NeedMore, 2, 0},
        {"v2 whole with data behind", header + "data", State::Complete, 2, header.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeaderScan scan = scan_proxy_header(c.seen);
        EXPECT_EQ(scan.state, c.state);
        EXPECT_EQ(scan.version, c.version);
        EXPECT_EQ(scan.size, c.size);
    }
}

TEST(ProxyHeaderDecode, SourcesAndErrors) {
    struct Case {
        std::string name, header;
        std::string want;  // "ip:port", "none", or the error's display text
    };
    // 16 + 16 + 2 + 2 = 36 bytes with source ::1 and port 8080. The short-block row cuts it to 35,
    // one byte under what the family needs.
    const std::string v6_block = std::string(15, '\0') + "\x01" + std::string(16, '\0') + u16(8080) + u16(443);
    // Only the source is interpreted in v1, so "x" and "y" pass as destination, but all six fields
    // must be there. In v2 the command is judged before the family and block, which is why LOCAL
    // accepts a two-byte block. The 300 extra bytes make a block of 312, a length that needs both
    // bytes of its field.
    const std::vector<Case> cases = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", "192.0.2.1:56324"},
        {"v1 runs of spaces", "PROXY  TCP4   192.0.2.1 198.51.100.1  56324 443\r\n", "192.0.2.1:56324"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n", "2001:db8::1:1"},
        {"v1 protocol word not examined", "PROXY TCP9 192.0.2.1 x 80 y\r\n", "192.0.2.1:80"},
        {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", "none"},
        {"v1 UNKNOWN with fields", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", "none"},
        {"v1 UNKNOWN with junk", "PROXY UNKNOWN whatever\r\n", "none"},
        {"v1 five fields", "PROXY TCP4 192.0.2.1 198.51.100.1 56324\r\n", "config error: invalid PROXY v1 header"},
        {"v1 bad source", "PROXY TCP4 192.0.2.300 198.51.100.1 1 2\r\n", "config error: invalid PROXY v1 header"},
        {"v1 port too big", "PROXY TCP4 192.0.2.1 198.51.100.1 65536 2\r\n", "config error: invalid PROXY v1 header"},
        {"v1 port with sign", "PROXY TCP4 192.0.2.1 198.51.100.1 +80 2\r\n", "config error: invalid PROXY v1 header"},
        {"v1 not UTF-8", "PROXY TCP4 192.0.2.1 \xFF 1 2\r\n", "config error: invalid PROXY v1 header"},
        {"v2 TCP4", v2(0x21, 0x11, kV4Block), "192.0.2.1:56324"},
        {"v2 TCP6", v2(0x21, 0x21, v6_block), "::1:8080"},
        {"v2 TLVs ignored", v2(0x21, 0x11, kV4Block + std::string(300, 'T')), "192.0.2.1:56324"},
        {"v2 LOCAL", v2(0x20, 0x00, ""), "none"},
        {"v2 LOCAL with any family and block", v2(0x20, 0x11, "ab"), "none"},
        {"v2 version 1", v2(0x11, 0x11, kV4Block), "config error: invalid PROXY v2 version"},
        {"v2 command 2", v2(0x22, 0x11, kV4Block), "config error: invalid PROXY v2 command"},
        {"v2 UDP over IPv4", v2(0x21, 0x12, kV4Block), "config error: missing PROXY header while proxy_protocol is enabled"},
        {"v2 Unix", v2(0x21, 0x31, std::string(216, 'u')), "config error: missing PROXY header while proxy_protocol is enabled"},
        {"v2 block too short", v2(0x21, 0x11, kV4Block.substr(0, 11)),
         "config error: missing PROXY header while proxy_protocol is enabled"},
        {"v2 TCP6 block too short", v2(0x21, 0x21, v6_block.substr(0, 35)),
         "config error: missing PROXY header while proxy_protocol is enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_proxy_header(c.header);
        std::string got;
        // The error is tested before the result is dereferenced, and the empty optional before the
        // endpoint. The port is appended without brackets, so 2001:db8::1 with port 1 reads
        // "2001:db8::1:1".
        if (!decoded.ok()) got = decoded.error().display();
        else if (!*decoded) got = "none";
        else got = (*decoded)->address().to_string() + ":" + std::to_string((*decoded)->port());
        EXPECT_EQ(got, c.want);
    }
}

// Whatever the writer produces towards a backend, the reader accepts.
TEST(ProxyHeaderDecode, ReadsWhatTheWriterWrites) {
    const tcp::endpoint v4(asio::ip::make_address("10.0.0.2"), 81);
    const tcp::endpoint v6(asio::ip::make_address("2001:db8::2"), 443);
    for (const auto mode : {ProxyProtocolVersion::V1, ProxyProtocolVersion::V2}) {
        // The third row pairs an IPv4 client with an IPv6 backend. The header takes the backend's
        // family, the client address does not fit it, and the unspecified address "::" is
        // announced instead.
        for (const auto& [client, backend, want] : std::vector<std::tuple<std::string, tcp::endpoint, std::string>>{
                 {"203.0.113.7", v4, "203.0.113.7"},
                 {"2001:db8::7", v6, "2001:db8::7"},
                 {"203.0.113.7", v6, "::"},
             }) {
            const std::string header = build_proxy_preface(mode, client, backend);
            const ProxyHeaderScan scan = scan_proxy_header(header);
            ASSERT_EQ(scan.state, State::Complete);
            // The scan must end exactly at the last byte written; a smaller size would leave
            // header bytes to be read as request data.
            ASSERT_EQ(scan.size, header.size());
            const auto decoded = decode_proxy_header(header);
            ASSERT_TRUE(decoded.ok()) << decoded.error().display();
            ASSERT_TRUE(decoded->has_value());
            EXPECT_EQ((*decoded)->address().to_string(), want);
            // The writer is given the client's address without a port, so it announces port 0.
            EXPECT_EQ((*decoded)->port(), 0);
        }
    }
}

}  // namespace
}  // namespace kirvo::router
