// The connection settings taken from the main configuration.

#include <gtest/gtest.h>

#include "config/main_config.hpp"
#include "serving/settings.hpp"

using namespace kirvo;
using namespace std::chrono_literals;

// Converts a `MainConfig` three times: untouched to pin the defaults, with the listed fields
// changed to show that each one arrives, and with an extreme timeout. Plain numbers become
// durations on the way, the handshake limit from milliseconds and the others from seconds.
TEST(ServingSettings, FilledFromTheMainConfiguration) {
    config::MainConfig main;
    auto d = serving::ServingSettings::from_main(main);
    EXPECT_TRUE(d.tcp_nodelay);
    EXPECT_FALSE(d.tcp_nopush);
    EXPECT_EQ(d.tls_handshake_timeout, 5000ms);
    EXPECT_EQ(d.http1_header_read_timeout, 10s);
    EXPECT_EQ(d.http2_max_concurrent_streams, 512u);
    EXPECT_EQ(d.http2_max_pending_accept_reset_streams, 128u);
    EXPECT_EQ(d.http2_keep_alive_interval, 15s);
    EXPECT_EQ(d.http2_keep_alive_timeout, 10s);

    // Every value differs from its default and the numbers differ from each other, so a field that
    // is forgotten or crossed with another shows up.
    main.tcp_nodelay = false;
    main.tcp_nopush = true;
    main.tls_handshake_timeout_ms = 250;
    main.http1_header_read_timeout_secs = 3;
    main.http2_max_concurrent_streams = 7;
    main.http2_max_pending_accept_reset_streams = 9;
    main.http2_keep_alive_interval_secs = 1;
    main.http2_keep_alive_timeout_secs = 2;
    auto s = serving::ServingSettings::from_main(main);
    EXPECT_FALSE(s.tcp_nodelay);
    EXPECT_TRUE(s.tcp_nopush);
    EXPECT_EQ(s.tls_handshake_timeout, 250ms);
    EXPECT_EQ(s.http1_header_read_timeout, 3s);
    EXPECT_EQ(s.http2_max_concurrent_streams, 7u);
    EXPECT_EQ(s.http2_max_pending_accept_reset_streams, 9u);
    EXPECT_EQ(s.http2_keep_alive_interval, 1s);
    EXPECT_EQ(s.http2_keep_alive_timeout, 2s);

    // Absurd values saturate instead of wrapping.
    main.http1_header_read_timeout_secs = ~std::uint64_t(0);
    // All bits set would be -1 as a signed 64-bit count and fail here; the result has to exceed a
    // hundred years, 876,000 hours.
    EXPECT_GT(serving::ServingSettings::from_main(main).http1_header_read_timeout, 24h * 365 * 100);
}
