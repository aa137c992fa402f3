#pragma once
// TLS towards backends: the client configuration built once per upstream TLS policy, the
// system root certificates loaded once per process, and the verifier that stands in when the
// operator switched verification off.

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kirvo::router {

// TLS versions a `proxy_ssl_protocols` list asks for, in entry order (repeats kept), and the
// entries that were neither a version nor an old version dropped silently.
struct UpstreamTlsVersions {
    std::vector<int> versions;            // TLS1_2_VERSION, TLS1_3_VERSION
    std::vector<std::string> unsupported;  // entries as configured
};
UpstreamTlsVersions parse_upstream_tls_versions(const std::vector<std::string>& entries);

// The trust anchors of the system bundle (SSL_CERT_FILE when set, else the usual locations):
// one list per process, read on the first call.
struct RootStore {
    std::vector<std::shared_ptr<X509>> anchors;
};
RootStore load_native_root_store();

// Accepts every server certificate chain for every name, without looking at it. OpenSSL still
// checks that the server's handshake signature matches the certificate it presented.
struct NoCertificateVerification {
    static int verify_server_cert(X509_STORE_CTX* ctx, void* arg) noexcept;
};

// The client configuration: the cipher suites and key-exchange groups below, TLS 1.2 and 1.3 or
// the listed versions, server authentication against the system roots (or none), no client
// certificate. Host names and ALPN are set per connection.
struct UpstreamTlsConfig {
    std::shared_ptr<boost::asio::ssl::context> context;
    bool verify = true;
    int min_version = 0;  // 0: the defaults
    int max_version = 0;
};
std::shared_ptr<const UpstreamTlsConfig> build_upstream_tls_config(
    const std::optional<std::vector<std::string>>& ssl_protocols, bool verify);

// The TLS 1.3 suites and TLS 1.2 ciphers (OpenSSL names) and groups the configuration offers.
inline constexpr const char* kUpstreamTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* kUpstreamTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* kUpstreamGroups = "X25519:P-256:P-384";

}  // namespace kirvo::router
