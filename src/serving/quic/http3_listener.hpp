#pragma once
// A prepared HTTP/3 listener: its bound UDP socket, the TLS credentials of its one certificate
// pair (loaded while the worker is still privileged), its transport settings and the secrets of
// its stateless packets. Receiving starts only once the HTTP services take it over.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tuning_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "serving/quic/quic_settings.hpp"

namespace kirvo::serving {

// Offloads the socket accepted when it was prepared.
struct QuicOffloads {
    bool gso = false;  // UDP segmentation offload on send
    bool gro = false;  // coalesced receive
};

class Http3Listener {
public:
    Http3Listener(std::string address, int fd, gnutls_certificate_credentials_t credentials,
                  quic::QuicSettings settings, QuicOffloads offloads);
    Http3Listener(const Http3Listener&) = delete;
    Http3Listener& operator=(const Http3Listener&) = delete;
    ~Http3Listener();

    const std::string& address() const noexcept { return address_; }
    int fd() const noexcept { return fd_; }
    // Hands the socket over; the listener keeps its credentials and settings.
    int take_fd() noexcept;
    gnutls_certificate_credentials_t credentials() const noexcept { return credentials_; }
    const quic::QuicSettings& settings() const noexcept { return settings_; }
    const QuicOffloads& offloads() const noexcept { return offloads_; }
    // Keys of Retry tokens, stateless resets and session tickets.
    const std::array<std::uint8_t, 32>& static_secret() const noexcept { return static_secret_; }
    const gnutls_datum_t& ticket_key() const noexcept { return ticket_key_; }
    // The steering key the connection IDs of this listener carry; none when the master handed
    // out no slot.
    const std::optional<std::uint16_t>& owner_key() const noexcept { return owner_key_; }
    void set_owner_key(std::uint16_t key) noexcept { owner_key_ = key; }

private:
    std::string address_;
    int fd_;
    gnutls_certificate_credentials_t credentials_;
    quic::QuicSettings settings_;
    QuicOffloads offloads_;
    std::array<std::uint8_t, 32> static_secret_{};
    gnutls_datum_t ticket_key_{nullptr, 0};
    std::optional<std::uint16_t> owner_key_;
};

// Takes over the bound UDP socket `udp_fd` (closed on every failure): chooses the certificate
// pair of the listener's sites, fills the transport settings (INFO "http3 transport tuned"),
// loads the certificate and key into memory and sets the socket up. Errors as the listener
// preparation describes them ("no SSL certificates configured for HTTP/3", "http3 listen error:
// {}", ...).
core::Result<std::shared_ptr<Http3Listener>> prepare_http3_listener(std::string_view address, int udp_fd,
                                                                    const std::vector<router::Site>& sites,
                                                                    const std::vector<std::string>& site_names,
                                                                    const config::Http3Tuning& http3,
                                                                    const std::optional<config::QuicTuning>& quic);

}  // namespace kirvo::serving
