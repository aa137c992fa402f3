/*
 * Exercises address and network parsing, canonical text, socket conversion and containment, mostly
 * through tables whose rows are traced by their input. Addresses are parsed first and networks
 * build on them, so the containment tests go through the two helpers that turn literals into
 * values. Two rules run through the whole set: an IPv4 address and its IPv6-mapped form are
 * different values until converted explicitly, and a network keeps the host bits it was written
 * with although matching ignores them.
 */
#include "core/cidr.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace kirvo::core {
namespace {

// A bad literal is reported and the test goes on with the default address, since a fatal ASSERT
// cannot be used in a function that returns a value.
IpAddr addr(std::string_view text) {
    auto a = IpAddr::parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpAddr{});
}

// Same scheme as addr: a bad literal fails the test, and the fallback network only keeps the
// caller from dereferencing an error result.
IpNetwork net(std::string_view text) {
    auto n = IpNetwork::parse(text);
    EXPECT_TRUE(n.ok()) << text;
    return n.ok() ? *n : IpNetwork(IpAddr{});
}

// Canonical text is lower case, without leading zeros in a group, and with one zero run shortened.
TEST(IpAddr, ParseAndCanonicalText) {
    struct Case {
        const char* in;
        IpFamily family;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", IpFamily::V4, "192.0.2.1"},
        {"0.0.0.0", IpFamily::V4, "0.0.0.0"},
        {"255.255.255.255", IpFamily::V4, "255.255.255.255"},
        {"2001:DB8::0:1", IpFamily::V6, "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", IpFamily::V6, "2001:db8::1"},
        {"::", IpFamily::V6, "::"},
        {"::1", IpFamily::V6, "::1"},
        {"1::", IpFamily::V6, "1::"},
        // The longer zero run is shortened; on a tie the first; a single zero group never.
        {"2001:db8:0:0:1:0:0:0", IpFamily::V6, "2001:db8:0:0:1::"},
        {"2001:db8:0:0:1:0:0:1", IpFamily::V6, "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:1:1:1:1", IpFamily::V6, "2001:db8:0:1:1:1:1:1"},
        {"1:0:0:2:0:0:0:3", IpFamily::V6, "1:0:0:2::3"},
        // IPv4-mapped addresses keep the dotted tail; other dotted tails become hexadecimal.
        {"::ffff:192.0.2.1", IpFamily::V6, "::ffff:192.0.2.1"},
        {"::FFFF:c000:0201", IpFamily::V6, "::ffff:192.0.2.1"},
        {"::192.0.2.1", IpFamily::V6, "::c000:201"},
        {"64:ff9b::192.0.2.1", IpFamily::V6, "64:ff9b::c000:201"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = IpAddr::parse(c.in);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->family(), c.family);
        EXPECT_EQ(a->to_string(), c.text);
        // Parsing the canonical text again must give an equal address, so the shortening loses
        // nothing and creates no ambiguity.
        EXPECT_EQ(IpAddr::parse(a->to_string()), a);
    }
}

TEST(IpAddr, RejectsWhatIsNotABareAddress) {
    // The rows are std::string because one holds an embedded NUL: the length 8 covers the seven
    // characters of the address and the NUL after them. The last row has eleven groups and 54
    // characters, more than INET6_ADDRSTRLEN (46) allows for.
    const std::vector<std::string> cases = {
        "", "unknown", "01.2.3.4", "1.2.3.04", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-1",
        "0x1.2.3.4", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4:80", "\"1.2.3.4\"", "[2001:db8::1]",
        "[2001:db8::1]:443", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", ":::", "1::2::3", "12345::",
        "::ffff:01.2.3.4", "2001:db8::g", std::string("1.2.3.4\0", 8),
        "1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa:bbbb",
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(IpAddr::parse(c), std::nullopt);
    }
}

