#pragma once
// Admission of new QUIC connections: at most `limit` per one-second window, the windows counted
// from the listener's start. Refusals are reported as one WARN per window, not one per item.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kirvo::serving::quic {

class HandshakeWindow {
public:
    using Clock = std::chrono::steady_clock;

    // A limit of 0 counts as 1.
    HandshakeWindow(std::uint64_t limit, Clock::time_point start);

    struct Decision {
        bool admitted = false;
        // Refusals of an earlier window not yet reported: log them now.
        std::optional<std::uint64_t> report_refused;
    };

    // Counts one item arriving at `now`.
    Decision admit(Clock::time_point now);

    // The refusals of a window that has ended by `now` and were not reported yet (for the timer
    // at the window's end); nothing when there are none.
    std::optional<std::uint64_t> take_finished_report(Clock::time_point now);

    // When the current window ends: the timer that reports its refusals fires then.
    Clock::time_point window_end() const;
    std::uint64_t refused_pending() const noexcept { return refused_; }

private:
    std::uint64_t window_of(Clock::time_point now) const;

    std::uint64_t limit_;
    Clock::time_point start_;
    std::uint64_t window_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t refused_ = 0;  // refused in `window_`, not yet reported
};

// WARN "http3 handshakes refused: {count} in the last {window}".
void log_refused_handshakes(std::uint64_t count);

}  // namespace kirvo::serving::quic
