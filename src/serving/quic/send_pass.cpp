#include "serving/quic/send_pass.hpp"

#include <algorithm>

namespace kirvo::serving::quic {

SendPass send_pass(const SendPassState& s) noexcept {
    const std::size_t packet = std::max<std::size_t>(s.packet, 1);
    const std::size_t burst = std::clamp<std::size_t>(s.quantum / packet, 1, kMaxPassPackets);
    // The rate the transport paces at when its controller sets none: the window over the smoothed
    // round trip, with the 5/4 head room that keeps the pacer from holding the window back.
    double rate = s.pacing_rate;
    if (rate <= 0 && s.smoothed_rtt > 0) rate = 1.25 * static_cast<double>(s.cwnd) / static_cast<double>(s.smoothed_rtt);
    constexpr double kAheadNs = 1e6;  // how far the transport lets a sender run ahead
    const double ahead = rate * kAheadNs / static_cast<double>(packet);
    const std::size_t bursts = ahead >= static_cast<double>(kMaxPassPackets)
                                   ? kMaxPassPackets / burst
                                   : std::max<std::size_t>(static_cast<std::size_t>(ahead) / burst, 1);
    return SendPass{burst, std::clamp<std::size_t>(bursts * burst, burst, kMaxPassPackets)};
}

}  // namespace kirvo::serving::quic
