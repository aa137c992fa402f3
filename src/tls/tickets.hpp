#pragma once
// Session tickets. With operator key files every worker and every restarted worker seals and
// opens tickets with the same keys: the file key in use is chosen by six-hour wall-clock slots
// (slot mod number of keys), tickets of the current and the previous slot's key open, and the
// keys that seal a ticket are derived from the file key alone. Without key files OpenSSL's own
// per-worker keys serve.

#include <array>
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

// What the listener installs: no tickets at all, OpenSSL's own producer, or the keyed one.
struct TicketSetup {
    enum class Mode : std::uint8_t { Off, Library, Keyed } mode = Mode::Off;
    std::shared_ptr<const KeyedTicketer> keyed;
};

// From the merged `ssl_session_tickets` and `ssl_session_ticket_key`. Tickets off with key files
// listed warns "ssl_session_ticket_key provided but ssl_session_tickets is off; disabling
// tickets". Key-file errors: Io "failed to read ssl_session_ticket_key {}: {}" and those of
// `parse_ticket_key`.
core::Result<TicketSetup> build_ticketer(const config::TlsSecurityConfig& policy);

}  // namespace kirvo::tls
