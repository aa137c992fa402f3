/*
 * Maps the name a client asks for to a certificate in two stages: first a site entry, then one
 * certificate of that entry. Sites are fed in order with `add_site`, `finish` then settles the
 * default, and `resolve` reads the result. The order of feeding matters, because the first
 * matching entry and the first default site win.
 */
#include "tls/sni.hpp"

#include "core/text.hpp"
#include "router/host_match.hpp"

namespace kirvo::tls {

namespace {

std::string normalized_lower(std::string_view name) { return core::to_ascii_lower(router::normalize_host(name)); }

}  // namespace

void SniResolver::add_site(const std::vector<std::string>& server_names, bool default_site, bool reject_handshake,
                           const std::vector<SharedCertificate>& certificates) {
    // Later default sites do not replace the first, but their names are still added below.
    if (default_site && !default_set_) {
        default_certificates_ = certificates;
        default_reject_ = reject_handshake;
        default_set_ = true;
    }
    for (const std::string& name : server_names)
        entries_.push_back(SniEntry{normalized_lower(name), certificates, reject_handshake});
}

void SniResolver::finish() {
    // With no names fed at all the default list stays empty, and `resolve` returns null.
    if (!default_set_ && !entries_.empty()) {
        default_certificates_ = entries_.front().certificates;
        default_reject_ = entries_.front().reject_handshake;
        default_set_ = true;
    }
}

SharedCertificate SniResolver::resolve(std::optional<std::string_view> server_name,
                                       std::span<const std::uint16_t> schemes) const {
    if (server_name) {
        const std::string host = normalized_lower(*server_name);
        for (const SniEntry& e : entries_) {
            // The first match is final: if its site rejects or has no certificates, the result is
            // null and the default is not tried.
            if (!router::host_matches(e.name, host)) continue;
            if (e.reject_handshake) return nullptr;
            return select_cert_for_client(e.certificates, schemes);
        }
    }
    if (default_reject_) return nullptr;
    return select_cert_for_client(default_certificates_, schemes);
}

bool key_supports_scheme(KeyKind kind, std::uint16_t scheme) noexcept {
    switch (kind) {
        case KeyKind::Rsa:
            // PKCS 1 v1.5 and RSA-PSS (rsaEncryption keys) over SHA-256, SHA-384, SHA-512.
            return scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0804 ||
                   scheme == 0x0805 || scheme == 0x0806;
        // In TLS 1.3 an ECDSA scheme fixes the curve as well as the hash, so a P-384 key does not
        // match 0x0403.
        case KeyKind::EcdsaP256: return scheme == 0x0403;
        case KeyKind::EcdsaP384: return scheme == 0x0503;
        case KeyKind::Ed25519: return scheme == 0x0807;
    }
    return false;
}

SharedCertificate select_cert_for_client(const std::vector<SharedCertificate>& certificates,
                                         std::span<const std::uint16_t> schemes) {
    if (certificates.empty()) return nullptr;
    // Certificate order outranks the client's scheme order: with an RSA then a P-256 certificate
    // and schemes 0x0403, 0x0804, the RSA one is chosen through 0x0804.
    for (const SharedCertificate& c : certificates)
        for (std::uint16_t s : schemes)
            if (key_supports_scheme(c->key.kind, s)) return c;
    return certificates.front();
}

}  // namespace kirvo::tls
