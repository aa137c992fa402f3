// Steering of QUIC packets by the owner that their destination connection ID names, through the
// kernel's reuseport program, with real sockets on loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "serving/quic/steering.hpp"
#include "support/socket_fd.hpp"

using namespace kirvo::serving::quic;

using Fd = kirvo::test::OwnedFd;
using kirvo::test::local_port;

namespace {

// Sockets join one reuseport group by binding the same port with SO_REUSEPORT already set, so the
// option comes before the bind. A test passes 0 for the first socket and that socket's port for
// the rest.
Fd udp_bound(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return s;
}

// A short-header packet to the connection ID `cid`.
std::vector<std::uint8_t> short_packet(const std::array<std::uint8_t, 16>& cid) {
    // 0x40 has the long-header bit clear and the fixed bit set. The ID fills bytes 1 to 16 with no
    // length before it; the other 43 bytes are filler.
    std::vector<std::uint8_t> p{0x40};
    p.insert(p.end(), cid.begin(), cid.end());
    p.resize(60, 0x11);
    return p;
}

// A long-header version-1 Handshake packet to `cid`.
std::vector<std::uint8_t> long_packet(const std::array<std::uint8_t, 16>& cid, std::uint32_t version = 1) {
    // 0xe0 sets the long-header and fixed bits and type 2, Handshake in version 1. The version
    // follows in big-endian order in bytes 1 to 4, the ID length 16 in byte 5 and the ID in bytes
    // 6 to 21.
    std::vector<std::uint8_t> p{0xe0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
                                static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 16};
    p.insert(p.end(), cid.begin(), cid.end());
    p.resize(80, 0x22);
    return p;
}

std::array<std::uint8_t, 16> cid_of(std::uint16_t key) {
    std::array<std::uint8_t, 16> cid{};
    // Filled before `encode_owner`, which writes over part of it; the other way round would wipe
    // the owner. The IDs of two keys then differ only in what that call writes.
    for (std::size_t i = 0; i < cid.size(); ++i) cid[i] = static_cast<std::uint8_t>(0x30 + i);
    encode_owner(cid.data(), key);
    return cid;
}

// Which of `socks` the datagram reached (-1: none).
int receiver(const std::vector<Fd>& socks, int sender, std::uint16_t port, const std::vector<std::uint8_t>& p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(sender, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(p.size()));
    std::vector<pollfd> fds;
    for (const auto& s : socks) fds.push_back({s.fd, POLLIN, 0});
    // Loopback delivers within the send call; the wait only covers a slow scheduler.
    if (::poll(fds.data(), fds.size(), 10000) <= 0) return -1;
    for (std::size_t i = 0; i < socks.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        // The datagram is taken out of the queue, because one left behind would make the next call
        // report this socket again.
        std::uint8_t buf[2048];
        (void)::recv(socks[i].fd, buf, sizeof buf, 0);
        return static_cast<int>(i);
    }
    return -1;
}

TEST(SteeringKey, OwnerBytesRoundTripAndRefuseForgeries) {
    const auto key = steering_key(5, 2);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, 5 * kListenersPerSlot + 2);
    // These are the first values out of range. Listener `kListenersPerSlot` of slot 0 would
    // otherwise come out as the key of slot 1, listener 0.
    EXPECT_FALSE(steering_key(kSteeringSlots, 0));
    EXPECT_FALSE(steering_key(0, kListenersPerSlot));
    const auto cid = cid_of(*key);
    EXPECT_EQ(decode_owner(cid), key);
    auto forged = cid;
    // One flipped bit in the third byte must be noticed, and so must an ID of two bytes, too short
    // to hold an owner.
    forged[2] ^= 1;
    EXPECT_FALSE(decode_owner(forged));
    EXPECT_FALSE(decode_owner(std::span<const std::uint8_t>(cid.data(), 2)));
}

class Steering : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = SteeringTables::create();
        // A skip in SetUp also keeps the test body from running, so no test touches the
        // default-built `tables_`.
        if (!t.ok()) GTEST_SKIP() << "no reuseport programs here: " << t.error().display();
        tables_ = std::move(t).value();
    }
    SteeringTables tables_;
};

