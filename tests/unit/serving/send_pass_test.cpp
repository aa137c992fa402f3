// How many packets one write pass of a QUIC connection sends before the pacer's turn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/quic/send_pass.hpp"

namespace kirvo::serving::quic {
namespace {

TEST(SendPassTest, AMillisecondOfDataInBurstsOfTheQuantum) {
    constexpr std::size_t kQuantum = 64 * 1024;
    constexpr std::size_t kPacket = 1350;
    constexpr std::uint64_t kMs = 1000000;
    struct Case {
        std::string name;
        SendPassState s;
        std::size_t burst, pass;
    };
    const std::vector<Case> cases = {
        // 400 KB over 0.5 ms: 1 GB/s, a millisecond is far more than the pass may hold.
        {"loopback: the most a pass holds", {kQuantum, kPacket, 0, 400000, kMs / 2}, 48, 240},
        // 400 KB over 20 ms: 25 KB in a millisecond, less than a quantum.
        {"a long path: one quantum, as the pacer spaces them", {kQuantum, kPacket, 0, 400000, 20 * kMs}, 48, 48},
        // 1 MB over 5 ms: 250 KB in a millisecond, three whole quanta.
        {"between: whole quanta within the millisecond", {kQuantum, kPacket, 0, 1000000, 5 * kMs}, 48, 144},
        {"the controller's own rate wins", {kQuantum, kPacket, 0.1, 400000, kMs / 2}, 48, 48},
        {"a small quantum", {10 * kPacket, kPacket, 0, 400000, kMs / 2}, 10, 250},
        {"no round trip measured yet: one quantum", {kQuantum, kPacket, 0, 12000, 0}, 48, 48},
        {"a quantum under a packet still sends one", {100, kPacket, 0, 12000, 0}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SendPass p = send_pass(c.s);
        EXPECT_EQ(p.burst, c.burst);
        EXPECT_EQ(p.pass, c.pass);
        EXPECT_LE(p.pass, kMaxPassPackets);
    }
}

}  // namespace
}  // namespace kirvo::serving::quic
