#pragma once
// Certificate selection of a TLS listener: the server name of the client hello picks a site's
// certificates (or refuses the handshake), and the signature schemes the client offers pick
// among that site's certificates. Immutable once built; `resolve` takes no lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tls/certificates.hpp"

namespace kirvo::tls {

struct SniEntry {
    std::string name;  // server-name pattern, normalised and lower-cased
    std::vector<SharedCertificate> certificates;
    bool reject_handshake = false;
};

class SniResolver {
public:
    // Feeds one site right after its certificates loaded, in the listener's site order.
    void add_site(const std::vector<std::string>& server_names, bool default_site, bool reject_handshake,
                  const std::vector<SharedCertificate>& certificates);
    // Once all sites are fed: without a default site, the first entry provides the default.
    void finish();

    // The certificate for a client hello, or null to refuse the handshake. `server_name` is
    // the name the client sent, if any; `schemes` the TLS signature scheme codes it offers.
    SharedCertificate resolve(std::optional<std::string_view> server_name,
                              std::span<const std::uint16_t> schemes) const;

    const std::vector<SniEntry>& entries() const noexcept { return entries_; }
    const std::vector<SharedCertificate>& default_certificates() const noexcept { return default_certificates_; }
    bool default_reject() const noexcept { return default_reject_; }

private:
    std::vector<SniEntry> entries_;
    std::vector<SharedCertificate> default_certificates_;
    bool default_reject_ = false;
    bool default_set_ = false;
};

// Whether a key can sign with the TLS signature scheme `scheme`.
bool key_supports_scheme(KeyKind kind, std::uint16_t scheme) noexcept;

// The first certificate whose key can sign with one of `schemes`, else the first one; null
// for an empty list.
SharedCertificate select_cert_for_client(const std::vector<SharedCertificate>& certificates,
                                         std::span<const std::uint16_t> schemes);

}  // namespace kirvo::tls
