#pragma once
// How far an HTTP/3 answer is read ahead of what the peer takes. Bytes of an answer stay in
// memory from the moment they are read (from a file, from a backend) until the peer has
// acknowledged them, so a peer that grants little credit, or reads slowly, or not at all, must
// not make the worker read much for it: a stream reads the next block only while less than
// `kLookAhead` of what it read before waits for the session, never more than the peer's credit
// lets it send, and within a budget per connection and one per worker.

#include <cstdint>

namespace kirvo::serving::quic {

// Answer bytes a stream may hold that the session has not taken yet: a few blocks, read while the
// session sends those before, so that one pass of the send path finds more than one block to send
// (it may send a millisecond of data, up to 256 packets).
inline constexpr std::uint64_t kLookAhead = 256 * 1024;
// Answer bytes one stream may hold, read and not acknowledged.
inline constexpr std::uint64_t kStreamAnswerBytes = 1 << 20;
// All the answers of one connection.
inline constexpr std::uint64_t kConnectionAnswerBytes = 1 << 20;
// All the answers of the worker's HTTP/3 connections. A connection that holds nothing may still
// read one block past it: every connection makes progress, and the worker holds at most a block
// for each connection beyond the budget.
inline constexpr std::uint64_t kWorkerAnswerBytes = 64ull << 20;

struct ReadAheadState {
    std::uint64_t stream_buffered = 0;      // the stream's bytes read and not acknowledged
    std::uint64_t stream_unsent = 0;        // of those, not yet taken by the session
    std::uint64_t stream_credit = 0;        // bytes the peer still lets the stream send
    std::uint64_t connection_credit = 0;    // bytes the peer still lets the connection send
    std::uint64_t connection_buffered = 0;  // read and not acknowledged, all the connection's streams
    std::uint64_t worker_buffered = 0;      // the same for the whole worker
};

// How many of the `want` bytes the stream may read now (0: it waits): its own room, if the
// connection's and the worker's budgets hold it.
std::uint64_t read_ahead_allowance(const ReadAheadState& s, std::uint64_t want) noexcept;
// What the stream's own limits and the peer's credit leave of `want`, the budgets aside.
std::uint64_t read_ahead_own_room(const ReadAheadState& s, std::uint64_t want) noexcept;
// Whether reading `n` more bytes keeps within the connection's and the worker's budgets (a
// connection holding nothing may always read).
bool read_ahead_within_budgets(const ReadAheadState& s, std::uint64_t n) noexcept;

// The worker's answer bytes read and not acknowledged (all threads).
std::uint64_t worker_answer_bytes() noexcept;
void add_worker_answer_bytes(std::uint64_t n) noexcept;
void remove_worker_answer_bytes(std::uint64_t n) noexcept;

}  // namespace kirvo::serving::quic
