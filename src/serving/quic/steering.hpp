#pragma once
// Steering of QUIC packets to the socket that owns their connection. Every worker binds its own
// UDP socket per HTTP/3 address with SO_REUSEPORT, and during a reload the old and new workers
// share the address; the kernel's 4-tuple hash would hand a connection's packets to whichever
// socket it picks whenever the set of sockets or the client's address changes. Every connection
// ID a socket issues starts with its steering key; a reuseport program reads that key from the
// destination connection ID and picks the socket registered under it. Packets without a usable
// key (a client's first Initial, an ID whose owner is gone) go to a socket of the workers that
// currently accept new connections, chosen by the packet's hash.
//
// The master creates the tables and the program once and hands them to every worker it starts;
// each worker registers its socket before it drops its privileges.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace kirvo::serving::quic {

// Worker slots the master hands out, and HTTP/3 listeners one worker can register.
inline constexpr std::uint32_t kSteeringSlots = 1024;
inline constexpr std::uint32_t kListenersPerSlot = 16;
// Bytes of a connection ID that carry its owner: the key (two bytes) and a check byte that keeps
// a client's random ID from looking like a key.
inline constexpr std::size_t kOwnerBytes = 3;

// The key of listener `listener` of the worker in `slot`; none when either is out of range.
std::optional<std::uint16_t> steering_key(std::uint32_t slot, std::uint32_t listener) noexcept;
// The key of TCP listener `listener` of the worker in `slot` (a range of its own: a TCP
// connection carries no owner; new ones go to the workers that take new connections, and so
// do those a closing listener still holds).
std::optional<std::uint16_t> tcp_steering_key(std::uint32_t slot, std::uint32_t listener) noexcept;
// Writes the owner bytes of `key` at the start of a connection ID.
void encode_owner(std::uint8_t* cid, std::uint16_t key) noexcept;
// The key a connection ID carries, when its owner bytes are well formed.
std::optional<std::uint16_t> decode_owner(std::span<const std::uint8_t> cid) noexcept;

// The master's tables and program. Descriptors are close-on-exec; the spawn step passes them on.
class SteeringTables {
public:
    SteeringTables() = default;
    SteeringTables(SteeringTables&& other) noexcept;
    SteeringTables& operator=(SteeringTables&& other) noexcept;
    SteeringTables(const SteeringTables&) = delete;
    SteeringTables& operator=(const SteeringTables&) = delete;
    ~SteeringTables();

    // Fails with the Io error of the kernel (no privilege for it, or no such program type).
    static core::Result<SteeringTables> create();

    int sockets_fd() const noexcept { return sockets_; }
    int program_fd() const noexcept { return program_; }
    // The slots of the workers that take new connections.
    core::Status set_accepting(std::span<const std::uint32_t> slots) const;

private:
    int sockets_ = -1;
    int accepting_ = -1;
    int program_ = -1;
};

// Registers the bound UDP socket (or listening TCP socket) `fd` under `key` and attaches the
// program to its socket group.
core::Status join_steering(int fd, int sockets_fd, int program_fd, std::uint16_t key);

}  // namespace kirvo::serving::quic
