#pragma once
// The protocol policy of a listener: the merged settings' texts turned into the cipher suites,
// protocol versions and key-exchange groups the server configuration uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"

namespace kirvo::tls {

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

struct CipherSuite {
    std::string_view name;         // the configuration's name
    std::string_view openssl_name;  // OpenSSL's name of the same suite
    TlsVersion version;
};

// The nine suites, in the order of the default `ssl_ciphers` list.
const std::vector<CipherSuite>& known_cipher_suites();

enum class KxGroup : std::uint8_t { X25519, P256, P384 };

struct ProtocolVersions {
    bool tls12 = false;
    bool tls13 = false;
    bool operator==(const ProtocolVersions&) const = default;
};

struct ResolvedPolicy {
    std::vector<const CipherSuite*> suites;  // preference order, repeats kept
    ProtocolVersions versions;
    std::vector<KxGroup> groups;
};

// Recognised names in order; none recognised (or none given) gives all nine.
std::vector<const CipherSuite*> resolve_cipher_suites(const std::vector<std::string>& names);

// From `ssl_protocols` when set, else from `min_tls_version`. Errors (TlsError): "unsupported
// ssl_protocols entry {}", "invalid ssl_protocols entry {}", "ssl_protocols resolved to no
// supported versions".
core::Result<ProtocolVersions> resolve_protocol_versions(const std::optional<std::vector<std::string>>& ssl_protocols,
                                                         std::string_view min_tls_version);

// X25519, P-256, P-384 when unset, empty or only "auto". Error: TlsError "unsupported
// ssl_ecdh_curve entry {}".
core::Result<std::vector<KxGroup>> resolve_groups(const std::optional<std::vector<std::string>>& curves);

// All three in order, then the check that some suite belongs to an enabled version (TlsError
// "tls version error: unexpected error: no usable cipher suites configured").
core::Result<ResolvedPolicy> resolve_policy(const config::TlsSecurityConfig& policy);

// OpenSSL's configuration strings: TLS 1.3 suites, TLS 1.2 suites, groups (repeats removed).
std::string openssl_tls13_suites(const std::vector<const CipherSuite*>& suites);
std::string openssl_tls12_suites(const std::vector<const CipherSuite*>& suites);
std::string openssl_groups(const std::vector<KxGroup>& groups);

// The names the program shows for a negotiated version and suite: "TLSv1_2", "TLSv1_3";
// "TLS13_AES_128_GCM_SHA256" for the standard "TLS_AES_128_GCM_SHA256", TLS 1.2 standard
// names unchanged.
std::optional<std::string> version_display_name(int openssl_version);
std::string suite_display_name(std::string_view standard_name);

}  // namespace kirvo::tls
