#pragma once
// What a worker received from its master for HTTP/3: its steering slot, the steering tables, the
// table of live slots and the server key from which every worker derives the same secrets, so
// that a Retry token, a stateless reset token or a session ticket made by one worker is good at
// every other, the workers of a reload included. Set once at worker start, before any thread
// exists.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace kirvo::serving::quic {

// The master's table of steering slots that have a live worker, one byte a slot (1: live), which
// the master updates as workers start and end: a worker may reset the connections of a slot
// whose worker is gone. Without a table every slot counts as live.
class LiveSlots {
public:
    LiveSlots() = default;
    LiveSlots(const std::atomic<std::uint8_t>* table, std::uint32_t size) noexcept : table_(table), size_(size) {}

    bool known() const noexcept { return table_ != nullptr; }
    bool live(std::uint32_t slot) const noexcept {
        return !table_ || slot >= size_ || table_[slot].load(std::memory_order_relaxed) != 0;
    }

private:
    const std::atomic<std::uint8_t>* table_ = nullptr;
    std::uint32_t size_ = 0;
};

struct WorkerKeys {
    std::optional<std::uint32_t> slot;
    std::optional<std::array<std::uint8_t, 32>> server_key;
    int sockets_fd = -1;  // steering tables; -1 without steering
    int program_fd = -1;
    LiveSlots live_slots;
    std::uint32_t next_listener = 0;  // index of the next HTTP/3 listener this worker prepares
};

// The worker's record; empty in a process its master gave nothing (tests, a lone worker).
WorkerKeys& worker_keys() noexcept;

// Secrets derived from the server key, one per use.
std::array<std::uint8_t, 32> derive_static_secret(const std::array<std::uint8_t, 32>& server_key);
std::array<std::uint8_t, 64> derive_ticket_key(const std::array<std::uint8_t, 32>& server_key);
// The secret of the TLS listeners' session tickets (their keys rotate by slot from it).
std::array<std::uint8_t, 32> derive_tls_ticket_secret(const std::array<std::uint8_t, 32>& server_key);

}  // namespace kirvo::serving::quic
