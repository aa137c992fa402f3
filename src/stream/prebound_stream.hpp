#pragma once
// One layer-4 service with the socket bound for it before the privilege drop. The stream
// services take it over.

#include <utility>

#include "config/stream_config.hpp"

namespace kirvo::stream {

// Owns its descriptors: releasing a record that was never handed over closes them (-1 means
// no socket and is never closed).
struct PreboundStream {
    config::StreamProxyConfig config;
    int tcp_fd = -1;
    int udp_fd = -1;
    bool proxy_protocol = false;

    PreboundStream() = default;
    PreboundStream(config::StreamProxyConfig c, int tcp, int udp, bool proxy)
        : config(std::move(c)), tcp_fd(tcp), udp_fd(udp), proxy_protocol(proxy) {}
    PreboundStream(PreboundStream&& other) noexcept;
    PreboundStream& operator=(PreboundStream&& other) noexcept;
    PreboundStream(const PreboundStream&) = delete;
    PreboundStream& operator=(const PreboundStream&) = delete;
    ~PreboundStream();
};

}  // namespace kirvo::stream
