#pragma once
// The connection settings the serving layer reads from the main configuration, held apart so
// that tests can set them directly.

#include <chrono>
#include <cstdint>
#include <memory>

namespace kirvo::config {
struct MainConfig;
struct Pages;
}

namespace kirvo::serving {

struct ServingSettings {
    bool tcp_nodelay = true;
    bool tcp_nopush = false;
    std::chrono::milliseconds tls_handshake_timeout{5000};
    std::chrono::milliseconds http1_header_read_timeout{10000};
    std::uint32_t http2_max_concurrent_streams = 512;
    std::uint64_t http2_max_pending_accept_reset_streams = 128;
    std::chrono::milliseconds http2_keep_alive_interval{15000};
    std::chrono::milliseconds http2_keep_alive_timeout{10000};
    // An HTTP/1.x answer whose writing makes no progress for this long ends its connection, so
    // that a client that stops reading does not hold it (and what it serves) forever. Fixed:
    // no directive sets it.
    std::chrono::milliseconds http1_send_timeout{60000};
    // The templates of the error pages a connection answers with before any site is known
    // (a request target too long to read); the built-in page when none.
    std::shared_ptr<const config::Pages> pages;

    static ServingSettings from_main(const config::MainConfig& main);
};

}  // namespace kirvo::serving
