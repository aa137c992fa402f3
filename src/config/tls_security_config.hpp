#pragma once
// The TLS settings of one site, as read from its server block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kirvo::config {

struct SslConfCommand {
    std::string name;
    std::string value;

    bool operator==(const SslConfCommand&) const = default;
};

enum class SslVerifyClient : std::uint8_t { Off = 0, Optional = 1, Required = 2 };

// Created with these defaults by the first TLS-settings directive of a server block that has a
// usable value; the TLS layer also starts from `default_config()` when it merges sites.
struct TlsSecurityConfig {
    std::optional<std::vector<std::string>> ssl_protocols;
    std::string min_tls_version = "1.2";
    std::vector<std::string> ssl_ciphers = default_ciphers();
    std::vector<std::string> ssl_session_ticket_key;
    std::optional<std::string> ssl_stapling_file;
    std::optional<std::string> ssl_stapling_responder;
    std::optional<std::string> ssl_ocsp_responder;
    std::optional<std::string> ssl_trusted_certificate;
    std::optional<std::string> ssl_client_certificate;
    std::optional<std::string> ssl_dhparam;
    std::optional<std::vector<std::string>> ssl_ecdh_curve;
    std::optional<std::string> ssl_password_file;
    std::vector<SslConfCommand> ssl_conf_command;
    std::optional<std::uint64_t> ssl_buffer_size;
    std::uint64_t ssl_session_cache = 512;    // sessions
    std::uint64_t ssl_session_timeout = 300;  // seconds
    std::uint32_t ssl_verify_depth = 1;
    bool ssl_prefer_server_ciphers = false;
    bool ssl_session_tickets = true;
    bool ssl_stapling = false;
    bool ssl_stapling_verify = false;
    bool ssl_early_data = false;
    std::optional<bool> ssl_ocsp;
    SslVerifyClient ssl_verify_client = SslVerifyClient::Off;

    // The nine suites used when `ssl_ciphers` is not given.
    static std::vector<std::string> default_ciphers() {
        return {"TLS13_AES_256_GCM_SHA384",
                "TLS13_CHACHA20_POLY1305_SHA256",
                "TLS13_AES_128_GCM_SHA256",
                "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
    }
    // The record with every default (`default` is a keyword).
    static TlsSecurityConfig default_config() { return TlsSecurityConfig{}; }

    bool operator==(const TlsSecurityConfig&) const = default;
};

// A site's TLS block record; no directive fills it. The routing table prefers it when present.
struct SslConfig {
    std::vector<std::string> ssl_certificate;
    std::vector<std::string> ssl_certificate_key;
    std::optional<TlsSecurityConfig> security;

    bool operator==(const SslConfig&) const = default;
};

}  // namespace kirvo::config
