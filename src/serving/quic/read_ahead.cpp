#include "serving/quic/read_ahead.hpp"

#include <algorithm>
#include <atomic>

namespace kirvo::serving::quic {

namespace {

std::atomic<std::uint64_t> g_worker_bytes{0};

}  // namespace

std::uint64_t read_ahead_own_room(const ReadAheadState& s, std::uint64_t want) noexcept {
    // A block waits for the session already: the next is read once the session takes that one.
    if (s.stream_unsent >= kLookAhead || s.stream_buffered >= kStreamAnswerBytes) return 0;
    // Bytes the session has not taken yet use the stream's credit as well.
    const std::uint64_t credit = s.stream_credit > s.stream_unsent ? s.stream_credit - s.stream_unsent : 0;
    return std::min({want, credit, s.connection_credit, kStreamAnswerBytes - s.stream_buffered});
}

bool read_ahead_within_budgets(const ReadAheadState& s, std::uint64_t n) noexcept {
    return s.connection_buffered == 0 ||
           (s.connection_buffered + n <= kConnectionAnswerBytes && s.worker_buffered + n <= kWorkerAnswerBytes);
}

std::uint64_t read_ahead_allowance(const ReadAheadState& s, std::uint64_t want) noexcept {
    const std::uint64_t n = read_ahead_own_room(s, want);
    return n > 0 && read_ahead_within_budgets(s, n) ? n : 0;
}

std::uint64_t worker_answer_bytes() noexcept { return g_worker_bytes.load(std::memory_order_relaxed); }

void add_worker_answer_bytes(std::uint64_t n) noexcept { g_worker_bytes.fetch_add(n, std::memory_order_relaxed); }

void remove_worker_answer_bytes(std::uint64_t n) noexcept { g_worker_bytes.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace kirvo::serving::quic
