// TLS settings of a server block.

#include <gtest/gtest.h>

#include <functional>

#include "config/tls_directives.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::server;
using testing::server_error;

// These values are the baseline that DirectivesFillTheSettings edits case by case. A changed
// default should fail here, because that test builds its expectations from the same function and
// would follow the change unnoticed.
TEST(SiteTls, DefaultsOfTheSettingsRecord) {
    TlsSecurityConfig tls = TlsSecurityConfig::default_config();
    EXPECT_FALSE(tls.ssl_protocols);
    EXPECT_EQ(tls.min_tls_version, "1.2");
    // The vector comparison also fixes the order: TLS 1.3 suites come first, then the ECDHE
    // suites, strongest key size first within that group apart from ChaCha20 in the middle.
    EXPECT_EQ(tls.ssl_ciphers,
              (std::vector<std::string>{"TLS13_AES_256_GCM_SHA384", "TLS13_CHACHA20_POLY1305_SHA256",
                                        "TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                        "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                                        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}));
    EXPECT_TRUE(tls.ssl_session_ticket_key.empty());
    EXPECT_FALSE(tls.ssl_ecdh_curve);
    EXPECT_TRUE(tls.ssl_conf_command.empty());
    EXPECT_FALSE(tls.ssl_buffer_size);
    // The cache size is a number of sessions, not bytes. It equals what the "builtin" form gives
    // in SessionCacheForms.
    EXPECT_EQ(tls.ssl_session_cache, 512u);
    EXPECT_EQ(tls.ssl_session_timeout, 300u);
    EXPECT_EQ(tls.ssl_verify_depth, 1u);
    EXPECT_FALSE(tls.ssl_prefer_server_ciphers);
    // Session tickets are the one flag among these that starts on, so a record created by an
    // unrelated directive must not switch them off.
    EXPECT_TRUE(tls.ssl_session_tickets);
    EXPECT_FALSE(tls.ssl_stapling);
    EXPECT_FALSE(tls.ssl_stapling_verify);
    EXPECT_FALSE(tls.ssl_early_data);
    EXPECT_FALSE(tls.ssl_ocsp);
    EXPECT_EQ(tls.ssl_verify_client, SslVerifyClient::Off);
}

TEST(SiteTls, CertificatesDoNotCreateTheSettings) {
    // Only the first argument of each line is taken, and repeated lines append, so several
    // certificates can be listed. The second ssl_reject_handshake has an unusable value and leaves
    // the earlier "on" in place. All of these live on the site itself, which is why ssl_security
    // stays unset.
    SiteConfig site = server(
        "ssl_certificate /a.pem extra;\nssl_certificate /b.pem;\nssl_certificate_key /a.key;\n"
        "ssl_reject_handshake on;\nssl_reject_handshake maybe;");
    EXPECT_EQ(site.ssl_certificate, (std::vector<std::string>{"/a.pem", "/b.pem"}));
    EXPECT_EQ(site.ssl_certificate_key, (std::vector<std::string>{"/a.key"}));
    EXPECT_TRUE(site.ssl_reject_handshake);
    EXPECT_FALSE(site.ssl_security);
    EXPECT_FALSE(site.ssl);
}

// A null function and an empty lambda mean different things here: null says no settings record may
// exist, while an empty lambda says the record exists and equals the defaults.
struct TlsCase {
    std::string lines;
    std::function<void(TlsSecurityConfig&)> expect;  // applied to the defaults; empty: no record
};

