#pragma once
// Owning handles for the OpenSSL objects the TLS set-up keeps, and the text of OpenSSL's
// last queued error.

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kirvo::tls {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
};
struct X509StoreFree {
    void operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A shared, immutable OpenSSL key or certificate: several records may hold the same object.
using SharedPkey = std::shared_ptr<EVP_PKEY>;
using SharedX509 = std::shared_ptr<X509>;
inline SharedPkey share(PkeyPtr p) { return SharedPkey(p.release(), PkeyFree{}); }
inline SharedX509 share(X509Ptr p) { return SharedX509(p.release(), X509Free{}); }

// The reason text of the oldest queued OpenSSL error (queue cleared), or `fallback`.
std::string take_openssl_error(const char* fallback);

}  // namespace kirvo::tls
