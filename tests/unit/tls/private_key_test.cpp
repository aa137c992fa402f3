/*
 * Checks which private keys make_signing_key accepts, how it classifies them, and that a refused
 * key gives one fixed error. Most keys are generated by the openssl command line as PEM files,
 * read back with parse_pem and passed on as DER; the Ed25519 version 2 keys are put together by
 * hand. The files must be generated before the conversions and the case table, because both read
 * them.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "test_certs.hpp"
#include "tls/pem.hpp"
#include "tls/private_key.hpp"

namespace kirvo::tls {
namespace {

using test::CertDir;
using test::run_command;

// The DER of the first block of a PEM file.
std::string first_der(const CertDir& dir, const std::string& file) {
    // The function returns a value, so ASSERT cannot be used here. EXPECT records the failure and
    // the empty string returned instead of a block avoids reading from an empty result.
    auto blocks = parse_pem(dir.read(file));
    EXPECT_TRUE(blocks && !blocks->empty()) << file;
    return blocks && !blocks->empty() ? blocks->front().der : std::string();
}

// A version 2 PKCS 8 Ed25519 key carrying `public_key`.
std::string ed25519_v2(const std::string& seed, const std::string& public_key) {
    std::string der("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    der += seed;
    // The explicit length keeps the trailing zero byte, which a plain C string would end at.
    der += std::string("\x81\x21\x00", 3);
    der += public_key;
    return der;
}

std::string raw_public(const std::string& seed) {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    unsigned char pub[32];
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    std::size_t len = sizeof pub;
    EVP_PKEY_get_raw_public_key(k, pub, &len);
    EVP_PKEY_free(k);
    return std::string(reinterpret_cast<const char*>(pub), len);
}

TEST(PrivateKeyTest, AcceptsTheSupportedKindsInTheirForms) {
    CertDir dir;
    auto gen = [&](const std::string& name, const std::string& args) {
        auto r = run_command("openssl genpkey " + args + " -out " + dir.path(name));
        EXPECT_EQ(r.exit_code, 0) << r.out;
    };
    // With -traditional, openssl writes the older form of a key: PKCS 1 for RSA and SEC1 for EC,
    // where genpkey writes PKCS 8.
    auto convert = [&](const std::string& from, const std::string& to, const std::string& args) {
        auto r = run_command("openssl pkey -in " + dir.path(from) + " " + args + " -out " + dir.path(to));
        EXPECT_EQ(r.exit_code, 0) << r.out;
    };
    gen("p256.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    gen("p384.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    gen("p521.pem", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
    gen("rsa.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    gen("ed25519.pem", "-algorithm ed25519");
    gen("ed448.pem", "-algorithm ed448");
    gen("x25519.pem", "-algorithm x25519");
    convert("rsa.pem", "rsa-pkcs1.pem", "-traditional");
    convert("p256.pem", "p256-sec1.pem", "-traditional");

    const std::string seed(32, '\x07');
    std::string wrong_public = raw_public(seed);
    // Flips one bit, so the public key keeps its length and differs only in no longer belonging to
    // the seed.
    wrong_public[0] ^= 1;
    struct Case {
        std::string name;
        std::string der;
        // nullopt means the key must be refused.
        std::optional<KeyKind> kind;
    };
    // P-521, Ed448 and X25519 are well-formed keys refused for their kind. The trailing byte case
    // adds one byte to the P-256 key accepted in the first row, so the whole input has to be used
    // up by the key.
    const std::vector<Case> cases = {
        {"P-256 PKCS 8", first_der(dir, "p256.pem"), KeyKind::EcdsaP256},
        {"P-256 SEC1", first_der(dir, "p256-sec1.pem"), KeyKind::EcdsaP256},
        {"P-384 PKCS 8", first_der(dir, "p384.pem"), KeyKind::EcdsaP384},
        {"RSA PKCS 8", first_der(dir, "rsa.pem"), KeyKind::Rsa},
        {"RSA PKCS 1", first_der(dir, "rsa-pkcs1.pem"), KeyKind::Rsa},
        {"Ed25519 version 1", first_der(dir, "ed25519.pem"), KeyKind::Ed25519},
        {"Ed25519 version 2, matching public key", ed25519_v2(seed, raw_public(seed)), KeyKind::Ed25519},
        {"Ed25519 version 2, foreign public key", ed25519_v2(seed, wrong_public), std::nullopt},
        {"P-521", first_der(dir, "p521.pem"), std::nullopt},
        {"Ed448", first_der(dir, "ed448.pem"), std::nullopt},
        {"X25519", first_der(dir, "x25519.pem"), std::nullopt},
        {"trailing bytes", first_der(dir, "p256.pem") + "x", std::nullopt},
        {"garbage", "not a key", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = make_signing_key(c.der);
        if (c.kind) {
            ASSERT_TRUE(k.ok()) << k.error().display();
            EXPECT_EQ(k->kind, *c.kind);
            EXPECT_NE(k->pkey, nullptr);
        } else {
            ASSERT_FALSE(k.ok());
            // The message is the same for every refused case and does not tell an unsupported kind
            // from unreadable bytes.
            EXPECT_EQ(k.error().display(), "tls error: invalid private key");
        }
    }
}

}  // namespace
}  // namespace kirvo::tls
