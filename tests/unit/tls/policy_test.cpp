/*
 * Checks how TLS settings given as text become a policy: names of cipher suites, protocol versions
 * and curves are resolved one setting at a time, then together through resolve_policy, and finally
 * turned into the strings OpenSSL takes. The settings differ in how they treat an unknown name:
 * cipher suites skip it, while protocols and curves fail with a message naming the entry. Repeats
 * survive resolving and are dropped when the OpenSSL strings are built.
 */
#include <gtest/gtest.h>

#include <openssl/tls1.h>

#include "tls/policy.hpp"

namespace kirvo::tls {
namespace {

using V = std::vector<std::string>;

// Resolved suites are pointers, so they are compared by name; order and repeats are kept because
// the tests check both.
std::vector<std::string> names(const std::vector<const CipherSuite*>& suites) {
    std::vector<std::string> out;
    for (const auto* s : suites) out.emplace_back(s->name);
    return out;
}

TEST(PolicyTest, CipherSuites) {
    // The default list serves both as input and as the expected fallback, so the test does not
    // depend on which suites are in it.
    const V all = config::TlsSecurityConfig::default_ciphers();
    struct Case {
        std::string name;
        V configured;
        V expected;
    };
    // If no configured name is recognised, the result is the full default list, as for an empty
    // one. Matching is exact, so a lower-case name or OpenSSL's own spelling counts as unknown.
    // With one known name in the list the fallback does not apply and unknown names just
    // disappear.
    const std::vector<Case> cases = {
        {"defaults", all, all},
        {"empty list", {}, all},
        {"only an OpenSSL-style name", {"ECDHE-RSA-AES128-GCM-SHA256"}, all},
        {"case matters", {"tls13_aes_128_gcm_sha256"}, all},
        {"order and repeats kept, unknown skipped",
         {"TLS13_AES_128_GCM_SHA256", "bogus", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256"},
         {"TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(resolve_cipher_suites(c.configured)), c.expected);
    }
}

TEST(PolicyTest, ProtocolVersions) {
    struct Case {
        std::string name;
        // nullopt leaves the choice to `min`; a list that is present, even an empty one, replaces
        // `min`.
        std::optional<V> protocols;
        std::string min;
        // The first flag is TLS 1.2 and the second TLS 1.3, so {false, true} means 1.3 alone.
        std::optional<ProtocolVersions> expected;
        std::string error;
    };
    // The two inputs differ in strictness. A minimum may carry blanks, and one that is not
    // understood quietly enables both versions. List entries are compared untrimmed, so " 1.2"
    // fails and its message shows two blanks, one from the text and one from the entry. Old
    // versions split by spelling: "TLSv1.1" and "TLSv1" are unsupported, but "tlsv1.0" is invalid.
    const std::vector<Case> cases = {
        {"default minimum", std::nullopt, "1.2", ProtocolVersions{true, true}, ""},
        {"minimum TLSv1.3", std::nullopt, "TLSv1.3", ProtocolVersions{false, true}, ""},
        {"minimum 1.3 with a blank", std::nullopt, " 1.3", ProtocolVersions{false, true}, ""},
        {"minimum 1.0 is silently both", std::nullopt, "1.0", ProtocolVersions{true, true}, ""},
        {"nonsense minimum", std::nullopt, "fast", ProtocolVersions{true, true}, ""},
        {"list decides over minimum", V{"TLSv1.2"}, "1.3", ProtocolVersions{true, false}, ""},
        {"tokens in any case, repeated", V{"tlsv1.3", "1.3", "TLSV1.2"}, "1.2", ProtocolVersions{true, true}, ""},
        {"unsupported", V{"TLSv1.2", "TLSv1.1"}, "1.2", std::nullopt, "unsupported ssl_protocols entry TLSv1.1"},
        {"unsupported TLSv1", V{"TLSv1"}, "1.2", std::nullopt, "unsupported ssl_protocols entry TLSv1"},
        {"invalid", V{"SSLv3"}, "1.2", std::nullopt, "invalid ssl_protocols entry SSLv3"},
        {"tlsv1.0 is invalid", V{"tlsv1.0"}, "1.2", std::nullopt, "invalid ssl_protocols entry tlsv1.0"},
        {"entries not trimmed", V{" 1.2"}, "1.2", std::nullopt, "invalid ssl_protocols entry  1.2"},
        {"empty list", V{}, "1.2", std::nullopt, "ssl_protocols resolved to no supported versions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_protocol_versions(c.protocols, c.min);
        if (c.expected) {
            // ASSERT stops the test here, because reading the value of a failed result on the next
            // line would make no sense.
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::TlsError);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(PolicyTest, KeyExchangeGroups) {
    using G = std::vector<KxGroup>;
    // The order counts as well as the members: the comparisons below are between vectors.
    const G defaults = {KxGroup::X25519, KxGroup::P256, KxGroup::P384};
    struct Case {
        std::string name;
        std::optional<V> curves;
        std::optional<G> expected;
        std::string error;
    };
    // "auto" adds nothing by itself: alone, in either case, it leaves the list empty and so gives
    // the defaults, and beside named curves it is skipped. "prime256v1" and "secp256r1" both name
    // P256.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, defaults, ""},
        {"empty", V{}, defaults, ""},
        {"auto only", V{"auto", "AUTO"}, defaults, ""},
        {"in order", V{"X25519", "prime256v1"}, G{KxGroup::X25519, KxGroup::P256}, ""},
        {"repeats kept, auto skipped", V{"secp384r1", "auto", "secp256r1", "secp384r1"},
         G{KxGroup::P384, KxGroup::P256, KxGroup::P384}, ""},
        {"unknown", V{"x25519", "secp521r1"}, std::nullopt, "unsupported ssl_ecdh_curve entry secp521r1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = resolve_groups(c.curves);
        if (c.expected) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.expected);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
    // The repeat that resolve_groups keeps is dropped here at its second place, so P384, X25519,
    // P384 becomes "P-384:X25519".
    EXPECT_EQ(openssl_groups({KxGroup::P384, KxGroup::X25519, KxGroup::P384}), "P-384:X25519");
}

TEST(PolicyTest, WholePolicyNeedsASuiteForAnEnabledVersion) {
    struct Case {
        std::string name;
        V ciphers;
        std::optional<V> protocols;
        std::string error;  // empty: builds
    };
    // Each suite belongs to one protocol version, so a valid list can still leave nothing to use:
    // a 1.2 suite with only 1.3 enabled fails. One suite that fits an enabled version is enough.
    // In the last case the bad protocol entry is reported because versions are resolved before
    // suites are matched to them.
    const std::vector<Case> cases = {
        {"1.2 suites with 1.3 only", {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}, V{"1.3"},
         "tls version error: unexpected error: no usable cipher suites configured"},
        {"1.3 suites with 1.2 only", {"TLS13_AES_128_GCM_SHA256"}, V{"1.2"},
         "tls version error: unexpected error: no usable cipher suites configured"},
        {"a 1.2 suite among 1.3 ones with both", {"TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
         std::nullopt, ""},
        {"version errors come first", {"TLS13_AES_128_GCM_SHA256"}, V{"bogus"}, "invalid ssl_protocols entry bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig p;
        p.ssl_ciphers = c.ciphers;
        // When this is nullopt, the minimum version that a default-constructed TlsSecurityConfig
        // holds decides.
        p.ssl_protocols = c.protocols;
        auto r = resolve_policy(p);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error().display();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(PolicyTest, OpenSslStringsAndDisplayNames) {
    // Mixes both versions and repeats the 1.3 suite, so each string function has to pick out its
    // own version, keep the order and drop the repeat.
    const auto suites =
        resolve_cipher_suites({"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256",
                               "TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"});
    // The configured name starts with TLS13_, but OpenSSL uses the standard name, which starts
    // with TLS_.
    EXPECT_EQ(openssl_tls13_suites(suites), "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(openssl_tls12_suites(suites), "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305");

    EXPECT_EQ(version_display_name(TLS1_2_VERSION), "TLSv1_2");
    EXPECT_EQ(version_display_name(TLS1_3_VERSION), "TLSv1_3");
    EXPECT_EQ(version_display_name(TLS1_1_VERSION), std::nullopt);
    struct Case {
        std::string standard, shown;
    };
    // The reverse direction: a standard TLS 1.3 name gets the TLS13_ prefix, while a TLS 1.2 name
    // is shown unchanged.
    for (const Case& c : std::vector<Case>{{"TLS_AES_256_GCM_SHA384", "TLS13_AES_256_GCM_SHA384"},
                                           {"TLS_CHACHA20_POLY1305_SHA256", "TLS13_CHACHA20_POLY1305_SHA256"},
                                           {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}}) {
        EXPECT_EQ(suite_display_name(c.standard), c.shown);
    }
}

}  // namespace
}  // namespace kirvo::tls
