/*
 * Fills a settings record from the children of a QUIC or HTTP/3 tuning block by matching each
 * child against a table of rows. A row ties a directive name to a pointer to the member that
 * receives its value. The parse functions start from a default-built record and hand it, with one
 * child at a time, to the table, so a member that no child sets keeps its default. The tables are
 * shared between calls, while each record belongs to its own call.
 */
#include "config/tuning_config.hpp"

#include "config/directive_table.hpp"

namespace kirvo::config {

namespace {

// These blocks never warn: unknown keys and unreadable values are ignored silently.
const ParseContext kSilent{};

const DirectiveTable<QuicTuning>& quic_table() {
    using Q = QuicTuning;
    // Built once, on the first call; C++ runs this initialisation a single time even when several
    // threads arrive together. Static lifetime is also what keeps the returned reference valid.
    static const DirectiveTable<Q> table{
        rows::number("max_pacing_rate", &Q::max_pacing_rate),
        rows::number("max_idle_timeout_ms", &Q::max_idle_timeout_ms),
        rows::number("handshake_timeout_ms", &Q::handshake_timeout_ms),
        rows::number("max_recv_udp_payload_size", &Q::max_recv_udp_payload_size),
        rows::number("max_send_udp_payload_size", &Q::max_send_udp_payload_size),
        rows::number("max_amplification_factor", &Q::max_amplification_factor),
        rows::number("active_connection_id_limit", &Q::active_connection_id_limit),
        rows::number("initial_congestion_window_packets", &Q::initial_congestion_window_packets),
        rows::number("max_connection_window", &Q::max_connection_window),
        rows::number("max_stream_window", &Q::max_stream_window),
        rows::number("listen_backlog", &Q::listen_backlog),
        rows::text("cc_algorithm", &Q::cc_algorithm),
        rows::flag("enable_gso", &Q::enable_gso),
        rows::flag("enable_dgram", &Q::enable_dgram),
        rows::flag("enable_pacing", &Q::enable_pacing),
        rows::flag("discover_path_mtu", &Q::discover_path_mtu),
        rows::flag("enable_hystart", &Q::enable_hystart),
        rows::flag("disable_active_migration", &Q::disable_active_migration),
        rows::flag("enable_expensive_packet_count_metrics", &Q::enable_expensive_packet_count_metrics),
        rows::flag("enable_relaxed_loss_threshold", &Q::enable_relaxed_loss_threshold),
        rows::flag("grease", &Q::grease),
    };
    return table;
}

const DirectiveTable<Http3Tuning>& http3_table() {
    using H = Http3Tuning;
    static const DirectiveTable<H> table{
        rows::number("max_concurrent_streams", &H::max_concurrent_streams),
        rows::number("max_handshakes_per_sec", &H::max_handshakes_per_sec),
        rows::number("max_receive_buffer", &H::max_receive_buffer),
        rows::number("stream_window", &H::stream_window),
        rows::number("connection_window", &H::connection_window),
        rows::flag("retry", &H::retry),
    };
    return table;
}

}  // namespace

QuicTuning parse_quic_tuning(const ConfigDirective& directive) {
    QuicTuning out;
    for (const auto& child : children_of(directive)) quic_table().apply(out, child, kSilent);
    return out;
}

Http3Tuning parse_http3_tuning(const ConfigDirective& directive) {
    // Starts from the numbers in Http3Tuning, so a block that holds only `retry` still gives 256
    // concurrent streams.
    Http3Tuning out;
    for (const auto& child : children_of(directive)) http3_table().apply(out, child, kSilent);
    return out;
}

}  // namespace kirvo::config
