/*
 * Builds the OpenSSL client context for connections to backends: protocol range, cipher and group
 * lists, and either chain verification against the system roots or a callback that accepts
 * whatever the server presents. The PEM bundle is parsed on the first call for the roots, kept in
 * a function-local static, and added to a new X509_STORE for each context that verifies. Trouble
 * with the configuration does not stop a build: unknown protocol entries, an unreadable bundle and
 * a refused version range are logged, and the build goes on with what is left.
 */
#include "proxy/upstream_tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/error.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "tls/ossl.hpp"

namespace kirvo::router {

namespace {


// The usual places of the system bundle, first found wins.
constexpr const char* kBundlePaths[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};

struct LoadedBundle {
    std::vector<std::string> ders;  // the DER bytes of every CERTIFICATE block
};

// Reads the bundle's certificate blocks; an unreadable file or a broken PEM structure fails.
core::Result<LoadedBundle> read_bundle() {
    std::string path;
    // A non-empty SSL_CERT_FILE is taken without a probe, so a wrong path there is an error and
    // does not lead on to the usual places.
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) {
        path = env;
    } else {
        for (const char* p : kBundlePaths) {
            std::ifstream probe(p, std::ios::binary);
            if (probe) {
                path = p;
                break;
            }
        }
        // Finding no bundle at all is a success with no certificates: the caller logs zero added
        // and zero ignored instead of a warning.
        if (path.empty()) return LoadedBundle{};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::KirvoError::io(core::IoError::from_errno(errno ? errno : ENOENT));
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    // The BIO reads `pem` in place without a copy, so `pem` has to outlive it; being declared
    // earlier, it is destroyed later.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    LoadedBundle out;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            // PEM_read_bio reports the end of the input as an error too. PEM_R_NO_START_LINE means
            // that no further block follows, so it ends the loop normally, and the queue is
            // cleared to keep later OpenSSL calls from finding it. With any other reason the whole
            // bundle fails, including the blocks read so far.
            const unsigned long err = ERR_peek_last_error();
            if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }
            return core::KirvoError::io(core::IoError::custom(EINVAL, tls::take_openssl_error("invalid PEM bundle")));
        }
        const std::string_view block(name);
        if (block == "CERTIFICATE" || block == "TRUSTED CERTIFICATE")
            out.ders.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        // OpenSSL allocates these three anew for each block. `block` is a view into `name`, so
        // they can go only after the comparison and the copy.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return out;
}

// A bundle that fails as a whole gives an empty store, which leaves verification without an anchor
// to end a chain at. A single certificate that does not parse is only counted, and the others stay
// usable.
RootStore load_roots_once() {
    RootStore store;
    auto bundle = read_bundle();
    if (!bundle.ok()) {
        logging::warn(logging::kTargetRouter, "failed to load native TLS roots; upstream verification may fail",
                      {{"error", bundle.error().display()}});
        return store;
    }
    std::uint64_t added = 0;
    std::uint64_t ignored = 0;
    for (const std::string& der : bundle->ders) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        // d2i_X509 moves `p` past what it parsed, so a `p` short of the end means extra bytes,
        // such as the trust settings a TRUSTED CERTIFICATE block can carry; that entry counts as
        // ignored. X509_free accepts null, so one branch serves both cases.
        if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
            X509_free(cert);
            ERR_clear_error();
            ++ignored;
            continue;
        }
        store.anchors.emplace_back(cert, X509_free);
        ++added;
    }
    logging::info(logging::kTargetRouter, "loaded native TLS root certificates for upstream verification",
                  {{"added", added}, {"ignored", ignored}});
    return store;
}

// False when OpenSSL refuses either bound. The minimum may already be set by then, so a caller
// that falls back has to set both again.
bool apply_versions(SSL_CTX* ctx, int min_v, int max_v) {
    return SSL_CTX_set_min_proto_version(ctx, min_v) == 1 && SSL_CTX_set_max_proto_version(ctx, max_v) == 1;
}

}  // namespace

