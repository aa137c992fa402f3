#pragma once
// What an HTTP/3 listener is set up with, decided from configuration alone: its one certificate
// pair and its QUIC transport settings. Pure: no socket, no library state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tuning_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"

namespace kirvo::serving::quic {

struct CertificatePair {
    std::string certificate;  // PEM chain file
    std::string key;          // PEM private key file
    bool operator==(const CertificatePair&) const = default;
};

// The first certificate and first key of every listed site that has both; one distinct pair
// must remain. TlsError "no SSL certificates configured for HTTP/3", or ConfigError "listener {}
// has multiple TLS certificate pairs across sites; ...".
core::Result<CertificatePair> choose_certificate_pair(const std::vector<router::Site>& sites,
                                                      const std::vector<std::string>& site_names,
                                                      std::string_view address);

enum class CongestionControl : std::uint8_t { Reno, Cubic, Bbr, Bbr2 };

// The transport settings of a listener. Durations are exact (1500 ms stays 1.5 s).
struct QuicSettings {
    std::uint64_t initial_max_data = 33554432;
    std::uint64_t initial_max_stream_data = 16777216;  // bidi local, bidi remote and uni alike
    std::uint64_t initial_max_streams = 256;            // bidi and uni alike
    std::uint64_t datagram_queue = 12427;               // DATAGRAM receive and send queues, in datagrams
    bool retry = true;
    std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(56);
    std::optional<std::chrono::nanoseconds> handshake_timeout;
    std::uint64_t max_recv_udp_payload_size = 1350;
    std::uint64_t max_send_udp_payload_size = 1350;
    std::uint64_t max_amplification_factor = 3;
    std::uint64_t active_connection_id_limit = 2;
    std::uint64_t initial_congestion_window_packets = 10;
    std::uint64_t max_connection_window = 33554432;
    std::uint64_t max_stream_window = 16777216;
    std::uint64_t listen_backlog = 1024;
    CongestionControl cc = CongestionControl::Cubic;
    std::optional<std::uint64_t> max_pacing_rate;
    bool enable_dgram = true;
    bool enable_pacing = false;
    bool discover_path_mtu = false;
    bool enable_hystart = true;
    bool disable_active_migration = true;
    bool enable_expensive_packet_count_metrics = false;
    bool enable_relaxed_loss_threshold = false;
    bool grease = true;
    // Socket offloads: unset probes them all; set tries segmentation offload only when true.
    std::optional<bool> enable_gso;

    bool operator==(const QuicSettings&) const = default;
};

// Fills the settings from the HTTP/3 tuning, then from each set member of the QUIC tuning. An
// unknown congestion-control name fails with ConfigError "http3 listen error: {}".
core::Result<QuicSettings> make_quic_settings(const config::Http3Tuning& http3,
                                              const std::optional<config::QuicTuning>& quic);

// The configured QUIC keys that this transport does not act on, in key order (reported once at
// DEBUG when the listener starts).
std::vector<std::string_view> quic_keys_without_effect(const std::optional<config::QuicTuning>& quic);

}  // namespace kirvo::serving::quic
