#pragma once
// Session tickets. With operator key files every worker and every restarted worker seals and
// opens tickets with the same keys: the file key in use is chosen by six-hour wall-clock slots
// (slot mod number of keys), tickets of the current and the previous slot's key open, and the
// keys that seal a ticket are derived from the file key alone. Without key files the keys of each
// six-hour slot are derived from the secret every worker of one master shares, so that a client
// resumes whichever worker takes its connection, also after a reload; a key taken from a running
// process opens the tickets of at most two slots. A process without that secret (a lone worker)
// makes random keys of its own.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"

namespace kirvo::tls {

// The 32-byte key of a key file's content: hex form (only hex digits, blanks, CR and LF; at
// least 64 digits, an even number; the first 32 decoded bytes) or raw form (any other content
// of at least 32 bytes; its first 32 bytes). Errors name `path`: TlsError
// "invalid ssl_session_ticket_key {}: expected 32-byte key or hex" and
// "invalid ssl_session_ticket_key {}: expected at least 32 bytes".
core::Result<std::array<unsigned char, 32>> parse_ticket_key(std::string_view content, const std::string& path);

class KeyedTicketer {
public:
    static constexpr std::uint64_t kSlotSeconds = 21600;
    static constexpr std::uint32_t kLifetimeSeconds = 43200;

    // What seals one ticket: the name that identifies the file key inside the ticket, the
    // cipher key and the MAC key, all derived from the file key.
    struct TicketKey {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipher_key{};
        std::array<unsigned char, 32> mac_key{};
    };

    // One entry per key file, in order; `keys` not empty. Fails only when OpenSSL cannot
    // derive keys (TlsError "failed to derive session ticket keys").
    static core::Result<std::shared_ptr<const KeyedTicketer>> create(
        const std::vector<std::array<unsigned char, 32>>& keys);

    // The index of the key current at `unix_seconds`.
    std::size_t current_index(std::uint64_t unix_seconds) const noexcept;
    // The indices that open a ticket at `unix_seconds`: the current one, then the previous
    // slot's when there are at least two keys.
    std::vector<std::size_t> accepted_indices(std::uint64_t unix_seconds) const;

    const TicketKey& key(std::size_t i) const { return keys_[i]; }
    std::size_t size() const noexcept { return keys_.size(); }

private:
    KeyedTicketer() = default;
    std::vector<TicketKey> keys_;
};

// The secret from which the workers of one master derive the same ticket keys.
using TicketSecret = std::array<unsigned char, 32>;

// Keys that change every six-hour slot: derived from `TicketSecret` and the slot number when a
// secret is given (the same in every process that holds it), random and private to this process
// otherwise. The key of each slot is made before the slot begins (by the first ticket operation
// of the slot before) and is dropped two slots later. Tickets of the current and the previous
// slot open. Every handshake reads the keys without a lock: each ring entry is tagged with its
// slot and a reader keeps a copy only when the tag was the same before and after copying.
class RotatingTicketer {
public:
    using TicketKey = KeyedTicketer::TicketKey;
    enum class Opened : std::uint8_t { No, Current, Previous };

    // Makes the keys of the slot of `unix_seconds` and of the next one (and, derived, of the one
    // before). Fails only when the random source or the key derivation does (TlsError "failed to
    // make session ticket keys").
    static core::Result<std::shared_ptr<const RotatingTicketer>> create(
        std::uint64_t unix_seconds, const std::optional<TicketSecret>& secret = std::nullopt);

    // The key that seals a ticket at `unix_seconds`; nothing when it cannot be had at once.
    std::optional<TicketKey> sealing_key(std::uint64_t unix_seconds) const;
    // The key named `name` (16 bytes) among those of the current and the previous slot.
    Opened opening_key(std::uint64_t unix_seconds, const unsigned char* name, TicketKey& out) const;

private:
    static constexpr std::size_t kRing = 4;
    static constexpr std::size_t kWords = sizeof(TicketKey) / sizeof(std::uint64_t);
    static_assert(sizeof(TicketKey) % sizeof(std::uint64_t) == 0);
    static_assert(std::is_trivially_copyable_v<TicketKey>);
    struct Entry {
        std::atomic<std::uint64_t> tag{0};  // slot + 1; 0 while empty or being written
        std::array<std::atomic<std::uint64_t>, kWords> words{};
    };

    RotatingTicketer() = default;
    bool load(std::uint64_t slot, TicketKey& out) const;
    // Makes the key of `slot` unless it exists; false when another thread is making one.
    bool make(std::uint64_t slot) const;

    std::optional<TicketSecret> secret_;
    mutable std::array<Entry, kRing> ring_;
    mutable std::atomic_flag writing_ = ATOMIC_FLAG_INIT;
};

// What the listener installs: no tickets at all, rotating keys (shared by the workers when they
// come from the master's secret), or the keys of the operator's files.
struct TicketSetup {
    enum class Mode : std::uint8_t { Off, Rotating, Keyed } mode = Mode::Off;
    std::shared_ptr<const KeyedTicketer> keyed;
    std::shared_ptr<const RotatingTicketer> rotating;
};

// Whole seconds since 1970 by the wall clock (negative before), as ticket keys are chosen.
std::int64_t ticket_clock_now() noexcept;
// Replaces that clock (tests move it across slots); null restores the system clock.
void set_ticket_clock(std::int64_t (*clock)() noexcept) noexcept;

// From the merged `ssl_session_tickets` and `ssl_session_ticket_key`. Tickets off with key files
// listed warns "ssl_session_ticket_key provided but ssl_session_tickets is off; disabling
// tickets". Tickets on without key files gives the rotating keys, derived from `shared` when
// given. Key-file errors: Io "failed to read ssl_session_ticket_key {}: {}" and those of
// `parse_ticket_key`.
core::Result<TicketSetup> build_ticketer(const config::TlsSecurityConfig& policy,
                                         const std::optional<TicketSecret>& shared = std::nullopt);

}  // namespace kirvo::tls
