#include "core/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kirvo::core {
namespace {

struct AddrCase {
    const char* text;
    std::optional<IpAddr> parsed;
};

// Whatever text a connection is given, the parsed form a request reads is the text's own.
const AddrCase kAddrCases[] = {
    {"192.0.2.7", IpAddr::v4({192, 0, 2, 7})},
    {"2001:db8::1", IpAddr::parse("2001:db8::1")},
    {"::ffff:10.0.0.1", IpAddr::parse("::ffff:10.0.0.1")},
    {"", std::nullopt},
    {"not an address", std::nullopt},
    {"fe80::1%1", std::nullopt},
    {"192.0.2.7:80", std::nullopt},
};

TEST(ConnInfoTest, AnAddressIsKeptAsTextAndParsed) {
    for (const AddrCase& c : kAddrCases) {
        SCOPED_TRACE(c.text);
        ConnInfo info;
        info.set_peer_addr(c.text);
        info.set_local_addr(c.text);
        EXPECT_EQ(info.peer_addr(), c.text);
        EXPECT_EQ(info.peer_ip(), c.parsed);
        EXPECT_EQ(info.local_addr(), c.text);
        EXPECT_EQ(info.local_ip(), c.parsed);
    }
}

TEST(ConnInfoTest, ANewAddressReplacesBothForms) {
    ConnInfo info;
    info.set_peer_addr("192.0.2.1");
    info.set_local_addr("127.0.0.1");
    ConnInfo copy = info;
    EXPECT_EQ(copy.peer_ip(), IpAddr::parse("192.0.2.1"));

    // A parsed form never outlives the text it came from: not after an address, not after a
    // text that is none, not after clearing.
    for (const char* next : {"2001:db8::5", "client", ""}) {
        SCOPED_TRACE(next);
        copy.set_peer_addr(next);
        EXPECT_EQ(copy.peer_addr(), next);
        EXPECT_EQ(copy.peer_ip(), IpAddr::parse(next));
    }
    // The copy's changes leave the original and the other address alone.
    EXPECT_EQ(info.peer_addr(), "192.0.2.1");
    EXPECT_EQ(info.peer_ip(), IpAddr::parse("192.0.2.1"));
    EXPECT_EQ(copy.local_ip(), IpAddr::parse("127.0.0.1"));
}

}  // namespace
}  // namespace kirvo::core