// Entries are compared trimmed and in lower case: " TLSv1.3 ", "tls1.1" and "ssl3" give versions
// {TLS1_3_VERSION} and unsupported {"ssl3"}. A list of old versions only gives two empty vectors,
// which the caller treats like no list.
UpstreamTlsVersions parse_upstream_tls_versions(const std::vector<std::string>& entries) {
    UpstreamTlsVersions out;
    for (const std::string& entry : entries) {
        const std::string v = core::to_ascii_lower(core::trim_unicode(entry));
        if (v == "tls1.2" || v == "tlsv1.2") out.versions.push_back(TLS1_2_VERSION);
        else if (v == "tls1.3" || v == "tlsv1.3") out.versions.push_back(TLS1_3_VERSION);
        else if (v == "tls1" || v == "tlsv1" || v == "tls1.1" || v == "tlsv1.1") continue;
        else out.unsupported.push_back(entry);
    }
    return out;
}

RootStore load_native_root_store() {
    // The language runs this initialisation once even when threads race for it. Later changes to
    // the bundle or to SSL_CERT_FILE have no effect in this process. The returned copy shares the
    // certificates through their shared pointers.
    static const RootStore roots = load_roots_once();
    return roots;
}

int NoCertificateVerification::verify_server_cert(X509_STORE_CTX*, void*) noexcept { return 1; }

std::shared_ptr<const UpstreamTlsConfig> build_upstream_tls_config(
    const std::optional<std::vector<std::string>>& ssl_protocols, bool verify) {
    namespace ssl = boost::asio::ssl;
    auto cfg = std::make_shared<UpstreamTlsConfig>();
    cfg->verify = verify;
    cfg->context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* ctx = cfg->context->native_handle();
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // OpenSSL keeps the TLS 1.3 suites apart from the cipher list for TLS 1.2 and older, hence two
    // calls.
    SSL_CTX_set_ciphersuites(ctx, kUpstreamTls13Suites);
    SSL_CTX_set_cipher_list(ctx, kUpstreamTls12Ciphers);
    SSL_CTX_set1_groups_list(ctx, kUpstreamGroups);
    // Lets OpenSSL free a connection's read and write buffers while they are empty, which saves
    // memory on idle connections.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    std::vector<int> versions;
    if (ssl_protocols) {
        UpstreamTlsVersions parsed = parse_upstream_tls_versions(*ssl_protocols);
        for (const std::string& entry : parsed.unsupported)
            logging::warn(logging::kTargetRouter, "unsupported proxy_ssl_protocols value ignored", {{"protocol", entry}});
        versions = std::move(parsed.versions);
    }
    int min_v = TLS1_2_VERSION;
    int max_v = TLS1_3_VERSION;
    // OpenSSL takes a range, not a set. With only two possible versions the range never covers one
    // that was not listed: {1.3, 1.2, 1.3} gives 1.2 to 1.3, and {1.3} alone gives 1.3 for both
    // bounds.
    if (!versions.empty()) {
        min_v = *std::min_element(versions.begin(), versions.end());
        max_v = *std::max_element(versions.begin(), versions.end());
    }
    if (!apply_versions(ctx, min_v, max_v)) {
        logging::warn(logging::kTargetRouter, "failed to apply proxy_ssl_protocols; falling back to defaults",
                      {{"error", tls::take_openssl_error("unsupported protocol versions")}});
        min_v = TLS1_2_VERSION;
        max_v = TLS1_3_VERSION;
        apply_versions(ctx, min_v, max_v);
    }
    // Stored after the fallback, so these are the bounds the code last asked for, not necessarily
    // the configured ones.
    cfg->min_version = min_v;
    cfg->max_version = max_v;

    if (verify) {
        X509_STORE* store = X509_STORE_new();
        // X509_STORE_add_cert takes a reference of its own, so the process-wide list keeps its
        // certificates. SSL_CTX_set_cert_store below takes over the reference to `store`, which
        // therefore must not be freed here.
        for (const auto& anchor : load_native_root_store().anchors) X509_STORE_add_cert(store, anchor.get());
        SSL_CTX_set_cert_store(ctx, store);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The callback replaces OpenSSL's chain check altogether, so this branch needs no roots
        // and does not load them.
        SSL_CTX_set_cert_verify_callback(ctx, &NoCertificateVerification::verify_server_cert, nullptr);
    }
    return cfg;
}

}  // namespace kirvo::router
