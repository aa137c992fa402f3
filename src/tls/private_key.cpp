/*
 * Turns the DER of a private key into a SigningKey, or into one fixed error whatever went wrong.
 * make_signing_key first lets read_ed25519 walk the structure; only its NotEd25519 answer hands
 * the bytes on to OpenSSL's decoder, while Invalid ends the attempt. The parts read by hand are
 * views into the caller's buffer, so they are used up within the call. OpenSSL's error queue is
 * emptied on failure, so a refused key leaves nothing for later calls to pick up.
 */
#include "tls/private_key.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <array>
#include <optional>

namespace kirvo::tls {

namespace {

core::KirvoError invalid_key() { return core::KirvoError::tls("invalid private key"); }

struct Tlv {
    std::uint8_t tag = 0;
    std::string_view value;
};

// One DER element from the front of `in`, which moves past it.
std::optional<Tlv> read_tlv(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(in[0]);
    std::size_t len = static_cast<std::uint8_t>(in[1]);
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes. 30 82 01 0A gives n = 2, len = 266 and
    // a header of 4. Zero is the indefinite form, which DER forbids; the cap of four keeps the
    // length within 32 bits.
    if (len & 0x80) {
        const std::size_t n = len & 0x7F;
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[2 + i]);
        header += n;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, and `in` has not moved
    // when this fails.
    if (in.size() - header < len) return std::nullopt;
    Tlv t{tag, in.substr(header, len)};
    in.remove_prefix(header + len);
    return t;
}

constexpr std::string_view kEd25519Oid("\x06\x03\x2B\x65\x70", 5);

struct Ed25519Parts {
    std::string_view seed;
    std::optional<std::string_view> public_key;
};

// NotEd25519 lets the other decoder try; Invalid means the algorithm matched but the rest is
// malformed, which is final.
enum class EdOutcome { NotEd25519, Invalid, Ok };

// Reads a PKCS 8 (RFC 5958) Ed25519 key. OpenSSL does not read the public key of the
// version 2 form, so the structure is walked here.
EdOutcome read_ed25519(std::string_view der, Ed25519Parts& out) {
    std::string_view in = der;
    auto outer = read_tlv(in);
    if (!outer || outer->tag != 0x30 || !in.empty()) return EdOutcome::NotEd25519;
    std::string_view body = outer->value;
    auto version = read_tlv(body);
    if (!version || version->tag != 0x02) return EdOutcome::NotEd25519;
    auto alg = read_tlv(body);
    if (!alg || alg->tag != 0x30 || alg->value != kEd25519Oid) return EdOutcome::NotEd25519;
    if (version->value.size() != 1 || static_cast<std::uint8_t>(version->value[0]) > 1) return EdOutcome::Invalid;
    const bool v2 = version->value[0] == 1;
    auto wrapped = read_tlv(body);
    if (!wrapped || wrapped->tag != 0x04) return EdOutcome::Invalid;
    std::string_view inner_in = wrapped->value;
    auto seed = read_tlv(inner_in);
    // The seed is an OCTET STRING inside another: a 34-byte outer value holding 04 20 and then the
    // 32 bytes.
    if (!seed || seed->tag != 0x04 || seed->value.size() != 32 || !inner_in.empty()) return EdOutcome::Invalid;
    out.seed = seed->value;
    if (!body.empty() && static_cast<std::uint8_t>(body[0]) == 0xA0) {
        if (!read_tlv(body)) return EdOutcome::Invalid;  // attributes, not used
    }
    if (!body.empty()) {
        auto pub = read_tlv(body);
        // Only version 2 may carry a public key: 33 bytes, a zero count of unused bits and then
        // the 32 key bytes.
        if (!v2 || !pub || pub->tag != 0x81 || pub->value.size() != 33 || pub->value[0] != 0) return EdOutcome::Invalid;
        out.public_key = pub->value.substr(1);
    }
    return body.empty() ? EdOutcome::Ok : EdOutcome::Invalid;
}

core::Result<SigningKey> ed25519_key(const Ed25519Parts& parts) {
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(parts.seed.data()),
                                              parts.seed.size()));
    if (!pkey) {
        ERR_clear_error();
        return invalid_key();
    }
    if (parts.public_key) {
        std::array<unsigned char, 32> derived{};
        std::size_t len = derived.size();
        if (EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &len) != 1 || len != derived.size() ||
            std::string_view(reinterpret_cast<const char*>(derived.data()), len) != *parts.public_key) {
            ERR_clear_error();
            return invalid_key();
        }
    }
    return SigningKey{KeyKind::Ed25519, share(std::move(pkey))};
}

std::optional<KeyKind> ec_kind(EVP_PKEY* pkey) {
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(pkey, name, sizeof name, &len) != 1) return std::nullopt;
    const int nid = OBJ_txt2nid(name);
    if (nid == NID_X9_62_prime256v1) return KeyKind::EcdsaP256;
    if (nid == NID_secp384r1) return KeyKind::EcdsaP384;
    return std::nullopt;
}

}  // namespace

core::Result<SigningKey> make_signing_key(std::string_view der) {
    Ed25519Parts ed;
    switch (read_ed25519(der, ed)) {
        case EdOutcome::Ok: return ed25519_key(ed);
        case EdOutcome::Invalid: return invalid_key();
        case EdOutcome::NotEd25519: break;
    }
    // PKCS 8 first, then the traditional PKCS 1 RSA and SEC1 EC forms.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = p + der.size();
    PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    // d2i_AutoPrivateKey moves p past what it read, so p short of end means trailing bytes.
    if (!pkey || p != end) return invalid_key();
    switch (EVP_PKEY_get_base_id(pkey.get())) {
        case EVP_PKEY_RSA: return SigningKey{KeyKind::Rsa, share(std::move(pkey))};
        case EVP_PKEY_EC: {
            auto kind = ec_kind(pkey.get());
            ERR_clear_error();
            if (!kind) return invalid_key();
            return SigningKey{*kind, share(std::move(pkey))};
        }
        default: return invalid_key();
    }
}

}  // namespace kirvo::tls
