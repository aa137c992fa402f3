/*
 * Copies the serving settings out of the main configuration, turning its unsigned counts of
 * seconds and milliseconds into signed durations without overflow.
 */
#include "serving/settings.hpp"

#include <limits>

#include "config/main_config.hpp"

namespace kirvo::serving {

namespace {

// Seconds as milliseconds, saturating instead of overflowing on absurd values.
std::chrono::milliseconds secs(std::uint64_t s) {
    // Dividing the limit first keeps the product in range: anything above 9223372036854775 seconds
    // becomes 9223372036854775000 ms.
    constexpr std::uint64_t cap = std::numeric_limits<std::int64_t>::max() / 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(s > cap ? cap : s) * 1000);
}

std::chrono::milliseconds millis(std::uint64_t ms) {
    constexpr std::uint64_t cap = std::numeric_limits<std::int64_t>::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms > cap ? cap : ms));
}

}  // namespace

// Fields not assigned here, `http1_send_timeout` and `pages`, keep the defaults of the struct.
ServingSettings ServingSettings::from_main(const config::MainConfig& main) {
    ServingSettings s;
    s.tcp_nodelay = main.tcp_nodelay;
    s.tcp_nopush = main.tcp_nopush;
    // Configured in milliseconds, unlike the other times here, hence the other helper.
    s.tls_handshake_timeout = millis(main.tls_handshake_timeout_ms);
    s.http1_header_read_timeout = secs(main.http1_header_read_timeout_secs);
    s.http2_max_concurrent_streams = main.http2_max_concurrent_streams;
    s.http2_max_pending_accept_reset_streams = main.http2_max_pending_accept_reset_streams;
    s.http2_keep_alive_interval = secs(main.http2_keep_alive_interval_secs);
    s.http2_keep_alive_timeout = secs(main.http2_keep_alive_timeout_secs);
    return s;
}

}  // namespace kirvo::serving
