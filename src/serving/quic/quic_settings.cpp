/*
 * Picks the certificate pair of a listener and works out its QUIC transport settings. The settings
 * begin with their defaults, take windows, stream limit, datagram queue and retry from the HTTP/3
 * tuning, and are then overridden by the QUIC keys that are present. Keys without effect are still
 * stored in the settings; a separate function lists them for reporting.
 */
#include "serving/quic/quic_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kirvo::serving::quic {

core::Result<CertificatePair> choose_certificate_pair(const std::vector<router::Site>& sites,
                                                      const std::vector<std::string>& site_names,
                                                      std::string_view address) {
    std::vector<CertificatePair> pairs;
    for (const auto& site : sites) {
        // A site outside the listener's name list, or without both a certificate and a key, is
        // skipped without an error, so a listener may mix TLS and plain sites.
        if (std::find(site_names.begin(), site_names.end(), site.name) == site_names.end()) continue;
        if (!site.ssl || site.ssl->ssl_certificate.empty() || site.ssl->ssl_certificate_key.empty()) continue;
        pairs.push_back({site.ssl->ssl_certificate.front(), site.ssl->ssl_certificate_key.front()});
    }
    if (pairs.empty()) return core::KirvoError::tls("no SSL certificates configured for HTTP/3");
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.certificate != b.certificate ? a.certificate < b.certificate : a.key < b.key;
    });
    // std::unique drops equal neighbours only, hence the sort. Pairs (b, k), (a, k), (b, k) sort
    // to (a, k), (b, k), (b, k) and leave two, which is refused. Paths are compared as text, so
    // two spellings of one file count as two pairs.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (pairs.size() > 1) {
        return core::KirvoError::config(
            fmt::format("listener {} has multiple TLS certificate pairs across sites; HTTP/3 currently requires a "
                        "single certificate per listener",
                        address));
    }
    return pairs.front();
}

namespace {

// Names match exactly, case included; anything else gives no value, which the caller turns into a
// configuration error.
std::optional<CongestionControl> congestion_control_named(std::string_view name) {
    if (name == "cubic") return CongestionControl::Cubic;
    if (name == "reno" || name == "newreno") return CongestionControl::Reno;
    if (name == "bbr") return CongestionControl::Bbr;
    if (name == "bbr2") return CongestionControl::Bbr2;
    return std::nullopt;
}

}  // namespace

core::Result<QuicSettings> make_quic_settings(const config::Http3Tuning& http3,
                                              const std::optional<config::QuicTuning>& quic) {
    QuicSettings s;
    // Initial and maximum windows start out equal. The QUIC keys further down can replace the
    // maximum but not the initial value.
    s.initial_max_data = http3.connection_window;
    s.max_connection_window = http3.connection_window;
    s.initial_max_stream_data = http3.stream_window;
    s.max_stream_window = http3.stream_window;
    s.initial_max_streams = http3.max_concurrent_streams;
    // Turns bytes into a count of 1350-byte datagrams: 16777216 / 1350 gives 12427. The lower
    // bound of 1 covers a buffer smaller than one datagram, where the division gives 0.
    s.datagram_queue = std::max<std::uint64_t>(1, http3.max_receive_buffer / 1350);
    s.retry = http3.retry;
    if (!quic) return s;

    const config::QuicTuning& q = *quic;
    using std::chrono::milliseconds;
    if (q.max_idle_timeout_ms) s.max_idle_timeout = milliseconds(*q.max_idle_timeout_ms);
    if (q.handshake_timeout_ms) s.handshake_timeout = milliseconds(*q.handshake_timeout_ms);
    // A key left out of the configuration keeps the transport's default.
    auto take = [](auto& field, const auto& v) {
        if (v) field = *v;
    };
    take(s.max_recv_udp_payload_size, q.max_recv_udp_payload_size);
    take(s.max_send_udp_payload_size, q.max_send_udp_payload_size);
    take(s.max_amplification_factor, q.max_amplification_factor);
    take(s.active_connection_id_limit, q.active_connection_id_limit);
    take(s.initial_congestion_window_packets, q.initial_congestion_window_packets);
    take(s.max_connection_window, q.max_connection_window);
    take(s.max_stream_window, q.max_stream_window);
    take(s.listen_backlog, q.listen_backlog);
    if (q.max_pacing_rate) s.max_pacing_rate = q.max_pacing_rate;
    if (q.cc_algorithm) {
        const auto cc = congestion_control_named(*q.cc_algorithm);
        if (!cc) {
            return core::KirvoError::config(fmt::format(
                "http3 listen error: unknown congestion control algorithm {}", *q.cc_algorithm));
        }
        s.cc = *cc;
    }
    take(s.enable_dgram, q.enable_dgram);
    take(s.enable_pacing, q.enable_pacing);
    take(s.discover_path_mtu, q.discover_path_mtu);
    take(s.enable_hystart, q.enable_hystart);
    take(s.disable_active_migration, q.disable_active_migration);
    take(s.enable_expensive_packet_count_metrics, q.enable_expensive_packet_count_metrics);
    take(s.enable_relaxed_loss_threshold, q.enable_relaxed_loss_threshold);
    take(s.grease, q.grease);
    // Copied as an optional, because unset has a meaning of its own here: the socket's offloads
    // are probed.
    s.enable_gso = q.enable_gso;
    return s;
}

// The views point at string literals, so they stay valid after the configuration is gone. A key is
// listed when it is present, even if its value is false or equals the default.
std::vector<std::string_view> quic_keys_without_effect(const std::optional<config::QuicTuning>& quic) {
    std::vector<std::string_view> out;
    if (!quic) return out;
    const config::QuicTuning& q = *quic;
    // The transport sets these itself: its amplification limit, congestion window, HyStart and
    // loss detection follow the protocol; it has no pacing-rate cap, no DATAGRAM support in the
    // HTTP layer and no extra packet counters.
    if (q.max_pacing_rate) out.push_back("max_pacing_rate");
    if (q.max_amplification_factor) out.push_back("max_amplification_factor");
    if (q.initial_congestion_window_packets) out.push_back("initial_congestion_window_packets");
    if (q.enable_dgram) out.push_back("enable_dgram");
    if (q.enable_hystart) out.push_back("enable_hystart");
    if (q.enable_expensive_packet_count_metrics) out.push_back("enable_expensive_packet_count_metrics");
    if (q.enable_relaxed_loss_threshold) out.push_back("enable_relaxed_loss_threshold");
    return out;
}

}  // namespace kirvo::serving::quic
