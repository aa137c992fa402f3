#pragma once
// What the master shares with its workers for HTTP/3: one server key made at master start (the
// workers derive the secrets of Retry tokens, stateless resets and session tickets from it), a
// steering slot per live worker with a table of the slots in use that the workers read, and the
// kernel's steering tables (which steer new TCP connections too: to the workers that take new
// connections, never to a draining one). The key travels in a sealed memory file, never in the
// environment; the environment names the descriptors. Beside them, one word every worker maps
// to write: when a request of any of them last began to wait for a FastCGI server's child that
// kept connections hold (so that every worker lets its kept connections go).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "serving/quic/steering.hpp"

namespace kirvo::lifecycle {

// "slot:key descriptor:sockets table descriptor:program descriptor:live slots descriptor:FastCGI
// waits descriptor" (-1 where absent).
inline constexpr const char* QUIC_SHARE_ENV = "KIRVO_QUIC_SHARE";

class QuicShare {
public:
    // Makes the key; steering tables when the kernel allows them (INFO when not: packets then
    // follow the kernel's hash alone).
    static core::Result<std::shared_ptr<QuicShare>> create();
    ~QuicShare();

    // The lowest free slot, or none when every slot is taken. The table of live slots follows.
    std::optional<std::uint32_t> acquire_slot();
    void release_slot(std::uint32_t slot);

    // The environment entry of a worker in `slot` (none: no slot).
    std::string environment_entry(std::optional<std::uint32_t> slot) const;
    // The descriptors a worker must inherit.
    std::vector<int> inherited_descriptors() const;

    // Whether the kernel's steering tables exist (new TCP connections and QUIC packets are
    // steered by the program; without it, by the kernel's hash).
    bool steers() const noexcept { return tables_.has_value(); }

    // The slots of the workers that take new connections; failures are logged.
    void set_accepting(std::span<const std::uint32_t> slots) const;

private:
    QuicShare() = default;
    void mark(std::uint32_t slot, bool live);

    int key_fd_ = -1;
    int live_fd_ = -1;  // one byte a slot, mapped at `live_`
    int waits_fd_ = -1;  // the FastCGI waits' word, which only the workers map
    std::uint8_t* live_ = nullptr;
    std::optional<serving::quic::SteeringTables> tables_;
    std::set<std::uint32_t> used_;
};

// Run in the worker role while the process has one thread: reads the key and the descriptors
// named by the environment into the worker's HTTP/3 record and removes the entry.
void adopt_quic_share();

}  // namespace kirvo::lifecycle
