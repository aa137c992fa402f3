#pragma once
// What an accept loop does after a failed accept: it never stops accepting. Errors that belong
// to one connection are passed over; running out of descriptors or memory (and anything
// unexpected) pauses the loop, 10 ms doubling up to 1 s, with a log line at most once a second.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kirvo::serving {

class AcceptBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // The pause before the next accept (zero: accept again at once).
    std::chrono::milliseconds on_error(int err) noexcept;
    // `on_error`, and for a pause the rate-limited ERROR "{label}: {error}" with the fields
    // addr, pause_ms and suppressed.
    std::chrono::milliseconds pause_after(int err, std::string_view label, std::string_view addr);
    // After a successful accept.
    void reset() noexcept { pause_ = std::chrono::milliseconds(0); }
    // Whether a failure at `now` may be logged; counts the ones that may not.
    bool may_log(Clock::time_point now) noexcept;
    // Failures not logged since the last line that was; resets the count.
    std::uint64_t take_suppressed() noexcept {
        std::uint64_t n = suppressed_;
        suppressed_ = 0;
        return n;
    }

    static bool is_transient(int err) noexcept;
    // The socket itself cannot serve (closed, not listening, not a socket): no pause helps.
    static bool shows_socket_unusable(int err) noexcept;

private:
    std::chrono::milliseconds pause_{0};
    Clock::time_point last_log_{};
    bool logged_ = false;
    std::uint64_t suppressed_ = 0;
};

}  // namespace kirvo::serving
