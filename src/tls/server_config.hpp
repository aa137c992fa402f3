#pragma once
// The TLS server configuration of one listener: an OpenSSL context built from the sites that
// share the listener, with the program's certificate selection, session cache, session tickets
// and client-certificate verification attached. Immutable once built; connection objects made
// from it must not outlive it.

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"
#include "router/site.hpp"
#include "tls/client_verify.hpp"
#include "tls/ossl.hpp"
#include "tls/policy.hpp"
#include "tls/session_cache.hpp"
#include "tls/sni.hpp"
#include "tls/tickets.hpp"

namespace kirvo::tls {

class ServerConfig {
public:
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    SSL_CTX* native() const noexcept { return ctx_.get(); }

    // A new server-side connection object, or null when OpenSSL cannot make one. When
    // `alpn_override` is given (wire form, see `alpn_wire`), it replaces the configuration's ALPN
    // list for this connection and must outlive it.
    SSL* new_connection(const std::string* alpn_override = nullptr) const;

    // "h2" then "http/1.1", or "http/1.1" alone.
    const std::vector<std::string>& alpn() const noexcept { return alpn_; }
    const std::string& alpn_wire_form() const noexcept { return alpn_wire_; }
    const config::TlsSecurityConfig& policy() const noexcept { return policy_; }
    const ResolvedPolicy& resolved() const noexcept { return resolved_; }
    const SniResolver& resolver() const noexcept { return resolver_; }
    // Null when `ssl_session_cache` is 0.
    TimedServerSessionCache* session_cache() const noexcept { return session_cache_.get(); }
    const TicketSetup& tickets() const noexcept { return tickets_; }
    // Null when client certificates are not requested.
    const ClientVerifier* client_verifier() const noexcept { return verifier_.get(); }

private:
    friend core::Result<std::shared_ptr<const ServerConfig>> build_tls_config_for_sites(
        const std::vector<router::Site>&, const std::optional<std::vector<std::string>>&,
        const std::optional<TicketSecret>&);
    ServerConfig() = default;

    SslCtxPtr ctx_;
    std::vector<std::string> alpn_;
    std::string alpn_wire_;
    config::TlsSecurityConfig policy_;
    ResolvedPolicy resolved_;
    SniResolver resolver_;
    std::unique_ptr<TimedServerSessionCache> session_cache_;
    TicketSetup tickets_;
    std::shared_ptr<const ClientVerifier> verifier_;
};

// Builds the configuration of one listener from its sites (those with `ssl` set, in listener
// order) and its own protocol list, which replaces the merged `ssl_protocols` when present.
// Without ticket key files the ticket keys derive from `ticket_secret` when given (see
// `build_ticketer`). Errors: TlsError "no SSL certificates configured for any site" (no sites, or none with a
// server name), the errors of certificate loading, merging, the protocol policy, the client
// verifier and the ticket keys, and TlsError "certificate {path} cannot be used: {reason}" for a
// certificate OpenSSL refuses to serve (a key below the system's security level).
core::Result<std::shared_ptr<const ServerConfig>> build_tls_config_for_sites(
    const std::vector<router::Site>& sites, const std::optional<std::vector<std::string>>& listener_protocols,
    const std::optional<TicketSecret>& ticket_secret = std::nullopt);

// The ALPN list of a listener's sites: "h2", "http/1.1" when any TLS listen entry of any of them
// names "h2" or "http2" (ASCII case ignored), else "http/1.1" alone.
std::vector<std::string> alpn_for_sites(const std::vector<router::Site>& sites);

// The ALPN wire form: each protocol preceded by its length byte.
std::string alpn_wire(const std::vector<std::string>& protocols);

// `[[104, 50], [104, 116, 116, 112, 47, 49, 46, 49]]`: protocols as lists of byte values.
std::string debug_alpn(const std::vector<std::string>& protocols);

}  // namespace kirvo::tls
