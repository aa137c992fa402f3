/*
 * Keeps a text pointer in an ex-data slot of the SSL object; both accessors share the index that
 * note_index allocates on its first call.
 */
#include "tls/handshake_note.hpp"

namespace kirvo::tls {

namespace {

int note_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

void set_handshake_note(SSL* ssl, const char* text) noexcept {
    SSL_set_ex_data(ssl, note_index(), const_cast<char*>(text));
}

const char* handshake_note(const SSL* ssl) noexcept {
    return static_cast<const char*>(SSL_get_ex_data(ssl, note_index()));
}

}  // namespace kirvo::tls
