/*
 * Builds a verifier from the configured CA file and hooks it into an SSL_CTX.
 * build_client_verifier fills an X509_STORE and a matching list of subject names, then hands both
 * to a ClientVerifier, which owns them from then on. install connects the store, the names and
 * verify_with_depth to a context. During a handshake that callback gets the verifier back through
 * its void argument, so the length rule and the anchors come from the same object.
 */
#include "tls/client_verify.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "tls/handshake_note.hpp"
#include "tls/pem.hpp"

namespace kirvo::tls {

namespace {

// Runs in place of OpenSSL's chain validation: the length rule first, then the validation.
int verify_with_depth(X509_STORE_CTX* store_ctx, void* arg) {
    const auto* verifier = static_cast<const ClientVerifier*>(arg);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    // sk_X509_num returns -1 for a null stack, which the cast would turn into a huge count, so
    // null is mapped to 0 first.
    const std::size_t count = sent ? static_cast<std::size_t>(sk_X509_num(sent)) : 0;
    // With a limit of 2, a client certificate plus one intermediate passes and a third certificate
    // is refused before any signature is checked.
    if (!verifier->chain_allowed(count)) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
        if (ssl) set_handshake_note(ssl, kChainTooDeep);
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_CHAIN_TOO_LONG);
        return 0;
    }
    return X509_verify_cert(store_ctx);
}

}  // namespace

ClientVerifier::ClientVerifier(config::SslVerifyClient mode, std::uint32_t max_depth, X509StorePtr store,
                               STACK_OF(X509_NAME) * subjects)
    : mode_(mode), max_depth_(max_depth), store_(std::move(store)), subjects_(subjects) {}

ClientVerifier::~ClientVerifier() { sk_X509_NAME_pop_free(subjects_, X509_NAME_free); }

std::size_t ClientVerifier::anchor_count() const noexcept {
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store_.get());
    return objs ? static_cast<std::size_t>(sk_X509_OBJECT_num(objs)) : 0;
}

void ClientVerifier::install(SSL_CTX* ctx) const {
    int flags = SSL_VERIFY_PEER;
    // Without this flag a client that sends no certificate still completes the handshake; one that
    // is sent gets verified in either mode.
    if (mandatory()) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, flags, nullptr);
    SSL_CTX_set1_verify_cert_store(ctx, store_.get());
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
    // The context takes ownership of the list it is given, so it gets a copy; the destructor still
    // frees subjects_.
    SSL_CTX_set_client_CA_list(ctx, SSL_dup_CA_list(subjects_));
    SSL_CTX_set_cert_verify_callback(ctx, verify_with_depth, const_cast<ClientVerifier*>(this));
}

core::Result<std::shared_ptr<const ClientVerifier>> build_client_verifier(const config::TlsSecurityConfig& policy) {
    if (!policy.ssl_client_certificate)
        return core::KirvoError::tls("ssl_verify_client requires ssl_client_certificate");
    const std::string& path = *policy.ssl_client_certificate;
    KIRVO_TRY(std::vector<std::string> ders, load_pem_certs(path));

    X509StorePtr store(X509_STORE_new());
    STACK_OF(X509_NAME)* subjects = sk_X509_NAME_new_null();
    if (!store || !subjects) {
        sk_X509_NAME_free(subjects);
        return core::KirvoError::tls("failed to create the client certificate store");
    }
    // Every certificate of the file is an anchor: a chain may end at an intermediate listed there.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    std::size_t added = 0;
    for (const std::string& der : ders) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
            // A skipped certificate must not leave entries in the thread's error queue, where a
            // later OpenSSL call could be blamed for them.
            ERR_clear_error();
            continue;
        }
        // If the copy fails, the certificate still counts as an anchor and is merely not named in
        // the request.
        if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert.get())))
            sk_X509_NAME_push(subjects, name);
        ++added;
    }
    if (added == 0) {
        sk_X509_NAME_pop_free(subjects, X509_NAME_free);
        return core::KirvoError::tls(fmt::format("no certificates found in {}", path));
    }
    // Tested after the file is loaded, so a missing or empty CA file is reported ahead of the
    // mode.
    if (policy.ssl_verify_client == config::SslVerifyClient::Off) {
        sk_X509_NAME_pop_free(subjects, X509_NAME_free);
        return core::KirvoError::tls("ssl_verify_client off cannot build client verifier");
    }
    return std::shared_ptr<const ClientVerifier>(std::make_shared<ClientVerifier>(
        policy.ssl_verify_client, policy.ssl_verify_depth, std::move(store), subjects));
}

}  // namespace kirvo::tls
