#include "serving/quic/closing_replies.hpp"

namespace kirvo::serving::quic {

bool ClosingReplies::answer(bool on_path, std::size_t len, std::size_t close_size) noexcept {
    // Packets from elsewhere get nothing: the close packet would go to an address that did not
    // ask for it, or give a forger a reflector.
    if (!on_path || close_size == 0) return false;
    received_ += len;
    if (++packets_ < next_) return false;
    next_ = packets_ * 2;
    if (!validated_ && sent_ + close_size > kAmplificationFactor * received_) return false;
    sent_ += close_size;
    return true;
}

}  // namespace kirvo::serving::quic
