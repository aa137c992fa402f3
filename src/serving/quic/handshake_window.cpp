/*
 * Admits the first `limit_` arrivals of each one-second window and counts the rest as refused.
 * Only admit moves to another window, so after a quiet spell the old window and its counts stay
 * until the next arrival. Each refusal count is handed out once, by admit on a window change or by
 * take_finished_report, whichever comes first.
 */
#include "serving/quic/handshake_window.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace kirvo::serving::quic {

HandshakeWindow::HandshakeWindow(std::uint64_t limit, Clock::time_point start)
    : limit_(std::max<std::uint64_t>(1, limit)), start_(start) {}

std::uint64_t HandshakeWindow::window_of(Clock::time_point now) const {
    // A negative difference would turn into a huge window number when cast to unsigned.
    if (now < start_) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
}

HandshakeWindow::Decision HandshakeWindow::admit(Clock::time_point now) {
    Decision d;
    const std::uint64_t w = window_of(now);
    if (w != window_) {
        if (refused_ > 0) d.report_refused = refused_;
        window_ = w;
        count_ = 0;
        refused_ = 0;
    }
    // With a limit of 2, the arrivals that see counts 0 and 1 get in, and the third sees 2 and is
    // refused.
    d.admitted = count_++ < limit_;
    if (!d.admitted) ++refused_;
    return d;
}

std::optional<std::uint64_t> HandshakeWindow::take_finished_report(Clock::time_point now) {
    if (refused_ == 0 || window_of(now) == window_) return std::nullopt;
    const std::uint64_t n = refused_;
    refused_ = 0;
    return n;
}

HandshakeWindow::Clock::time_point HandshakeWindow::window_end() const {
    return start_ + std::chrono::seconds(window_ + 1);
}

void log_refused_handshakes(std::uint64_t count) {
    logging::warn("kirvo", fmt::format("http3 handshakes refused: {} in the last {}", count, "1s"));
}

}  // namespace kirvo::serving::quic