TEST(IpAddr, ConstructionAndSocketAddresses) {
    // The integer is in host order with the first octet on top: 0x7f is 127 and the last byte is
    // 1.
    const IpAddr lo = IpAddr::v4(0x7f000001u);
    EXPECT_EQ(lo.to_string(), "127.0.0.1");
    EXPECT_EQ(lo.v4_host_order(), 0x7f000001u);
    EXPECT_EQ(lo, addr("127.0.0.1"));
    // Equality includes the family, so the mapped form of the same IPv4 address is not equal to
    // it.
    EXPECT_NE(lo, addr("::ffff:127.0.0.1"));
    EXPECT_EQ(IpAddr{}, addr("0.0.0.0"));

    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port has no part in the result, which compares equal to an address parsed from text
    // alone.
    in.sin_port = htons(80);
    inet_pton(AF_INET, "198.51.100.2", &in.sin_addr);
    EXPECT_EQ(IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in)), addr("198.51.100.2"));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr);
    EXPECT_EQ(IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&in6)), addr("2001:db8::7"));

    // A socket family without an IP address gives nullopt, as a null pointer does, so callers need
    // no check of their own before the call.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(IpAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&un)), std::nullopt);
    EXPECT_EQ(IpAddr::from_sockaddr(nullptr), std::nullopt);
}

TEST(IpAddr, MappedToIpv4) {
    const IpAddr mapped = addr("::ffff:10.1.2.3");
    EXPECT_TRUE(mapped.is_ipv4_mapped());
    const IpAddr v4 = to_ipv4_if_mapped(mapped);
    EXPECT_TRUE(v4.is_v4());
    EXPECT_EQ(v4, addr("10.1.2.3"));
    EXPECT_TRUE(net("10.0.0.0/8").contains(v4));
    for (const char* same : {"::1", "10.1.2.3", "::10.1.2.3", "::fffe:10.1.2.3"}) {
        SCOPED_TRACE(same);
        EXPECT_FALSE(addr(same).is_ipv4_mapped());
        EXPECT_EQ(to_ipv4_if_mapped(addr(same)), addr(same));
    }
}

TEST(IpNetwork, ParseAccepts) {
    struct Case {
        const char* in;
        unsigned prefix;
        const char* text;
        const char* network;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", 8, "10.0.0.0/8", "10.0.0.0"},
        {"10.1.2.3/8", 8, "10.1.2.3/8", "10.0.0.0"},
        {"192.168.1.255/23", 23, "192.168.1.255/23", "192.168.0.0"},
        {"192.0.2.1/32", 32, "192.0.2.1/32", "192.0.2.1"},
        {"0.0.0.0/0", 0, "0.0.0.0/0", "0.0.0.0"},
        {"1.2.3.4/0", 0, "1.2.3.4/0", "0.0.0.0"},
        {"2001:DB8::/32", 32, "2001:db8::/32", "2001:db8::"},
        {"2001:db8:ffff::1/33", 33, "2001:db8:ffff::1/33", "2001:db8:8000::"},
        {"::/0", 0, "::/0", "::"},
        {"::1/128", 128, "::1/128", "::1"},
        {"::ffff:0.0.0.0/96", 96, "::ffff:0.0.0.0/96", "::ffff:0.0.0.0"},
        {"10.0.0.0/08", 8, "10.0.0.0/8", "10.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = IpNetwork::parse(c.in);
        ASSERT_TRUE(n.ok()) << n.error().display();
        EXPECT_EQ(n->prefix_len(), c.prefix);
        EXPECT_EQ(n->to_string(), c.text);
        EXPECT_EQ(n->network_address().to_string(), c.network);
    }
}

// The error text tells which part failed. No slash at all is a missing prefix, even for empty
// input; a second slash counts against the prefix, not the address. Three digits are still read as
// a number, so 999 gets the range message with its value, while the four digits of 0008 are
// invalid.
TEST(IpNetwork, ParseRejectsWithText) {
    struct Case {
        std::string in;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", "missing prefix length"},
        {"", "missing prefix length"},
        {"10.0.0.0/", "invalid prefix length"},
        {"10.0.0.0/+8", "invalid prefix length"},
        {"10.0.0.0/-1", "invalid prefix length"},
        {"10.0.0.0/8 ", "invalid prefix length"},
        {"10.0.0.0/8/8", "invalid prefix length"},
        {"10.0.0.0/0008", "invalid prefix length"},
        {"10.0.0.0/33", "prefix length 33 exceeds 32"},
        {"::/129", "prefix length 129 exceeds 128"},
        {"10.0.0.0/999", "prefix length 999 exceeds 32"},
        {"10.0.0/8", "invalid address"},
        {"/8", "invalid address"},
        {" 10.0.0.0/8", "invalid address"},
        {"[::1]/128", "invalid address"},
        {"example.com/24", "invalid address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto n = IpNetwork::parse(c.in);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().kind(), KirvoError::Kind::ConfigError);
        EXPECT_EQ(n.error().text(), c.error);
    }
}

// parse insists on a slash, whereas parse_or_address gives a bare address its full length, 32 or
// 128. Text with a slash still meets the usual range check, and "bad" is reported as an invalid
// address because no prefix is demanded.
TEST(IpNetwork, PlainAddressOnlyWhenAskedFor) {
    auto v4 = IpNetwork::parse_or_address("10.0.0.1");
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4->to_string(), "10.0.0.1/32");
    auto v6 = IpNetwork::parse_or_address("2001:db8::1");
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6->to_string(), "2001:db8::1/128");
    auto cidr = IpNetwork::parse_or_address("10.0.0.0/8");
    ASSERT_TRUE(cidr.ok());
    EXPECT_EQ(cidr->prefix_len(), 8u);
    EXPECT_EQ(IpNetwork::parse_or_address("10.0.0.0/33").error().text(), "prefix length 33 exceeds 32");
    EXPECT_EQ(IpNetwork::parse_or_address("bad").error().text(), "invalid address");

    EXPECT_EQ(IpNetwork::make(addr("10.0.0.0"), 32)->to_string(), "10.0.0.0/32");
    // make takes an address already parsed and signals a prefix too long for its family with
    // nullopt, without an error text. The limit follows the family: 33 fails here, 128 is fine for
    // the IPv6 address below.
    EXPECT_EQ(IpNetwork::make(addr("10.0.0.0"), 33), std::nullopt);
    EXPECT_EQ(IpNetwork::make(addr("::"), 128)->to_string(), "::/128");
}