TEST_F(Steering, PacketsReachTheSocketTheirConnectionIdNames) {
    std::vector<Fd> socks;
    socks.push_back(udp_bound(0));
    const std::uint16_t port = local_port(socks[0].fd);
    for (int i = 1; i < 4; ++i) socks.push_back(udp_bound(port));
    for (std::uint32_t i = 0; i < socks.size(); ++i)
        ASSERT_TRUE(join_steering(socks[i].fd, tables_.sockets_fd(), tables_.program_fd(), *steering_key(i, 0)).ok());
    // This is a slot number. Socket `i` joined as slot `i`, so slot 2 is also index 2 in `socks`.
    const std::uint32_t accepting[] = {2};
    ASSERT_TRUE(tables_.set_accepting(accepting).ok());

    // Many source ports: the kernel's hash alone would spread them over the four sockets.
    for (int round = 0; round < 16; ++round) {
        Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        for (std::uint32_t owner = 0; owner < socks.size(); ++owner) {
            EXPECT_EQ(receiver(socks, sender.fd, port, short_packet(cid_of(*steering_key(owner, 0)))),
                      static_cast<int>(owner));
            EXPECT_EQ(receiver(socks, sender.fd, port, long_packet(cid_of(*steering_key(owner, 0)))),
                      static_cast<int>(owner));
        }
        // No owner (a client's random ID, an owner that is gone, an unknown version): a socket
        // of the accepting workers.
        std::array<std::uint8_t, 16> random{};
        random.fill(static_cast<std::uint8_t>(round));
        EXPECT_EQ(receiver(socks, sender.fd, port, short_packet(random)), 2);
        // Slot 9 gives a well-formed key, but no socket joined under it.
        EXPECT_EQ(receiver(socks, sender.fd, port, short_packet(cid_of(*steering_key(9, 0)))), 2);
        // Owner 0 has a socket, so arriving at 2 instead shows that the owner is not followed for
        // this version.
        EXPECT_EQ(receiver(socks, sender.fd, port, long_packet(cid_of(*steering_key(0, 0)), 0x1a2a3a4a)), 2);
    }
}

TEST_F(Steering, NewConnectionsFindTheAcceptingWorkersSocketOfTheirAddress) {
    // Two addresses; the worker in slot 3 registered the second one as its listener 1.
    std::vector<Fd> first, second;
    first.push_back(udp_bound(0));
    second.push_back(udp_bound(0));
    const std::uint16_t p1 = local_port(first[0].fd), p2 = local_port(second[0].fd);
    first.push_back(udp_bound(p1));
    second.push_back(udp_bound(p2));
    // In both vectors index 0 belongs to slot 1 and index 1 to slot 3; the listener number in the
    // key tells the two ports apart.
    ASSERT_TRUE(join_steering(first[0].fd, tables_.sockets_fd(), tables_.program_fd(), *steering_key(1, 0)).ok());
    ASSERT_TRUE(join_steering(second[0].fd, tables_.sockets_fd(), tables_.program_fd(), *steering_key(1, 1)).ok());
    ASSERT_TRUE(join_steering(first[1].fd, tables_.sockets_fd(), tables_.program_fd(), *steering_key(3, 0)).ok());
    ASSERT_TRUE(join_steering(second[1].fd, tables_.sockets_fd(), tables_.program_fd(), *steering_key(3, 1)).ok());
    const std::uint32_t accepting[] = {3};
    ASSERT_TRUE(tables_.set_accepting(accepting).ok());
    std::array<std::uint8_t, 16> random{};
    random.fill(0x77);
    for (int round = 0; round < 8; ++round) {
        Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The 1 is an index, the socket of slot 3. Both ports share one table and one program, so
        // a choice by slot alone would name the same socket for both.
        EXPECT_EQ(receiver(first, sender.fd, p1, long_packet(random)), 1);
        EXPECT_EQ(receiver(second, sender.fd, p2, long_packet(random)), 1);
    }
}

}  // namespace
