// Building listener configurations: the order of the steps, their errors, the ALPN list, the
// client verifier and the events of a build.

#include <gtest/gtest.h>

#include <functional>

#include "logging/capture.hpp"
#include "site_fixtures.hpp"
#include "test_certs.hpp"
#include "tls/client_verify.hpp"
#include "tls/listener_configs.hpp"
#include "tls/server_config.hpp"

namespace kirvo::tls {
namespace {

using config::SslVerifyClient;
using config::TlsSecurityConfig;
using test::make_site;
using Edit = std::function<void(TlsSecurityConfig&)>;

TlsSecurityConfig rec(const Edit& edit) {
    TlsSecurityConfig s;
    edit(s);
    return s;
}

class BuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.make_ca("ca");
        dir.make_leaf("a", "ca", "a.test", {"a.test"});
    }
    std::pair<std::string, std::string> a() const { return {dir.crt("a"), dir.key("a")}; }
    router::Site site(const std::string& name, std::optional<TlsSecurityConfig> sec = std::nullopt,
                      std::vector<std::string> names = {"a.test"}) const {
        return make_site(name, std::move(names), {a()}, std::move(sec));
    }
    test::CertDir dir;
};

TEST_F(BuildTest, Failures) {
    const std::string ca = dir.crt("ca");
    struct Case {
        std::string name;
        std::vector<router::Site> sites;
        std::optional<std::vector<std::string>> listener_protocols;
        core::KirvoError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no sites", {}, std::nullopt, core::KirvoError::Kind::TlsError, "no SSL certificates configured for any site"},
        {"no server name, even as default site", {make_site("d", {}, {a()}, std::nullopt, true)}, std::nullopt,
         core::KirvoError::Kind::TlsError, "no SSL certificates configured for any site"},
        {"certificates load before the merge",
         {site("x", rec([&](auto& s) { s.ssl_verify_client = SslVerifyClient::Required; })),
          make_site("y", {"y.test"}, {}, rec([&](auto& s) { s.ssl_verify_depth = 3; }))},
         std::nullopt, core::KirvoError::Kind::TlsError, "ssl_certificate is required for site y"},
        {"mTLS conflict", {site("x"), site("y", rec([&](auto& s) { s.ssl_verify_depth = 3; }))}, std::nullopt,
         core::KirvoError::Kind::ConfigError, "conflicting mTLS settings across sites sharing a listener"},
        {"listener list decides the versions", {site("x")}, std::vector<std::string>{"TLSv1.1"},
         core::KirvoError::Kind::TlsError, "unsupported ssl_protocols entry TLSv1.1"},
        {"suites before versions are checked for use",
         {site("x", rec([](auto& s) { s.ssl_ciphers = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}; }))},
         std::vector<std::string>{"1.3"}, core::KirvoError::Kind::TlsError,
         "tls version error: unexpected error: no usable cipher suites configured"},
        {"verify client without CA", {site("x", rec([](auto& s) { s.ssl_verify_client = SslVerifyClient::Optional; }))},
         std::nullopt, core::KirvoError::Kind::TlsError, "ssl_verify_client requires ssl_client_certificate"},
        {"CA file without a usable certificate",
         {site("x", rec([&](auto& s) {
             s.ssl_verify_client = SslVerifyClient::Required;
             s.ssl_client_certificate = dir.key("a");
         }))},
         std::nullopt, core::KirvoError::Kind::TlsError, "no certificates found in " + dir.key("a")},
        {"ticket key file after the verifier",
         {site("x", rec([&](auto& s) { s.ssl_session_ticket_key = {dir.write("short.key", "short")}; }))},
         std::nullopt, core::KirvoError::Kind::TlsError,
         "invalid ssl_session_ticket_key " + dir.path("short.key") + ": expected at least 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_tls_config_for_sites(c.sites, c.listener_protocols);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST_F(BuildTest, AlpnFollowsTheTlsListenEntriesOfAllSites) {
    auto with_listens = [&](std::vector<config::ListenConfig> listens) {
        router::Site s = site("x");
        s.listen = std::move(listens);
        return s;
    };
    auto listen = [](bool ssl, std::vector<std::string> protocols) {
        config::ListenConfig l;
        l.ssl = ssl;
        l.protocols = std::move(protocols);
        return l;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        std::vector<router::Site> sites;
        V alpn;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 only", {with_listens({listen(true, {"http1"})})}, {"http/1.1"}},
        {"empty protocol list", {with_listens({listen(true, {})})}, {"http/1.1"}},
        {"http2 on one of two sites",
         {with_listens({listen(true, {"http1"})}), with_listens({listen(true, {"http1", "http2"})})},
         {"h2", "http/1.1"}},
        {"h2 in any case", {with_listens({listen(true, {"H2"})})}, {"h2", "http/1.1"}},
        {"plain listen entries do not count",
         {with_listens({listen(false, {"http1", "http2"}), listen(true, {"http1"})})},
         {"http/1.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alpn_for_sites(c.sites), c.alpn);
    }
    EXPECT_EQ(alpn_wire({"h2", "http/1.1"}), std::string("\x02h2\x08http/1.1"));
    EXPECT_EQ(debug_alpn({"h2", "http/1.1"}), "[[104, 50], [104, 116, 116, 112, 47, 49, 46, 49]]");
}

TEST_F(BuildTest, EventsOfABuild) {
    auto sec = rec([&](auto& s) {
        s.ssl_conf_command = {{"Options", "x"}};
        s.ssl_dhparam = "dh.pem";
        s.ssl_client_certificate = dir.crt("ca");
        s.ssl_stapling = true;
        s.min_tls_version = "1.3";
        s.ssl_session_cache = 64;
        s.ssl_session_timeout = 120;
    });
    logging::EventCapture cap;
    auto r = build_tls_config_for_sites({site("x", sec)}, std::vector<std::string>{"TLSv1.2"});
    ASSERT_TRUE(r.ok()) << r.error().display();
    std::vector<std::string> messages;
    for (const auto& e : cap.events())
        if (e.target == "kirvo::tls") messages.push_back(e.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "tls cert loaded",
                            "ssl_conf_command is not supported with OpenSSL and will be ignored",
                            "ssl_dhparam is not supported with OpenSSL and will be ignored",
                            "ssl_prefer_server_ciphers off is not supported; OpenSSL always uses server preference",
                            "ssl_client_certificate provided but ssl_verify_client is off",
                            "ssl_stapling enabled without ssl_stapling_file or responder; using certificate OCSP "
                            "responders if available",
                            "tls policy applied",
                        }));
    const auto events = cap.events();
    const auto& applied = events.back();
    EXPECT_EQ(*applied.field("min_tls"), "1.3");  // the listener's list decided the versions
    EXPECT_EQ(*applied.field("session_cache"), "64");
    EXPECT_EQ(*applied.field("session_timeout"), "120");
    EXPECT_EQ(*applied.field("session_tickets"), "true");
    EXPECT_EQ(*applied.field("early_data"), "false");
    EXPECT_EQ(*applied.field("alpn"), "[[104, 116, 116, 112, 47, 49, 46, 49]]");
    EXPECT_EQ((*r)->resolved().versions, (ProtocolVersions{true, false}));
    EXPECT_EQ((*r)->client_verifier(), nullptr);
}

TEST_F(BuildTest, StoresTicketsAndEarlyDataAsConfigured) {
    struct Case {
        std::string name;
        TlsSecurityConfig sec;
        bool cache;
        TicketSetup::Mode tickets;
    };
    const std::string key = dir.write("t.key", std::string(64, 'c'));
    const std::vector<Case> cases = {
        {"defaults", TlsSecurityConfig{}, true, TicketSetup::Mode::Rotating},
        {"no cache, key file", rec([&](auto& s) {
             s.ssl_session_cache = 0;
             s.ssl_session_ticket_key = {key};
         }),
         false, TicketSetup::Mode::Keyed},
        {"tickets off", rec([](auto& s) { s.ssl_session_tickets = false; }), true, TicketSetup::Mode::Off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_tls_config_for_sites({site("x", c.sec)}, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ((*r)->session_cache() != nullptr, c.cache);
        EXPECT_EQ((*r)->tickets().mode, c.tickets);
        EXPECT_EQ(SSL_CTX_get_options((*r)->native()) & SSL_OP_NO_TICKET,
                  c.tickets == TicketSetup::Mode::Off ? SSL_OP_NO_TICKET : 0u);
    }
    // Early data is refused even when asked for, with a warning.
    logging::EventCapture cap;
    auto r = build_tls_config_for_sites({site("x", rec([](auto& s) { s.ssl_early_data = true; }))}, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(SSL_CTX_get_max_early_data((*r)->native()), 0u);
    EXPECT_TRUE(cap.has(logging::Level::Warn, "ssl_early_data is not supported with OpenSSL and will be ignored"));
}

TEST_F(BuildTest, ClientVerifierFromTheCaFile) {
    dir.make_leaf("other-ca", "ca", "other", {}, test::KeyType::P256, "ca");
    // One usable certificate and a block that is no certificate.
    const std::string with_broken = dir.write(
        "with-broken.pem", dir.read("ca.crt") + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    struct Case {
        std::string name;
        SslVerifyClient mode;
        std::optional<std::string> ca;
        std::uint32_t depth;
        std::string error;
        std::size_t anchors;
    };
    const std::vector<Case> cases = {
        {"required", SslVerifyClient::Required, dir.crt("ca"), 1, "", 1},
        {"optional, two anchors", SslVerifyClient::Optional,
         dir.concat("two.pem", {dir.crt("ca"), dir.crt("other-ca")}), 0, "", 2},
        {"a broken block is skipped", SslVerifyClient::Required, with_broken, 1, "", 1},
        {"no CA", SslVerifyClient::Required, std::nullopt, 1,
         "tls error: ssl_verify_client requires ssl_client_certificate", 0},
        {"CA missing", SslVerifyClient::Required, dir.path("none.pem"), 1,
         "io error: failed to read certificates " + dir.path("none.pem") + ": No such file or directory (os error 2)",
         0},
        {"mode off", SslVerifyClient::Off, dir.crt("ca"), 1,
         "tls error: ssl_verify_client off cannot build client verifier", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsSecurityConfig p;
        p.ssl_verify_client = c.mode;
        p.ssl_client_certificate = c.ca;
        p.ssl_verify_depth = c.depth;
        auto v = build_client_verifier(p);
        if (!c.error.empty()) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(v.ok()) << v.error().display();
        EXPECT_EQ((*v)->anchor_count(), c.anchors);
        EXPECT_EQ((*v)->mandatory(), c.mode == SslVerifyClient::Required);
        EXPECT_EQ((*v)->max_depth(), c.depth);
    }
}

TEST_F(BuildTest, ListenerMapTakesTheSitesOfEachTlsPlan) {
    router::Router router;
    router::Site plain = make_site("plain", {"p.test"}, {});
    plain.ssl.reset();
    router.sites = std::make_shared<const std::vector<router::Site>>(
        std::vector<router::Site>{site("x"), plain, site("y", std::nullopt, {"y.test"})});
    struct Case {
        std::string name;
        std::vector<TlsListenerPlan> plans;
        std::vector<std::string> keys;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"plain plans skipped", {{"0.0.0.0:80", false, {"plain"}, std::nullopt}}, {}, ""},
        {"two listeners",
         {{"0.0.0.0:443", true, {"x", "plain"}, std::nullopt}, {"[::]:443", true, {"y"}, std::nullopt}},
         {"0.0.0.0:443", "[::]:443"},
         ""},
        {"unknown names skipped", {{"0.0.0.0:443", true, {"nope", "y"}, std::nullopt}}, {"0.0.0.0:443"}, ""},
        {"no site with certificates",
         {{"0.0.0.0:443", true, {"x"}, std::nullopt}, {"0.0.0.0:8443", true, {"plain", "nope"}, std::nullopt}}, {},
         "no SSL-enabled sites found for listener 0.0.0.0:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = build_listener_tls_configs(router, c.plans);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), "tls error: " + c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().display();
        std::vector<std::string> keys;
        for (const auto& [k, v] : *r) {
            keys.push_back(k);
            EXPECT_NE(v, nullptr);
        }
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
}  // namespace kirvo::tls