TEST(SiteTls, DirectivesFillTheSettings) {
    using T = TlsSecurityConfig;
    // A usable directive creates the record and an unusable value does not. Ciphers split at
    // colons, commas and spaces with empty pieces dropped, so ":" clears the list. A lone "auto"
    // in any case resets the curves, but beside other curves it is kept as a name. 1h gives 3600
    // seconds, while 1w is not accepted. A verify depth of 4294967296 is one above the 32-bit
    // maximum and is refused. "ssl_ocsp off" still creates a record although it matches the
    // default.
    const std::vector<TlsCase> cases = {
        {"ssl_stapling on;", [](T& t) { t.ssl_stapling = true; }},
        {"ssl_stapling maybe;", nullptr},
        {"ssl_stapling;", nullptr},
        {"ssl_stapling on;\nssl_stapling maybe;", [](T& t) { t.ssl_stapling = true; }},
        {"ssl_protocols TLSv1.2 TLSv1.3;", [](T& t) { t.ssl_protocols = {{"TLSv1.2", "TLSv1.3"}}; }},
        {"ssl_protocols;", nullptr},
        {"ssl_ciphers \"ECDHE-A:ECDHE-B, C\";", [](T& t) { t.ssl_ciphers = {"ECDHE-A", "ECDHE-B", "C"}; }},
        {"ssl_ciphers A B:C,,D;", [](T& t) { t.ssl_ciphers = {"A", "B", "C", "D"}; }},
        {"ssl_ciphers \":\";", [](T& t) { t.ssl_ciphers.clear(); }},
        {"ssl_ecdh_curve X25519 P-256;", [](T& t) { t.ssl_ecdh_curve = {{"X25519", "P-256"}}; }},
        {"ssl_ecdh_curve X25519;\nssl_ecdh_curve AUTO;", [](T&) {}},
        {"ssl_ecdh_curve auto X25519;", [](T& t) { t.ssl_ecdh_curve = {{"auto", "X25519"}}; }},
        {"ssl_session_ticket_key a.key b.key;\nssl_session_ticket_key c.key;",
         [](T& t) { t.ssl_session_ticket_key = {"a.key", "b.key", "c.key"}; }},
        {"ssl_conf_command Options -SessionTicket PrioritizeChaCha;",
         [](T& t) { t.ssl_conf_command = {{"Options", "-SessionTicket PrioritizeChaCha"}}; }},
        {"ssl_conf_command Options;", nullptr},
        {"ssl_stapling_file /s;\nssl_stapling_responder http://r;\nssl_ocsp_responder http://o;\n"
         "ssl_trusted_certificate /t;\nssl_client_certificate /c;\nssl_dhparam /d;\nssl_password_file /p;",
         [](T& t) {
             // Each of these directives stores its text in its own member. Setting all seven in
             // one case with distinct values exposes any two that are swapped.
             t.ssl_stapling_file = "/s";
             t.ssl_stapling_responder = "http://r";
             t.ssl_ocsp_responder = "http://o";
             t.ssl_trusted_certificate = "/t";
             t.ssl_client_certificate = "/c";
             t.ssl_dhparam = "/d";
             t.ssl_password_file = "/p";
         }},
        {"ssl_buffer_size 4k;", [](T& t) { t.ssl_buffer_size = 4096; }},
        {"ssl_buffer_size big;", nullptr},
        {"ssl_session_timeout 1h;", [](T& t) { t.ssl_session_timeout = 3600; }},
        {"ssl_session_timeout 1w;", nullptr},
        {"ssl_verify_depth +3;", [](T& t) { t.ssl_verify_depth = 3; }},
        {"ssl_verify_depth 4294967296;", nullptr},
        {"ssl_prefer_server_ciphers on;\nssl_session_tickets off;\nssl_stapling_verify yes;\nssl_early_data 1;",
         [](T& t) {
             // The four lines also cover different flag spellings: on, off, yes and 1.
             t.ssl_prefer_server_ciphers = true;
             t.ssl_session_tickets = false;
             t.ssl_stapling_verify = true;
             t.ssl_early_data = true;
         }},
        {"ssl_ocsp off;", [](T& t) { t.ssl_ocsp = false; }},
        {"ssl_ocsp leaf;", nullptr},
        {"ssl_verify_client optional;", [](T& t) { t.ssl_verify_client = SslVerifyClient::Optional; }},
        {"ssl_verify_client ON;", [](T& t) { t.ssl_verify_client = SslVerifyClient::Required; }},
        {"ssl_verify_client on;\nssl_verify_client Off;", [](T&) {}},
        {"ssl_verify_client;", nullptr},
        {"ssl_session_cache shared:SSL:10m;", [](T& t) { t.ssl_session_cache = 40960; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        SiteConfig site = server(c.lines);
        // No record may exist here, so the loop moves on before the dereference below.
        if (!c.expect) {
            EXPECT_FALSE(site.ssl_security);
            continue;
        }
        ASSERT_TRUE(site.ssl_security);
        // Starting from the defaults and comparing the whole record also catches a directive that
        // changes a member other than its own.
        TlsSecurityConfig expected = TlsSecurityConfig::default_config();
        c.expect(expected);
        EXPECT_EQ(*site.ssl_security, expected);
    }
}

TEST(SiteTls, LaterDirectivesChangeOnlyTheirMember) {
    // The second directive must reuse the existing record instead of starting a new one, and the
    // unusable last line must not put the timeout back to 300. 10m is 600 seconds.
    SiteConfig site = server("ssl_session_timeout 10m;\nssl_stapling on;\nssl_session_timeout bogus;");
    ASSERT_TRUE(site.ssl_security);
    EXPECT_EQ(site.ssl_security->ssl_session_timeout, 600u);
    EXPECT_TRUE(site.ssl_security->ssl_stapling);
}

TEST(SiteTls, SessionCacheForms) {
    // A size is turned into sessions at 256 bytes each: 10m is 10485760 / 256 = 40960, and " 1k "
    // is trimmed and gives 4. A shared size of 100 bytes would round down to 0 and is raised to 1.
    // A plain number outside the shared form is already a session count, so "100" stays 100. Zero
    // is a valid result meaning no cache, whereas nullopt marks a form that cannot be used.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"builtin", 512},        {"BUILTIN", 512},         {"none", 0},
        {"OFF", 0},              {"shared:SSL:10m", 40960}, {"shared:SSL:100", 1},
        {"shared:SSL:1m:x", 4096}, {"shared:SSL", std::nullopt}, {"shared:", std::nullopt},
        {"shared:SSL:big", std::nullopt}, {"builtin:1000", std::nullopt}, {"2000", 2000},
        {"+7", 7},               {"1m", 4096},             {"100", 100},
        {"10b", std::nullopt},   {"", std::nullopt},       {" 1k ", 4},
    };
    for (const auto& [text, sessions] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_ssl_session_cache(text), sessions);
    }
    // An unusable form neither creates nor changes the settings.
    EXPECT_FALSE(server("ssl_session_cache builtin:1000;").ssl_security);
}

TEST(SiteTls, VerifyClientRefusesUnknownModes) {
    // Most unusable TLS values are ignored, but an unknown client verification mode fails the
    // whole block. "required" is refused too, although "on" maps to the Required value. A line
    // without an argument is merely skipped, as DirectivesFillTheSettings shows.
    EXPECT_EQ(server_error("ssl_verify_client required;"), "invalid ssl_verify_client value required");
    EXPECT_EQ(server_error("ssl_stapling on;\nssl_verify_client optional_no_ca;"),
              "invalid ssl_verify_client value optional_no_ca");
    EXPECT_EQ(parse_ssl_verify_client("Optional").value(), SslVerifyClient::Optional);
}

TEST(SiteTls, CipherListSplitsAtUnicodeSpace) {
    // The no-break space U+00A0 separates names here, which a split at ASCII spaces alone would
    // miss. Names from several arguments end up in one flat list.
    EXPECT_EQ(parse_cipher_list({"A\u00a0B", "C"}), (std::vector<std::string>{"A", "B", "C"}));
}

}  // namespace
}  // namespace kirvo::config
