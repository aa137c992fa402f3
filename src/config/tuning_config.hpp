/*
 * Holds the QUIC and HTTP/3 tuning values, with two ways to treat a setting that was not given.
 * The QUIC record keeps it as an empty optional, so a reader can tell it from a written zero or
 * false. The HTTP/3 record carries concrete defaults, so its result does not show whether a value
 * was written.
 */
#pragma once
// QUIC transport and HTTP/3 settings, read from `quic_tuning { }` and `http3_tuning { }`.

#include <cstdint>
#include <optional>
#include <string>

#include "config/syntax.hpp"

namespace kirvo::config {

// Every member unset leaves the transport's own default in force.
struct QuicTuning {
    std::optional<std::uint64_t> max_pacing_rate;
    std::optional<std::uint64_t> max_idle_timeout_ms;
    std::optional<std::uint64_t> handshake_timeout_ms;
    std::optional<std::uint64_t> max_recv_udp_payload_size;
    std::optional<std::uint64_t> max_send_udp_payload_size;
    std::optional<std::uint64_t> max_amplification_factor;
    std::optional<std::uint64_t> active_connection_id_limit;
    std::optional<std::uint64_t> initial_congestion_window_packets;
    std::optional<std::uint64_t> max_connection_window;
    std::optional<std::uint64_t> max_stream_window;
    std::optional<std::uint64_t> listen_backlog;
    std::optional<std::string> cc_algorithm;
    // The flags have three states. Testing the optional itself tells only whether a value is
    // present, so a written false must be read through the contained value.
    std::optional<bool> enable_gso;
    std::optional<bool> enable_dgram;
    std::optional<bool> enable_pacing;
    std::optional<bool> discover_path_mtu;
    std::optional<bool> enable_hystart;
    std::optional<bool> disable_active_migration;
    std::optional<bool> enable_expensive_packet_count_metrics;
    std::optional<bool> enable_relaxed_loss_threshold;
    std::optional<bool> grease;
    bool operator==(const QuicTuning&) const = default;
};

struct Http3Tuning {
    std::uint64_t max_concurrent_streams = 256;
    std::uint64_t max_handshakes_per_sec = 1000;
    std::uint64_t max_receive_buffer = 16777216;
    // 16777216 is 16 * 1024 * 1024, and the connection window below is twice that. Both are
    // 32-bit, so neither can hold more than 4294967295.
    std::uint32_t stream_window = 16777216;
    std::uint32_t connection_window = 33554432;
    bool retry = true;
    bool operator==(const Http3Tuning&) const = default;
};

// Both always give a record; unknown keys and unreadable values are ignored silently.
QuicTuning parse_quic_tuning(const ConfigDirective& directive);
Http3Tuning parse_http3_tuning(const ConfigDirective& directive);

}  // namespace kirvo::config
