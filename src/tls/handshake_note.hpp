#pragma once
// A reason the program's own callbacks give for refusing a handshake, kept on the connection so
// that the handshake's failure can be reported with it instead of OpenSSL's generic text.

#include <openssl/ssl.h>

namespace kirvo::tls {

// `text` must be a string with static storage.
void set_handshake_note(SSL* ssl, const char* text) noexcept;
// The note, or null.
const char* handshake_note(const SSL* ssl) noexcept;

}  // namespace kirvo::tls
