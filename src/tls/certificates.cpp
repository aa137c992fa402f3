/*
 * Loads a site's certificate and key files into records for its listener. load_site_certificates
 * walks the two path lists by index: for a pair it reads the chain, then the key, checks that they
 * belong together, and last fetches the stapling bytes. The first error returns at once and drops
 * the records built so far, so the caller gets the whole list or none of it.
 */
#include "tls/certificates.hpp"

#include "core/text.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "tls/pem.hpp"

namespace kirvo::tls {

namespace {


core::KirvoError io_with_path(std::string_view what, const std::string& path, int code) {
    return core::KirvoError::io(core::IoError::custom(
        code, fmt::format("failed to read {} {}: {}", what, path, core::IoError::from_errno(code).message)));
}

core::Result<std::vector<SharedX509>> read_chain(const std::string& path) {
    FileRead file = read_whole_file(path);
    // Only a failed open reports the path and the system error; a read that fails later gets the
    // general message below.
    if (file.open_failed) return io_with_path("certificate", path, file.error);
    if (file.error != 0) return core::KirvoError::tls("failed to read certs");
    auto blocks = parse_pem(file.content);
    if (!blocks) return core::KirvoError::tls("failed to read certs");
    std::vector<SharedX509> chain;
    for (const std::string& der : blocks_labelled(*blocks, kCertificateLabel)) {
        // d2i_X509 advances the pointer it is given, so it works on a local one.
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert) {
            // OpenSSL queues errors per thread; one left behind could be taken for the failure of
            // a later, unrelated call.
            ERR_clear_error();
            return core::KirvoError::tls("failed to read certs");
        }
        chain.push_back(share(std::move(cert)));
    }
    // A file can parse well and still hold no certificate block. Callers take `front()` of the
    // chain, so an empty one must not get out.
    if (chain.empty()) return core::KirvoError::tls(fmt::format("no certificates found in {}", path));
    return chain;
}

core::Result<std::vector<std::string>> read_key_blocks(const std::string& path) {
    FileRead file = read_whole_file(path);
    if (file.open_failed) return io_with_path("private key", path, file.error);
    if (file.error != 0) return core::KirvoError::tls("failed to read private key");
    auto blocks = parse_pem(file.content);
    if (!blocks) return core::KirvoError::tls("failed to read private key");
    auto keys = private_key_blocks(*blocks);
    if (keys.empty()) return core::KirvoError::tls("no private keys found in key file");
    return keys;
}

}  // namespace


core::Result<std::optional<std::string>> load_ocsp_response(const config::TlsSecurityConfig& s) {
    const bool responder = s.ssl_stapling_responder || s.ssl_ocsp_responder;
    const bool ocsp_on = s.ssl_ocsp.value_or(false);
    // A stapling file alone is enough to go on, even with `ssl_stapling` off.
    if (!s.ssl_stapling && !ocsp_on && !s.ssl_stapling_file && !responder) return std::optional<std::string>{};
    if (!s.ssl_stapling_file) {
        if (responder || ocsp_on)
            return core::KirvoError::tls("ocsp responder requests require the ocsp-verify feature");
        return std::optional<std::string>{};  // the listener build warns about it
    }
    FileRead file = read_whole_file(*s.ssl_stapling_file);
    if (file.open_failed || file.error != 0) return core::KirvoError::io_errno(file.error);
    if (s.ssl_trusted_certificate) {
        // Loaded only so that a bad trusted-certificate file fails the load; the certificates
        // themselves are discarded.
        auto trusted = load_pem_certs(*s.ssl_trusted_certificate);
        if (!trusted.ok()) return std::move(trusted).error();
    }
    // Comes after both files have been read, so an unreadable file is reported ahead of this
    // refusal.
    if (s.ssl_stapling_verify) return core::KirvoError::tls("ocsp verification requires the ocsp-verify feature");
    return std::optional<std::string>(std::move(file.content));
}

core::Result<std::vector<SharedCertificate>> load_site_certificates(const std::string& site_name,
                                                                    const std::vector<std::string>& server_names,
                                                                    const std::vector<std::string>& cert_files,
                                                                    const std::vector<std::string>& key_files,
                                                                    const config::TlsSecurityConfig& security) {
    // Two certificates with one key stop here. Two empty lists pass, as 0 equals 0, and are caught
    // by the next check.
    if (cert_files.size() != key_files.size()) {
        return core::KirvoError::tls(
            fmt::format("ssl_certificate count ({}) does not match ssl_certificate_key count ({}) for site {}",
                        cert_files.size(), key_files.size(), site_name));
    }
    if (cert_files.empty())
        return core::KirvoError::tls(fmt::format("ssl_certificate is required for site {}", site_name));

    std::vector<SharedCertificate> out;
    for (std::size_t i = 0; i < cert_files.size(); ++i) {
        const std::string& cert_path = cert_files[i];
        const std::string& key_path = key_files[i];
        auto record = std::make_shared<SiteCertificate>();
        record->cert_path = cert_path;
        record->key_path = key_path;
        KIRVO_TRY(record->chain, read_chain(cert_path));
        // Checked after the chain is read and before the key file is opened, so a bad certificate
        // file is reported first.
        if (security.ssl_password_file)
            return core::KirvoError::tls("ssl_password_file requires the ocsp-verify feature");
        KIRVO_TRY(std::vector<std::string> keys, read_key_blocks(key_path));
        // Only the first private key block of the file is used; any further ones are ignored.
        KIRVO_TRY(record->key, make_signing_key(keys.front()));
        // The key is compared with the first certificate alone, so a file that puts an
        // intermediate ahead of the end-entity certificate fails here.
        if (X509_check_private_key(record->chain.front().get(), record->key.pkey.get()) != 1) {
            ERR_clear_error();
            return core::KirvoError::tls(
                fmt::format("private key {} does not match certificate {}", key_path, cert_path));
        }
        // The stapling settings belong to the site, not the pair: with three pairs the same file
        // is read three times and each record holds its own copy.
        KIRVO_TRY(record->ocsp_response, load_ocsp_response(security));
        out.push_back(std::move(record));
        logging::info(logging::kTargetTls, "tls cert loaded",
                      {{"site", site_name}, {"cert", cert_path}, {"key", key_path},
                       {"names", core::quoted_list(server_names)}});
    }
    return out;
}

}  // namespace kirvo::tls
