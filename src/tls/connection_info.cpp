/*
 * Copies the server name, version and cipher suite out of an SSL object, leaving the name or suite
 * at its default when OpenSSL reports none.
 */
#include "tls/connection_info.hpp"

#include "tls/policy.hpp"

namespace kirvo::tls {

core::TlsInfo tls_info_of(const SSL* ssl) {
    core::TlsInfo info;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.sni = name;
    info.version = version_display_name(SSL_version(ssl));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
        if (const char* standard = SSL_CIPHER_standard_name(c)) info.cipher = suite_display_name(standard);
    }
    return info;
}

}  // namespace kirvo::tls