// The rows sit on both sides of a boundary, also where the prefix ends inside a byte. For
// 2001:db8::/33 the top bit of the third group must be 0, so 7fff is inside and 8000 outside; /127
// leaves one free bit, so ::1 is inside and ::2 is not.
TEST(IpNetwork, Containment) {
    struct Case {
        const char* network;
        const char* address;
        bool contained;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network are ignored
        {"192.168.0.0/23", "192.168.1.255", true},
        {"192.168.0.0/23", "192.168.2.0", false},
        {"192.0.2.1/32", "192.0.2.1", true},
        {"192.0.2.1/32", "192.0.2.2", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::", false},
        // An IPv4 network never holds an IPv6 address, mapped ones included, and back.
        {"10.0.0.0/8", "::ffff:10.1.2.3", false},
        {"0.0.0.0/0", "::ffff:10.1.2.3", false},
        {"::ffff:0.0.0.0/96", "::ffff:10.1.2.3", true},
        {"::ffff:0.0.0.0/96", "10.1.2.3", false},
        {"::/0", "::ffff:1.2.3.4", true},
        {"::/0", "1.2.3.4", false},
        {"::/0", "0.0.0.0", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/33", "2001:db8:7fff::", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/127", "2001:db8::2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        EXPECT_EQ(net(c.network).contains(addr(c.address)), c.contained);
    }
}

// One matching network is enough and the list may mix families. An empty list contains nothing, so
// it never means "everything".
TEST(IpNetwork, AnyContains) {
    const std::vector<IpNetwork> trusted = {net("10.0.0.0/8"), net("2001:db8::/32")};
    EXPECT_TRUE(any_contains(trusted, addr("10.0.0.5")));
    EXPECT_TRUE(any_contains(trusted, addr("2001:db8::5")));
    EXPECT_FALSE(any_contains(trusted, addr("192.0.2.1")));
    EXPECT_FALSE(any_contains(std::vector<IpNetwork>{}, addr("10.0.0.5")));
}

}  // namespace
}  // namespace kirvo::core
