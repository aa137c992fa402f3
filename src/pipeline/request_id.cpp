#include "pipeline/request_id.hpp"

#include <atomic>

namespace kirvo::pipeline {

namespace {
std::atomic<std::uint64_t> g_request_counter{1};

char* put_hex(char* p, std::uint64_t v) noexcept {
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
    const unsigned __int128 ms = static_cast<unsigned __int128>(ts.tv_sec) * 1000u +
                                 static_cast<unsigned __int128>(ts.tv_nsec < 0 ? 0 : ts.tv_nsec) / 1000000u;
    return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

std::string format_request_id(std::uint64_t millis, std::uint64_t counter) {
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
