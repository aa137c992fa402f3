#pragma once
// Client-certificate verification of a listener: the CA file's certificates as trust anchors,
// the mode (optional or required) and the longest chain a client may send.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"
#include "tls/ossl.hpp"

namespace kirvo::tls {

inline constexpr const char* kChainTooDeep = "client certificate chain exceeds ssl_verify_depth";

class ClientVerifier {
public:
    ClientVerifier(config::SslVerifyClient mode, std::uint32_t max_depth, X509StorePtr store,
                   STACK_OF(X509_NAME) * subjects);
    ~ClientVerifier();
    ClientVerifier(const ClientVerifier&) = delete;
    ClientVerifier& operator=(const ClientVerifier&) = delete;

    config::SslVerifyClient mode() const noexcept { return mode_; }
    // 0: the chain length is not limited.
    std::uint32_t max_depth() const noexcept { return max_depth_; }
    bool mandatory() const noexcept { return mode_ == config::SslVerifyClient::Required; }
    std::size_t anchor_count() const noexcept;

    // Requests client certificates on `ctx`, names the anchors' subjects in the request and
    // checks the chain length before the standard validation. `this` must outlive `ctx`'s use.
    void install(SSL_CTX* ctx) const;

    // The number of certificates the client sent (its own included) against the limit.
    bool chain_allowed(std::size_t sent) const noexcept { return max_depth_ == 0 || sent <= max_depth_; }

private:
    config::SslVerifyClient mode_;
    std::uint32_t max_depth_;
    X509StorePtr store_;
    STACK_OF(X509_NAME) * subjects_;
};

// From the merged policy. Errors: TlsError "ssl_verify_client requires ssl_client_certificate",
// the errors of `load_pem_certs` for the CA file, TlsError "no certificates found in {path}",
// TlsError "ssl_verify_client off cannot build client verifier".
core::Result<std::shared_ptr<const ClientVerifier>> build_client_verifier(const config::TlsSecurityConfig& policy);

}  // namespace kirvo::tls
