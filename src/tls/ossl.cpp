/*
 * Reduces OpenSSL's error queue to one message, using the fallback when the queue is empty or the
 * code has no reason text.
 */
#include "tls/ossl.hpp"

#include <openssl/err.h>

namespace kirvo::tls {

std::string take_openssl_error(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    return reason ? std::string(reason) : std::string(fallback);
}

}  // namespace kirvo::tls
