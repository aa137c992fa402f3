#pragma once
// How many packets one write pass of a QUIC connection may send before it waits for the pacer.
// The transport lets a sender run up to a millisecond ahead of its pacing schedule, so a pass
// sends a millisecond of data at the pacing rate, in bursts of the send quantum, and never less
// than one quantum: on a path of a few milliseconds or more that is the one quantum the pacer
// spaces anyway, while on a short path (a data centre, loopback) a pass no longer ends after
// every 64 KiB to wait a few microseconds for a timer and a turn of the event loop.

#include <cstddef>
#include <cstdint>

namespace kirvo::serving::quic {

// Packets one pass sends at most, whatever the rate.
inline constexpr std::size_t kMaxPassPackets = 256;

struct SendPassState {
    std::size_t quantum = 0;         // the transport's send quantum, bytes
    std::size_t packet = 0;          // largest datagram on the path, bytes
    double pacing_rate = 0;          // bytes a nanosecond; 0: the transport derives it from cwnd
    std::uint64_t cwnd = 0;          // congestion window, bytes
    std::uint64_t smoothed_rtt = 0;  // nanoseconds
};

struct SendPass {
    std::size_t burst;  // packets between two pacing updates (the quantum)
    std::size_t pass;   // packets in the whole pass, a multiple of `burst` or kMaxPassPackets
};

SendPass send_pass(const SendPassState& s) noexcept;

}  // namespace kirvo::serving::quic
