// The bytes of the PROXY header written towards backends, version 1 and 2.

#include <gtest/gtest.h>

#include "proxy/proxy_protocol.hpp"

namespace kirvo::router {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The address text decides the family of the endpoint, and make_address throws on malformed text,
// so a typo in a case table ends the test instead of comparing a wrong header.
tcp::endpoint ep(const std::string& addr, std::uint16_t port) { return {asio::ip::make_address(addr), port}; }

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a signed 0xCB would shift to a negative index into digits.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::string kSigHex = "0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A";

TEST(ProxyPreface, Version1) {
    struct Case {
        std::optional<std::string> client;
        tcp::endpoint backend;
        std::string want;
    };
    // The backend's address family picks TCP4 or TCP6. A client that is missing, unparsable or of
    // the other family becomes that family's unspecified address, and the client port is written
    // as 0. Addresses are printed in canonical form, so 2001:DB8:0:0:0:0:0:7 comes out as
    // 2001:db8::7, while IPv4-mapped ones stay IPv6.
    const std::vector<Case> cases = {
        {"203.0.113.7", ep("10.0.0.2", 81), "PROXY TCP4 203.0.113.7 10.0.0.2 0 81\r\n"},
        {std::nullopt, ep("10.0.0.2", 80), "PROXY TCP4 0.0.0.0 10.0.0.2 0 80\r\n"},
        {std::nullopt, ep("2001:db8::2", 8080), "PROXY TCP6 :: 2001:db8::2 0 8080\r\n"},
        {"203.0.113.7", ep("2001:db8::2", 81), "PROXY TCP6 :: 2001:db8::2 0 81\r\n"},
        {"2001:DB8:0:0:0:0:0:7", ep("2001:db8::2", 81), "PROXY TCP6 2001:db8::7 2001:db8::2 0 81\r\n"},
        {"::ffff:192.0.2.1", ep("::ffff:10.0.0.2", 81), "PROXY TCP6 ::ffff:192.0.2.1 ::ffff:10.0.0.2 0 81\r\n"},
        {"not an address", ep("10.0.0.2", 81), "PROXY TCP4 0.0.0.0 10.0.0.2 0 81\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_proxy_preface(ProxyProtocolVersion::V1, c.client, c.backend), c.want);
}

TEST(ProxyPreface, Version2) {
    struct Case {
        std::optional<std::string> client;
        tcp::endpoint backend;
        std::string want;  // after the signature
    };
    // After version and command (21) and family (11 or 21) comes a two-byte length, then client
    // address, backend address, client port and backend port, all big-endian. For IPv4 the length
    // is 4+4+2+2 = 12 (00 0C), for IPv6 16+16+2+2 = 36 (00 24); port 443 is 01 BB.
    const std::vector<Case> cases = {
        {"203.0.113.7", ep("10.0.0.2", 81), "21 11 00 0C CB 00 71 07 0A 00 00 02 00 00 00 51"},
        {"203.0.113.7", ep("2001:db8::2", 443),
         "21 21 00 24 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02 00 00 01 BB"},
        {"2001:db8::7", ep("10.0.0.2", 81), "21 11 00 0C 00 00 00 00 0A 00 00 02 00 00 00 51"},
        {std::nullopt, ep("127.0.0.1", 8080), "21 11 00 0C 00 00 00 00 7F 00 00 01 00 00 1F 90"},
        {"2001:db8::7", ep("2001:db8::2", 81),
         "21 21 00 24 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 07 "
         "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 51"},
    };
    for (const auto& c : cases) {
        const std::string bytes = build_proxy_preface(ProxyProtocolVersion::V2, c.client, c.backend);
        // 12 signature bytes and 4 fixed ones precede the addresses: 16+36 = 52 for IPv6, 16+12 =
        // 28 for IPv4.
        EXPECT_EQ(bytes.size(), c.backend.address().is_v6() ? 52u : 28u);
        EXPECT_EQ(hex(bytes), kSigHex + " " + c.want);
    }
}

}  // namespace
}  // namespace kirvo::router
