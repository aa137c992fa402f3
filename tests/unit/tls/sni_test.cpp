/*
 * Checks how a certificate is chosen for a TLS handshake. A SniResolver first picks the site by
 * server name, falling back to a default site, and then a certificate of that site by the
 * signature schemes the client offers. Sites are added in order, finish() closes the set, and only
 * then are names resolved; the order of adding matters for both patterns and defaults. The
 * certificates here hold just a path and a key kind, and the path serves as the identity that the
 * tests compare.
 */
#include <gtest/gtest.h>

#include "tls/sni.hpp"

namespace kirvo::tls {
namespace {

SharedCertificate cert(const std::string& id, KeyKind kind = KeyKind::EcdsaP256) {
    auto c = std::make_shared<SiteCertificate>();
    c->cert_path = id;
    c->key.kind = kind;
    return c;
}

// A null result is how the resolver says that the handshake is refused.
std::string id_of(const SharedCertificate& c) { return c ? c->cert_path : "<refused>"; }

constexpr std::uint16_t kEcdsaP256 = 0x0403;
constexpr std::uint16_t kEcdsaP384 = 0x0503;
constexpr std::uint16_t kRsaPss256 = 0x0804;
constexpr std::uint16_t kRsaPkcs1Sha512 = 0x0601;
constexpr std::uint16_t kEd25519 = 0x0807;
constexpr std::uint16_t kRsaPssPss256 = 0x0809;  // RSA-PSS keys, which no site has

struct Site {
    std::vector<std::string> names;
    bool is_default = false;
    bool reject = false;
    std::string cert;
};

// A refusing site is also given a certificate, so a refusal in the tests comes from its flag and
// not from an empty list.
SniResolver build(const std::vector<Site>& sites) {
    SniResolver r;
    for (const Site& s : sites) r.add_site(s.names, s.is_default, s.reject, {cert(s.cert)});
    r.finish();
    return r;
}

TEST(SniTest, ServerNamePatterns) {
    const SniResolver r = build({{{"exact.test"}, false, false, "exact"},
                                 {{"*.one.test"}, false, false, "one-label"},
                                 {{"**.many.test"}, false, false, "many-labels"},
                                 {{".dom.test"}, false, false, "domain"},
                                 {{"fallback.test"}, true, false, "default"}});
    // Fits the key kind that cert() uses by default, so the result depends on the name alone.
    const std::uint16_t schemes[] = {kEcdsaP256};
    struct Case {
        std::optional<std::string> sni;
        std::string expected;
    };
    // "*." stands for exactly one label and "**." for one or more, and neither matches the bare
    // domain. A leading "." matches the domain itself and names of any depth below it. "xdom.test"
    // goes to the default because a match must begin at a label boundary, not merely share the
    // ending.
    const std::vector<Case> cases = {
        {"exact.test", "exact"},
        {"EXACT.Test.", "exact"},          // case and trailing dot
        {"exact.test:443", "exact"},       // a port is cut off
        {"a.one.test", "one-label"},
        {"one.test", "default"},
        {"a.b.one.test", "default"},
        {"a.many.test", "many-labels"},
        {"a.b.many.test", "many-labels"},
        {"many.test", "default"},
        {"dom.test", "domain"},
        {"x.y.dom.test", "domain"},
        {"xdom.test", "default"},
        {"unknown.test", "default"},
        {std::nullopt, "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sni.value_or("<none>"));
        EXPECT_EQ(id_of(r.resolve(c.sni, schemes)), c.expected);
    }
}

TEST(SniTest, DefaultsAndRefusals) {
    struct Case {
        std::string name;
        std::vector<Site> sites;
        std::optional<std::string> sni;
        std::string expected;
    };
    // The default is the first site marked as such, or else the first named site. It keeps its
    // refusal: if that site refuses, so do missing and unmatched names. Patterns are tried in the
    // order of the sites, so an earlier "*" wins over a later exact name.
    const std::vector<Case> cases = {
        {"no default site: first named site", {{{"a.test"}, false, false, "a"}, {{"b.test"}, false, false, "b"}},
         std::nullopt, "a"},
        {"first default site wins",
         {{{"a.test"}, false, false, "a"}, {{"b.test"}, true, false, "b"}, {{"c.test"}, true, false, "c"}},
         std::nullopt, "b"},
        {"default site without names still provides the default",
         {{{}, true, false, "nameless"}, {{"a.test"}, false, false, "a"}}, "other.test", "nameless"},
        {"refusing site refuses its names", {{{"deny.test"}, false, true, "deny"}, {{"a.test"}, false, false, "a"}},
         "deny.test", "<refused>"},
        {"refusing first site is the default", {{{"deny.test"}, false, true, "deny"}, {{"a.test"}, false, false, "a"}},
         std::nullopt, "<refused>"},
        {"unmatched name falls to a refusing default",
         {{{"deny.test"}, true, true, "deny"}, {{"a.test"}, false, false, "a"}}, "other.test", "<refused>"},
        {"unmatched name with a serving default", {{{"a.test"}, false, false, "a"}, {{"deny.test"}, false, true, "d"}},
         "other.test", "a"},
        {"earlier star takes every name", {{{"*"}, false, false, "star"}, {{"b.test"}, false, false, "b"}}, "b.test",
         "star"},
    };
    const std::uint16_t schemes[] = {kEcdsaP256};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_of(build(c.sites).resolve(c.sni, schemes)), c.expected);
    }
}

TEST(SniTest, SignatureSchemesPickAmongASitesCertificates) {
    // The ECDSA P-256 certificate comes first, so it is also the answer whenever no scheme fits.
    const std::vector<SharedCertificate> certs = {cert("ecdsa", KeyKind::EcdsaP256), cert("rsa", KeyKind::Rsa),
                                                  cert("p384", KeyKind::EcdsaP384), cert("ed", KeyKind::Ed25519)};
    struct Case {
        std::string name;
        std::vector<std::uint16_t> schemes;
        std::string expected;
    };
    // An unusable offer does not refuse the client: the first certificate is returned. An RSA key
    // does not count as usable for the RSA-PSS-key scheme, which is why kRsaPssPss256 ends at
    // "ecdsa" and not at "rsa".
    const std::vector<Case> cases = {
        {"ECDSA offered", {kEcdsaP256, kRsaPss256}, "ecdsa"},
        {"RSA only", {kRsaPss256}, "rsa"},
        {"RSA PKCS 1 SHA-512", {kRsaPkcs1Sha512}, "rsa"},
        {"P-384 only", {kEcdsaP384}, "p384"},
        {"Ed25519 only", {kEd25519}, "ed"},
        {"nothing usable: first", {kRsaPssPss256}, "ecdsa"},
        {"nothing offered: first", {}, "ecdsa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(id_of(select_cert_for_client(certs, c.schemes)), c.expected);
    }
    // Without certificates there is no first one to fall back on, so the result is null.
    EXPECT_EQ(select_cert_for_client({}, std::vector<std::uint16_t>{kEcdsaP256}), nullptr);
}

}  // namespace
}  // namespace kirvo::tls
