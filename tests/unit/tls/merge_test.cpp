/*
 * Checks how the TLS settings of sites sharing a listener are merged into one record. Most tests
 * are tables: a case builds its sites as edits of the default settings, runs merge_security, then
 * checks the merged record and the exact warnings logged on the way. Minimum versions resolve to
 * the strictest, lists are united, and most single values keep the first site's choice with a
 * warning. Client certificate settings are the exception, since a difference there makes the merge
 * fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "logging/capture.hpp"
#include "tls/merge.hpp"

namespace kirvo::tls {
namespace {

using config::SslVerifyClient;
using config::TlsSecurityConfig;
using V = std::vector<std::string>;
using Edit = std::function<void(TlsSecurityConfig&)>;

// Starts from the defaults, so a case states only what differs. An empty std::function would throw
// when called, hence the test before the call. The cases rely on defaults such as a minimum of
// "1.2", a cache of 512, a timeout of 300 and tickets switched on.
TlsSecurityConfig merge_rec(const Edit& edit = {}) {
    TlsSecurityConfig s;
    if (edit) edit(s);
    return s;
}

// Keeps the order and repeats of the messages, so comparing the result checks how many warnings
// came and in which sequence. Other levels and targets are ignored.
std::vector<std::string> warnings(const logging::EventCapture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.events())
        if (e.level == logging::Level::Warn && e.target == "kirvo::tls") out.push_back(e.message);
    return out;
}

std::string conflict(const std::string& option) { return "conflicting " + option + "; using first configured value"; }
const std::string kMinConflict = "conflicting min_tls_version; using the most restrictive value";

TEST(MergeTest, VersionsAndLists) {
    struct Case {
        std::string name;
        std::vector<TlsSecurityConfig> sites;
        // Has the same type as the edits but is run on the merged record and holds only
        // expectations.
        Edit check;
        std::vector<std::string> warnings;
    };
    // Recognised spellings are reduced to the plain number, so "TLSv1.3" and " 1.3 " both end as
    // "1.3". The unknown "tlsv1.3" does not raise the minimum but still counts as a conflict,
    // because it differs from "1.2". Lists grow in order of first appearance: A, B followed by C,
    // A gives A, B, C.
    const std::vector<Case> cases = {
        {"1.2 then 1.3: strictest", {merge_rec(), merge_rec([](auto& s) { s.min_tls_version = "1.3"; })},
         [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.3"); }, {kMinConflict}},
        {"1.3 then 1.2: keeps 1.3", {merge_rec([](auto& s) { s.min_tls_version = "1.3"; }), merge_rec()},
         [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.3"); }, {kMinConflict}},
        {"later tlsv1.3 is case-sensitive", {merge_rec(), merge_rec([](auto& s) { s.min_tls_version = "tlsv1.3"; })},
         [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.2"); }, {kMinConflict}},
        {"later TLSv1.3", {merge_rec(), merge_rec([](auto& s) { s.min_tls_version = "TLSv1.3"; })},
         [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.3"); }, {kMinConflict}},
        {"later 1.3 with blanks", {merge_rec(), merge_rec([](auto& s) { s.min_tls_version = " 1.3 "; })},
         [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.3"); }, {kMinConflict}},
        {"same minimum: no warning", {merge_rec(), merge_rec()}, [](auto& m) { EXPECT_EQ(m.min_tls_version, "1.2"); }, {}},
        {"later list without repeats", {merge_rec(), merge_rec([](auto& s) { s.ssl_protocols = V{"TLSv1.3", "TLSv1.3"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_protocols, V{"TLSv1.3"}); }, {}},
        {"lists united", {merge_rec([](auto& s) { s.ssl_protocols = V{"TLSv1.2"}; }),
                          merge_rec([](auto& s) { s.ssl_protocols = V{"TLSv1.3", "TLSv1.2"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_protocols, (V{"TLSv1.2", "TLSv1.3"})); }, {}},
        {"list against none keeps the list, minimum not compared",
         {merge_rec([](auto& s) { s.ssl_protocols = V{"TLSv1.2"}; }), merge_rec([](auto& s) { s.min_tls_version = "1.3"; })},
         [](auto& m) {
             // Once one site has a protocol list, the minimum versions are left alone: the second
             // site's "1.3" neither raises the result nor causes a warning.
             EXPECT_EQ(m.ssl_protocols, V{"TLSv1.2"});
             EXPECT_EQ(m.min_tls_version, "1.2");
         },
         {}},
        {"names compared exactly", {merge_rec([](auto& s) { s.ssl_protocols = V{"TLSv1.2"}; }),
                                    merge_rec([](auto& s) { s.ssl_protocols = V{"tlsv1.2"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_protocols, (V{"TLSv1.2", "tlsv1.2"})); }, {}},
        {"cipher lists united", {merge_rec([](auto& s) { s.ssl_ciphers = V{"A", "B"}; }),
                                 merge_rec([](auto& s) { s.ssl_ciphers = V{"C", "A"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_ciphers, (V{"A", "B", "C"})); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture has to exist before the merge runs in order to see its warnings. A new one
        // for each case keeps earlier messages out of the comparison.
        logging::EventCapture cap;
        auto m = merge_security(c.sites);
        ASSERT_TRUE(m.ok());
        c.check(*m);
        EXPECT_EQ(warnings(cap), c.warnings);
    }
}

TEST(MergeTest, FirstValueWinsWithAWarningPerLaterSite) {
    struct Case {
        std::string name;
        std::vector<TlsSecurityConfig> sites;
        Edit check;
        std::vector<std::string> warnings;
    };
    // Each later site is compared with the kept value: 10 and then 20 against 512 give two
    // identical warnings, which are not folded into one. An unset first value is not treated alike
    // everywhere: ticket keys and the optional values of the filling case are taken over silently,
    // whereas an unset curve stays unset and warns.
    const std::vector<Case> cases = {
        {"three session caches", {merge_rec(), merge_rec([](auto& s) { s.ssl_session_cache = 10; }),
                                  merge_rec([](auto& s) { s.ssl_session_cache = 20; })},
         [](auto& m) { EXPECT_EQ(m.ssl_session_cache, 512u); },
         {conflict("ssl_session_cache"), conflict("ssl_session_cache")}},
        {"flags", {merge_rec(), merge_rec([](auto& s) {
                       // The expected warnings follow the merge's own order and not that of these
                       // edits: the timeout is set last here but reported second.
                       s.ssl_prefer_server_ciphers = true;
                       s.ssl_session_tickets = false;
                       s.ssl_early_data = true;
                       s.ssl_stapling = true;
                       s.ssl_session_timeout = 10;
                   })},
         [](auto& m) {
             EXPECT_FALSE(m.ssl_prefer_server_ciphers);
             EXPECT_TRUE(m.ssl_session_tickets);
             EXPECT_EQ(m.ssl_session_timeout, 300u);
         },
         {conflict("ssl_prefer_server_ciphers"), conflict("ssl_session_timeout"), conflict("ssl_session_tickets"),
          conflict("ssl_early_data"), conflict("ssl_stapling")}},
        {"ticket keys taken by an empty first", {merge_rec(), merge_rec([](auto& s) { s.ssl_session_ticket_key = V{"k"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_session_ticket_key, V{"k"}); }, {}},
        {"ticket keys kept against an empty later", {merge_rec([](auto& s) { s.ssl_session_ticket_key = V{"k"}; }), merge_rec()},
         [](auto& m) { EXPECT_EQ(m.ssl_session_ticket_key, V{"k"}); }, {conflict("ssl_session_ticket_key")}},
        {"curve unset against set keeps unset", {merge_rec(), merge_rec([](auto& s) { s.ssl_ecdh_curve = V{"x25519"}; })},
         [](auto& m) { EXPECT_EQ(m.ssl_ecdh_curve, std::nullopt); }, {conflict("ssl_ecdh_curve")}},
        {"optional values fill an unset first", {merge_rec(), merge_rec([](auto& s) {
                                                     s.ssl_stapling_file = "f";
                                                     // A set false differs from unset, so it fills the
                                                     // first site's gap just as a true would.
                                                     s.ssl_ocsp = false;
                                                     s.ssl_buffer_size = 4096;
                                                 })},
         [](auto& m) {
             EXPECT_EQ(m.ssl_stapling_file, "f");
             EXPECT_EQ(m.ssl_ocsp, false);
             EXPECT_EQ(m.ssl_buffer_size, 4096u);
         },
         {}},
        {"a set first is kept against unset", {merge_rec([](auto& s) {
                                                   // The reverse of the previous case is not silent: a
                                                   // first value facing an unset later one is kept, but
                                                   // with a warning.
                                                   s.ssl_stapling_responder = "r";
                                                   s.ssl_ocsp_responder = "o";
                                               }),
                                               merge_rec()},
         [](auto& m) {
             EXPECT_EQ(m.ssl_stapling_responder, "r");
             EXPECT_EQ(m.ssl_ocsp_responder, "o");
         },
         {conflict("ssl_stapling_responder"), conflict("ssl_ocsp_responder")}},
        {"not merged: first kept silently", {merge_rec([](auto& s) { s.ssl_trusted_certificate = "t1"; }),
                                             merge_rec([](auto& s) {
                                                 // These three options are not compared at all, so
                                                 // even two different paths such as "t1" and "t2"
                                                 // give no warning and the first site's values stand.
                                                 s.ssl_trusted_certificate = "t2";
                                                 s.ssl_stapling_verify = true;
                                                 s.ssl_dhparam = "dh";
                                             })},
         [](auto& m) {
             EXPECT_EQ(m.ssl_trusted_certificate, "t1");
             EXPECT_FALSE(m.ssl_stapling_verify);
             EXPECT_EQ(m.ssl_dhparam, std::nullopt);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logging::EventCapture cap;
        auto m = merge_security(c.sites);
        ASSERT_TRUE(m.ok());
        c.check(*m);
        EXPECT_EQ(warnings(cap), c.warnings);
    }
}

TEST(MergeTest, ClientCertificateSettingsMustAgree) {
    auto mtls = [](SslVerifyClient mode, std::optional<std::string> ca, std::uint32_t depth) {
        return merge_rec([=](auto& s) {
            s.ssl_verify_client = mode;
            s.ssl_client_certificate = ca;
            s.ssl_verify_depth = depth;
        });
    };
    struct Case {
        std::string name;
        TlsSecurityConfig a, b;
        bool ok;
    };
    // Mode, CA path and depth must all be equal. A path set at one site only is refused even with
    // verification off, and paths are compared as text, so "ca" and "./ca" conflict although they
    // lead to the same file.
    const std::vector<Case> cases = {
        {"equal", mtls(SslVerifyClient::Required, "ca", 2), mtls(SslVerifyClient::Required, "ca", 2), true},
        {"both off and unset", merge_rec(), merge_rec(), true},
        {"depths differ", mtls(SslVerifyClient::Required, "ca", 1), mtls(SslVerifyClient::Required, "ca", 2), false},
        {"modes differ", mtls(SslVerifyClient::Optional, "ca", 1), mtls(SslVerifyClient::Required, "ca", 1), false},
        {"CA against none", mtls(SslVerifyClient::Off, "ca", 1), merge_rec(), false},
        {"CA paths compared as text", mtls(SslVerifyClient::Required, "ca", 1),
         mtls(SslVerifyClient::Required, "./ca", 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = merge_security({c.a, c.b});
        EXPECT_EQ(m.ok(), c.ok);
        // No value is picked here, because applying the first site's settings to the second would
        // change which clients it admits. The message is the same whichever of the three settings
        // differs.
        if (!c.ok) {
            EXPECT_EQ(m.error().kind(), core::KirvoError::Kind::ConfigError);
            EXPECT_EQ(m.error().text(), "conflicting mTLS settings across sites sharing a listener");
        }
    }
}

}  // namespace
}  // namespace kirvo::tls
