#pragma once
// The TLS facts of an established connection, as every request of it carries them.

#include <openssl/ssl.h>

#include "core/message.hpp"

namespace kirvo::tls {

// The server name the client sent, the negotiated version ("TLSv1_2", "TLSv1_3") and the
// negotiated suite by the program's names (for example "TLS13_AES_128_GCM_SHA256").
core::TlsInfo tls_info_of(const SSL* ssl);

}  // namespace kirvo::tls
