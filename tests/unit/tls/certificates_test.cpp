#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "test_certs.hpp"
#include "tls/certificates.hpp"

namespace kirvo::tls {
namespace {

using config::TlsSecurityConfig;
using test::CertDir;

class CertificatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.make_ca("ca");
        dir.make_leaf("a", "ca", "a.test", {"a.test"});
        dir.make_leaf("b", "ca", "b.test", {"b.test"});
        ASSERT_EQ(test::run_command("openssl pkey -in " + dir.key("a") + " -traditional -out " + dir.path("a-sec1.key"))
                      .exit_code,
                  0);
        ASSERT_EQ(test::run_command("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " +
                                  dir.path("p521.key"))
                      .exit_code,
                  0);
    }
    CertDir dir;
};

TEST_F(CertificatesTest, FailuresInTheOrderTheChecksRun) {
    const std::string missing = dir.path("missing.pem");
    const std::string no_file = "No such file or directory (os error 2)";
    auto sec = [](auto fn) {
        TlsSecurityConfig s;
        fn(s);
        return s;
    };
    struct Case {
        std::string name;
        std::vector<std::string> certs;
        std::vector<std::string> keys;
        TlsSecurityConfig security;
        std::string error;  // display text
    };
    const std::vector<Case> cases = {
        {"counts differ", {dir.crt("a"), dir.crt("b")}, {dir.key("a")}, {},
         "tls error: ssl_certificate count (2) does not match ssl_certificate_key count (1) for site s"},
        {"no pair", {}, {}, {}, "tls error: ssl_certificate is required for site s"},
        {"certificate missing", {missing}, {dir.key("a")}, {},
         "io error: failed to read certificate " + missing + ": " + no_file},
        {"certificate PEM broken", {dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n")}, {dir.key("a")},
         {}, "tls error: failed to read certs"},
        {"certificate file without certificates", {dir.key("a")}, {dir.key("a")}, {},
         "tls error: no certificates found in " + dir.key("a")},
        {"password file", {dir.crt("a")}, {dir.key("a")},
         sec([](TlsSecurityConfig& s) { s.ssl_password_file = "/nonexistent"; }),
         "tls error: ssl_password_file requires the ocsp-verify feature"},
        {"key missing", {dir.crt("a")}, {missing}, {},
         "io error: failed to read private key " + missing + ": " + no_file},
        {"key PEM broken", {dir.crt("a")}, {dir.write("broken.key", "-----BEGIN PRIVATE KEY-----\n")}, {},
         "tls error: failed to read private key"},
        {"only a SEC1 key", {dir.crt("a")}, {dir.path("a-sec1.key")}, {},
         "tls error: no private keys found in key file"},
        {"unsupported curve", {dir.crt("a")}, {dir.path("p521.key")}, {}, "tls error: invalid private key"},
        {"key of another certificate", {dir.crt("a")}, {dir.key("b")}, {},
         "tls error: private key " + dir.key("b") + " does not match certificate " + dir.crt("a")},
        {"responder without stapling file", {dir.crt("a")}, {dir.key("a")},
         sec([](TlsSecurityConfig& s) { s.ssl_stapling_responder = "http://ocsp.test"; }),
         "tls error: ocsp responder requests require the ocsp-verify feature"},
        {"ssl_ocsp on without stapling file", {dir.crt("a")}, {dir.key("a")},
         sec([](TlsSecurityConfig& s) { s.ssl_ocsp = true; }),
         "tls error: ocsp responder requests require the ocsp-verify feature"},
        {"stapling file unreadable", {dir.crt("a")}, {dir.key("a")},
         sec([&](TlsSecurityConfig& s) { s.ssl_stapling_file = missing; }), "io error: " + no_file},
        {"trusted certificate unreadable", {dir.crt("a")}, {dir.key("a")},
         sec([&](TlsSecurityConfig& s) {
             s.ssl_stapling_file = dir.crt("a");
             s.ssl_trusted_certificate = missing;
         }),
         "io error: failed to read certificates " + missing + ": " + no_file},
        {"stapling verification", {dir.crt("a")}, {dir.key("a")},
         sec([&](TlsSecurityConfig& s) {
             s.ssl_stapling_file = dir.crt("a");
             s.ssl_stapling_verify = true;
         }),
         "tls error: ocsp verification requires the ocsp-verify feature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_site_certificates("s", {"s.test"}, c.certs, c.keys, c.security);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), c.error);
    }
}

TEST_F(CertificatesTest, StaplingSettingsThatLoad) {
    const std::string ocsp = dir.write("ocsp.der", std::string("\x30\x01\x00", 3));
    auto sec = [](auto fn) {
        TlsSecurityConfig s;
        fn(s);
        return s;
    };
    struct Case {
        std::string name;
        TlsSecurityConfig security;
        std::optional<std::string> staple;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, std::nullopt},
        {"ssl_ocsp off", sec([](TlsSecurityConfig& s) { s.ssl_ocsp = false; }), std::nullopt},
        {"stapling on without file", sec([](TlsSecurityConfig& s) { s.ssl_stapling = true; }), std::nullopt},
        {"file with stapling off", sec([&](TlsSecurityConfig& s) { s.ssl_stapling_file = ocsp; }),
         std::string("\x30\x01\x00", 3)},
        {"file beside responders", sec([&](TlsSecurityConfig& s) {
             s.ssl_stapling_file = ocsp;
             s.ssl_ocsp_responder = "http://never.contacted";
             s.ssl_trusted_certificate = dir.crt("ca");
         }),
         std::string("\x30\x01\x00", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = load_site_certificates("s", {"s.test"}, {dir.crt("a")}, {dir.key("a")}, c.security);
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ(r->front()->ocsp_response, c.staple);
    }
}

TEST_F(CertificatesTest, LoadsPairsInOrderWithOneEventEach) {
    // A chain file (leaf then CA) and a key file holding a PKCS 1 block after the PKCS 8 one.
    const std::string chain = dir.concat("chain.pem", {dir.crt("b"), dir.crt("ca")});
    const std::string both_keys = dir.concat("both.key", {dir.key("b"), dir.path("a-sec1.key")});
    logging::EventCapture cap;
    auto r = load_site_certificates("shop", {"shop.test", "www.shop.test"}, {dir.crt("a"), chain},
                                    {dir.key("a"), both_keys}, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]->chain.size(), 1u);
    EXPECT_EQ((*r)[1]->chain.size(), 2u);
    EXPECT_EQ((*r)[1]->key.kind, KeyKind::EcdsaP256);

    std::vector<logging::CapturedEvent> loaded;
    for (const auto& e : cap.events())
        if (e.message == "tls cert loaded") loaded.push_back(e);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].level, logging::Level::Info);
    EXPECT_EQ(loaded[1].target, "kirvo::tls");
    EXPECT_EQ(*loaded[1].field("site"), "shop");
    EXPECT_EQ(*loaded[1].field("cert"), chain);
    EXPECT_EQ(*loaded[1].field("key"), both_keys);
    EXPECT_EQ(*loaded[1].field("names"), R"(["shop.test", "www.shop.test"])");
}

}  // namespace
}  // namespace kirvo::tls
