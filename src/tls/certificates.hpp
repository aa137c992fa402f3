#pragma once
// A site's certificate pairs, loaded from its PEM files while its listener's TLS configuration
// is built: the chain, the signing key and the OCSP response to staple.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/tls_security_config.hpp"
#include "core/error.hpp"
#include "tls/ossl.hpp"
#include "tls/private_key.hpp"

namespace kirvo::tls {

struct SiteCertificate {
    std::vector<SharedX509> chain;  // the certificate file's order: end-entity first
    SigningKey key;
    std::optional<std::string> ocsp_response;  // the stapling file's bytes, unchanged
    std::string cert_path;
    std::string key_path;
};

// One record is shared by the SNI entries and the default list of its listener.
using SharedCertificate = std::shared_ptr<const SiteCertificate>;

// Loads the pairs of one site in order, applying the site's own password-file and stapling
// settings, and emits INFO "tls cert loaded" after each pair. The first failure ends it:
//   TlsError "ssl_certificate count ({}) does not match ssl_certificate_key count ({}) for site {}"
//   TlsError "ssl_certificate is required for site {}"
//   Io "failed to read certificate {path}: {system error}", TlsError "failed to read certs",
//   TlsError "no certificates found in {path}",
//   TlsError "ssl_password_file requires the ocsp-verify feature",
//   Io "failed to read private key {path}: {system error}", TlsError "failed to read private key",
//   TlsError "no private keys found in key file", TlsError "invalid private key",
//   TlsError "private key {key} does not match certificate {cert}",
//   and the stapling errors of `load_ocsp_response`.
core::Result<std::vector<SharedCertificate>> load_site_certificates(const std::string& site_name,
                                                                    const std::vector<std::string>& server_names,
                                                                    const std::vector<std::string>& cert_files,
                                                                    const std::vector<std::string>& key_files,
                                                                    const config::TlsSecurityConfig& security);

// The OCSP response one pair staples under the site's settings, or nothing. Errors: TlsError
// "ocsp responder requests require the ocsp-verify feature", Io (the system error alone) for an
// unreadable stapling file, the errors of `load_pem_certs` for `ssl_trusted_certificate`,
// TlsError "ocsp verification requires the ocsp-verify feature".
core::Result<std::optional<std::string>> load_ocsp_response(const config::TlsSecurityConfig& security);

// `["a", "b"]`: a list of names as the events show it.
std::string debug_name_list(const std::vector<std::string>& names);

}  // namespace kirvo::tls
