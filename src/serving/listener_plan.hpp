#pragma once
// One planned listening endpoint, and the same endpoint with its sockets bound. The worker's
// start-up builds them; the HTTP services take them over.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/tuning_config.hpp"

namespace kirvo::serving {

struct ListenerPlan {
    std::string address;  // normalized listen address, e.g. 0.0.0.0:443 or [::]:8443
    bool tls = false;
    bool http1 = false;
    bool http2 = false;
    bool http3 = false;   // HTTP/3 over QUIC on a UDP socket of the same address
    std::optional<std::vector<std::string>> ssl_protocols;
    std::optional<config::Http3Tuning> http3_tuning;
    std::optional<config::QuicTuning> quic_tuning;  // none: the QUIC library's values
    std::vector<std::string> sites;                  // first-appearance order, no repeats

    bool operator==(const ListenerPlan&) const = default;
};

// The receiving end of a prepared HTTP/3 listener's queue of incoming QUIC connections.
class Http3Listener;

// A plan with its sockets. It owns its descriptor: releasing a record that was never handed
// over closes it (-1 means no socket and is never closed).
struct PreboundListener {
    ListenerPlan plan;
    int tcp_fd = -1;
    std::shared_ptr<Http3Listener> http3_listener;

    PreboundListener() = default;
    PreboundListener(ListenerPlan p, int fd, std::shared_ptr<Http3Listener> h3 = nullptr)
        : plan(std::move(p)), tcp_fd(fd), http3_listener(std::move(h3)) {}
    PreboundListener(PreboundListener&& other) noexcept;
    PreboundListener& operator=(PreboundListener&& other) noexcept;
    PreboundListener(const PreboundListener&) = delete;
    PreboundListener& operator=(const PreboundListener&) = delete;
    ~PreboundListener();

    // Hands the descriptor over: the caller owns it from now on; the record holds -1.
    int take_tcp_fd() noexcept {
        int fd = tcp_fd;
        tcp_fd = -1;
        return fd;
    }
};

}  // namespace kirvo::serving
