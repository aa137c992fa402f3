#pragma once
// The signing key of a certificate pair, made from the DER of a key file's first key block.

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "tls/ossl.hpp"

namespace kirvo::tls {

enum class KeyKind : std::uint8_t { Rsa, EcdsaP256, EcdsaP384, Ed25519 };

struct SigningKey {
    KeyKind kind = KeyKind::Rsa;
    SharedPkey pkey;
};

// Accepts RSA (PKCS 1 or PKCS 8), ECDSA on P-256 or P-384 (PKCS 8 or SEC1) and Ed25519
// (PKCS 8, with or without the public key; a public key it carries must match the private
// key). Anything else, trailing bytes included, is TlsError "invalid private key".
core::Result<SigningKey> make_signing_key(std::string_view der);

}  // namespace kirvo::tls
