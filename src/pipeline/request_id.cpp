/*
 * Builds request ids from a clock reading and a process-wide counter: next_request_id reads the
 * clock, request_id_millis reduces it to milliseconds, and format_request_id writes both numbers
 * through put_hex.
 */
#include "pipeline/request_id.hpp"

#include <atomic>

namespace kirvo::pipeline {

namespace {
std::atomic<std::uint64_t> g_request_counter{1};

char* put_hex(char* p, std::uint64_t v) noexcept {
    // Sixteen digits hold a full 64-bit value. They come out lowest first, so 0x1a is stored as
    // "a1" and copied back as "1a"; zero still gives one digit.
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    while (n > 0) *p++ = tmp[--n];
    return p;
}
}  // namespace

std::uint64_t request_id_millis(const timespec& ts) noexcept {
    if (ts.tv_sec < 0) return 0;
    const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
    const std::uint64_t ms_of_ns = ts.tv_nsec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Saturates instead of wrapping; plain 64-bit arithmetic, as this runs on every request.
    if (sec > (UINT64_MAX - ms_of_ns) / 1000u) return UINT64_MAX;
    return sec * 1000u + ms_of_ns;
}

std::string format_request_id(std::uint64_t millis, std::uint64_t counter) {
    // At most 16 + 1 + 16 = 33 characters are written.
    char buf[40];
    char* p = put_hex(buf, millis);
    *p++ = '-';
    p = put_hex(p, counter);
    return std::string(buf, p);
}

std::string next_request_id() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return format_request_id(request_id_millis(ts), g_request_counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace kirvo::pipeline
