// Handshakes of real clients against listener configurations: certificate selection by server
// name, refusal, versions and suites, OCSP stapling, session resumption by cache and tickets.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>

#include "site_fixtures.hpp"
#include "test_certs.hpp"
#include "tls/server_config.hpp"
#include "tls/tickets.hpp"
#include "tls_test_server.hpp"

namespace kirvo::tls {
namespace {

using test::CertDir;
using test::KeyType;
using test::make_site;

// A failed build is recorded with EXPECT and answered with null, because gtest's ASSERT macros can
// only be used in functions returning void. Tests therefore put ASSERT_TRUE on the result before
// they use it. Leaving out `protocols` passes an empty optional, which means the listener has no
// version list of its own.
std::shared_ptr<const ServerConfig> must_build(const std::vector<router::Site>& sites,
                                               const std::optional<std::vector<std::string>>& protocols = {}) {
    auto r = build_tls_config_for_sites(sites, protocols);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : nullptr;
}

// One s_client run; `extra` holds further options.
test::CommandResult s_client(std::uint16_t port, const std::string& extra) {
    // -ign_eof keeps s_client connected after its standard input ends, so it goes on reading until
    // the server closes. That matters for TLS 1.3, where session tickets arrive after the
    // handshake. `extra` is pasted in unquoted, so it may hold several options separated by
    // blanks.
    return test::run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + extra +
                           " -ign_eof");
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// gtest constructs a new fixture for each test, so a leaf that one test adds to `certs` is not
// there in the next. The leaves made here use the default key kind; the suite and signature tests
// below count on it being ECDSA.
class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The CA has to exist before the leaves, which name it as their issuer.
        certs.make_ca("ca");
        certs.make_leaf("a", "ca", "a.test", {"a.test"});
        certs.make_leaf("b", "ca", "b.test", {"b.test"});
    }
    std::pair<std::string, std::string> pair(const std::string& n) const { return {certs.crt(n), certs.key(n)}; }

    CertDir certs;
};

TEST_F(HandshakeTest, ServerNameSelectsTheSiteAndFallsBackToTheDefault) {
    // The default flag sits on the second site on purpose: an unknown name must lead to b, which a
    // plain fall back to the first site would not do.
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}),
                           make_site("b", {"b.test", "*.wild.test"}, {pair("b")}, {}, /*default*/ true)});
    ASSERT_TRUE(cfg);
    test::TlsTestServer server(cfg);
    struct Case {
        std::string options;
        std::string subject;
    };
    // Names match without regard to case or a trailing dot, so A.TEST. finds a.test. The subject
    // tells which site was chosen, not whether the certificate covers the name: x.wild.test gets
    // b's certificate, whose subject is b.test.
    const std::vector<Case> cases = {
        {"-servername a.test", "CN = a.test"},
        {"-servername A.TEST.", "CN = a.test"},
        {"-servername b.test", "CN = b.test"},
        {"-servername x.wild.test", "CN = b.test"},
        {"-servername unknown.test", "CN = b.test"},  // the default site
        {"-noservername", "CN = b.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = s_client(server.port(), c.options);
        // The subject comes from s_client's output, so the expected text follows the way it prints
        // names, blanks around the equals sign included. The server's own record of the handshake
        // is checked separately.
        EXPECT_TRUE(has(r.out, "subject=" + c.subject)) << r.out;
        EXPECT_TRUE(server.last().ok);
    }
}

TEST_F(HandshakeTest, WithoutDefaultSiteTheFirstNamedSiteServesClientsWithoutServerName) {
    // Neither site carries the default flag, so the order of this list decides: with a before b, a
    // client that sends no name gets a.test.
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}), make_site("b", {"b.test"}, {pair("b")})});
    test::TlsTestServer server(cfg);
    auto r = s_client(server.port(), "-noservername");
    EXPECT_TRUE(has(r.out, "subject=CN = a.test")) << r.out;
}

TEST_F(HandshakeTest, RejectingSiteRefusesItsNamesAndAsDefaultThoseWithoutServerName) {
    // The rejecting site has a usable certificate of its own, so the refusals below come from the
    // flag and not from missing key material. As it is also the default, it refuses other.test and
    // clients without a name too, while b.test is matched by name and still served.
    auto cfg = must_build({make_site("deny", {"deny.test"}, {pair("a")}, {}, true, /*reject*/ true),
                           make_site("b", {"b.test"}, {pair("b")})});
    test::TlsTestServer server(cfg);
    struct Case {
        std::string options;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{"-servername deny.test", false},
                                           {"-noservername", false},
                                           {"-servername other.test", false},
                                           {"-servername b.test", true}}) {
        SCOPED_TRACE(c.options);
        auto r = s_client(server.port(), c.options);
        EXPECT_EQ(server.last().ok, c.ok) << r.out;
        if (!c.ok) {
            // The exact message shows that the handshake ended at the choice of certificate and
            // not for some other reason, such as a lack of common suites.
            EXPECT_EQ(server.last().error, "no server certificate chain resolved");
        }
    }
}

TEST_F(HandshakeTest, SiteWithTwoKeyKindsServesTheOneTheClientCanVerify) {
    // This leaf covers the same a.test as the first one but has the subject a-rsa.test, so the
    // printed subject reveals which of the two was sent.
    certs.make_leaf("a-rsa", "ca", "a-rsa.test", {"a.test"}, KeyType::Rsa);
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a"), pair("a-rsa")})});
    test::TlsTestServer server(cfg);
    struct Case {
        std::string sigalgs;
        std::string subject;
    };
    // -sigalgs limits the signatures the client accepts. An offer of RSA schemes alone rules out
    // the ECDSA leaf, and the reverse. Where both kinds would do, the ECDSA leaf is served; it
    // stands first both in the site's list and in the client's offer.
    for (const Case& c : std::vector<Case>{{"RSA-PSS+SHA256:RSA+SHA256", "CN = a-rsa.test"},
                                           {"ECDSA+SHA256", "CN = a.test"},
                                           {"ECDSA+SHA256:RSA-PSS+SHA256", "CN = a.test"}}) {
        SCOPED_TRACE(c.sigalgs);
        auto r = s_client(server.port(), "-servername a.test -sigalgs " + c.sigalgs);
        EXPECT_TRUE(has(r.out, "subject=" + c.subject)) << r.out;
    }
}

// Sites of one listener with different key kinds: the certificate the server name chose is the
// only one the handshake can present, whatever signature schemes the client offers.
TEST_F(HandshakeTest, MixedKeyKindSitesServeOnlyTheChosenSitesCertificate) {
    // One site has an RSA key and the other an ECDSA key, so a client's offer can exclude the
    // certificate of the site it names while the neighbour's would fit. For r.test with
    // ECDSA+SHA256 the handshake has to fail, although b's certificate could have been signed for.
    certs.make_leaf("r", "ca", "r.test", {"r.test"}, KeyType::Rsa);
    auto cfg = must_build({make_site("r", {"r.test"}, {pair("r")}), make_site("b", {"b.test"}, {pair("b")})});
    ASSERT_TRUE(cfg);
    test::TlsTestServer server(cfg);
    struct Case {
        std::string name;
        std::string sigalgs;  // empty: the client's defaults
        std::string subject;  // empty: the handshake fails
    };
    const std::vector<Case> cases = {
        {"r.test", "", "CN = r.test"},
        {"r.test", "RSA-PSS+SHA256:RSA+SHA256", "CN = r.test"},
        {"r.test", "ECDSA+SHA256", ""},
        {"b.test", "", "CN = b.test"},
        {"b.test", "ECDSA+SHA256", "CN = b.test"},
        {"b.test", "RSA-PSS+SHA256:RSA+SHA256", ""},
    };
    // TLS 1.2 ties the kind of key to the cipher suite, while TLS 1.3 picks the signature scheme
    // apart from the suite. The outcome must be the same by both routes, so each case runs under
    // both versions.
    for (const std::string version : {"-tls1_2", "-tls1_3"})
        for (const Case& c : cases) {
            SCOPED_TRACE(version + " " + c.name + " " + c.sigalgs);
            auto r = s_client(server.port(), "-servername " + c.name + " " + version +
                                                 (c.sigalgs.empty() ? "" : " -sigalgs " + c.sigalgs));
            EXPECT_EQ(server.last().ok, !c.subject.empty()) << r.out;
            if (!c.subject.empty()) {
                EXPECT_TRUE(has(r.out, "subject=" + c.subject)) << r.out;
            } else {
                // The refusal must come before a certificate is sent. s_client prints a subject
                // line only when it received one, so its absence shows that the neighbour's
                // certificate was not presented either.
                EXPECT_FALSE(has(r.out, "subject=")) << r.out;
            }
        }
}

TEST_F(HandshakeTest, VersionsAndSuitesFollowThePolicy) {
    struct Case {
        std::string name;
        // nullopt means that the listener sets no list, and both versions are then on offer. The
        // cases use two spellings for entries, "TLSv1.3" and "1.2".
        std::optional<std::vector<std::string>> protocols;  // the listener's list
        std::vector<std::string> ciphers;
        std::string client;
        bool ok;
        std::string negotiated;  // "version cipher" as OpenSSL names them
    };
    // One `ciphers` list governs both versions, so a list with only a 1.2 suite leaves a 1.3
    // client nothing to agree on. Server order normally wins: a client offering AES-128, ChaCha20,
    // AES-256 still gets AES-256. The exception is a client that puts ChaCha20 first. Configured
    // suites have names such as TLS13_AES_128_GCM_SHA256, while results are compared with
    // OpenSSL's names.
    const std::vector<Case> cases = {
        {"default both versions, 1.2 client", std::nullopt, {}, "-tls1_2", true,
         "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"default, 1.3 client", std::nullopt, {}, "-tls1_3", true, "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"1.3 only refuses 1.2", std::vector<std::string>{"TLSv1.3"}, {}, "-tls1_2", false, ""},
        {"1.2 only refuses 1.3", std::vector<std::string>{"1.2"}, {}, "-tls1_3", false, ""},
        {"one 1.2 suite", std::nullopt, {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}, "-tls1_2", true,
         "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"one 1.2 suite leaves 1.3 unusable", std::nullopt, {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}, "-tls1_3",
         false, ""},
        {"one 1.3 suite", std::nullopt, {"TLS13_CHACHA20_POLY1305_SHA256"}, "-tls1_3", true,
         "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
        {"server order decides, TLS 1.3", std::nullopt, {},
         "-tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", true,
         "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"server order decides, TLS 1.2", std::nullopt, {},
         "-tls1_2 -cipher "
         "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
         true, "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"configured order decides", std::nullopt,
         {"TLS13_AES_128_GCM_SHA256", "TLS13_AES_256_GCM_SHA384"},
         "-tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256", true,
         "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        // A client without AES hardware puts ChaCha20 first and gets it.
        {"ChaCha20 first, TLS 1.3", std::nullopt, {},
         "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", true,
         "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
        {"ChaCha20 first, TLS 1.2", std::nullopt, {},
         "-tls1_2 -cipher "
         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
         true, "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig sec;
        // An empty list in a case stands for "not configured": the field keeps its default and is
        // not overwritten with an empty list.
        if (!c.ciphers.empty()) sec.ssl_ciphers = c.ciphers;
        auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}, sec)}, c.protocols);
        ASSERT_TRUE(cfg);
        test::TlsTestServer server(cfg);
        auto r = s_client(server.port(), "-servername a.test " + c.client);
        const test::Handshake h = server.last();
        EXPECT_EQ(h.ok, c.ok) << r.out;
        if (c.ok) {
            // The first blank splits the expectation. For "TLSv1.3 TLS_AES_256_GCM_SHA384" it is
            // at index 7, giving "TLSv1.3" for the server's record and the rest from index 8 for
            // s_client's "Cipher is" line. Refused cases carry an empty string and must not get
            // here.
            const auto space = c.negotiated.find(' ');
            EXPECT_EQ(h.version, c.negotiated.substr(0, space));
            EXPECT_TRUE(has(r.out, "Cipher is " + c.negotiated.substr(space + 1))) << r.out;
        }
    }
}

// A name that chose the certificate is acknowledged with an empty server_name extension.
TEST_F(HandshakeTest, ServerNameIsAcknowledged) {
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")})});
    ASSERT_TRUE(cfg);
    test::TlsTestServer server(cfg);
    // This is the line s_client prints under -tlsextdebug for an extension received from the
    // server. The length of 0 is part of the check, since the acknowledgement carries no name
    // back.
    const std::string ack = "TLS server extension \"server name\" (id=0), len=0";
    for (const std::string v : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(v);
        auto named = s_client(server.port(), "-servername a.test -tlsextdebug " + v);
        ASSERT_TRUE(server.last().ok) << named.out;
        if (v == "-tls1_2") {
            // TLS 1.3 sends it encrypted, where s_client does not print it.
            EXPECT_TRUE(has(named.out, ack)) << named.out;
        }
        // A server may answer only extensions that the client sent, so without a name in the hello
        // there must be no acknowledgement, even though the same certificate is served.
        auto unnamed = s_client(server.port(), "-noservername -tlsextdebug " + v);
        ASSERT_TRUE(server.last().ok) << unnamed.out;
        EXPECT_FALSE(has(unnamed.out, ack)) << unnamed.out;
    }
}

TEST_F(HandshakeTest, StaplesTheFileBytesUnchanged) {
    static const char raw[] = "\x30\x03\x0a\x01\x06 not parsed, sent as is\x00\xff";
    // The text contains a NUL byte, so the length has to be given: building the string from the
    // pointer alone would stop there and lose the final \xff. Subtracting one drops only the
    // terminator that the compiler appends to the literal.
    const std::string bytes(raw, sizeof raw - 1);
    config::TlsSecurityConfig sec;
    sec.ssl_stapling_file = certs.write("ocsp.der", bytes);  // also with ssl_stapling off
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}, sec)});
    ASSERT_TRUE(cfg);
    test::TlsTestServer server(cfg);

    struct Case {
        bool ask;
        std::optional<std::string> expected;
    };
    // The response goes only to a client that asks for it, so the second case expects none. libssl
    // is used directly here because the comparison needs the raw bytes, which s_client's text
    // output does not give.
    for (const Case& c : std::vector<Case>{{true, bytes}, {false, std::nullopt}}) {
        SCOPED_TRACE(c.ask);
        // A new client context does not verify the server's certificate by default, so the test CA
        // need not be loaded.
        SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(cctx);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(server.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "a.test");
        if (c.ask) SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
        ASSERT_EQ(SSL_connect(ssl), 1);
        const unsigned char* resp = nullptr;
        // OpenSSL returns the length and points `resp` into memory owned by `ssl`, so the bytes
        // must be compared before SSL_free. Without a response the length is -1, which is why the
        // other branch tests for a value not above 0.
        const long len = SSL_get_tlsext_status_ocsp_resp(ssl, &resp);
        if (c.expected) {
            ASSERT_GT(len, 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(resp), static_cast<std::size_t>(len)), *c.expected);
        } else {
            EXPECT_LE(len, 0);
        }
        char buf[64];
        // Reads until SSL_read reports the end of the stream or an error, so the server gets to
        // finish its side before the client frees the connection.
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        SSL_free(ssl);
        SSL_CTX_free(cctx);
        ::close(fd);
    }
}

// s_client runs that save the session and present it again.
struct ResumeRun {
    // True when the first handshake succeeded and was a full one; a session resumed already at
    // this point would make the second result meaningless.
    bool first_ok = false;
    bool resumed = false;
};

// Saves a session at `first` and presents it at `second`, which may be the same server. The file
// name contains the version, so runs for TLS 1.2 and 1.3 under one CertDir do not share a session
// file.
ResumeRun resume(const test::TlsTestServer& first, const test::TlsTestServer& second, const CertDir& certs,
                 const std::string& version) {
    const std::string sess = certs.path("session-" + version + ".pem");
    auto a = s_client(first.port(), "-servername a.test " + version + " -sess_out " + sess);
    ResumeRun out;
    // This has to be read before the second run: when both parameters are one server, the next
    // handshake replaces what last() returns.
    out.first_ok = first.last().ok && !first.last().resumed;
    auto b = s_client(second.port(), "-servername a.test " + version + " -sess_in " + sess);
    // Both ends must agree. The server has to record a resumed handshake, and s_client has to
    // print "Reused," where a full handshake gives "New,".
    out.resumed = second.last().ok && second.last().resumed && has(b.out, "Reused,");
    return out;
}

TEST_F(HandshakeTest, ResumesFromTheSessionCacheOnlyWhenItHasRoom) {
    struct Case {
        std::string name;
        std::uint64_t cache;
        std::string version;
        bool clean_close;
        bool resumed;
    };
    // Tickets are off in all these cases, which leaves the cache as the only way to resume: a size
    // of 512 has room and 0 stores nothing. The case without close_notify requires that a session
    // stays usable after the connection was closed without that alert.
    const std::vector<Case> cases = {
        {"cache, TLS 1.2", 512, "-tls1_2", true, true},
        {"cache, TLS 1.3", 512, "-tls1_3", true, true},
        {"cache, TLS 1.2, closed without close_notify", 512, "-tls1_2", false, true},
        {"no cache, TLS 1.2", 0, "-tls1_2", true, false},
        {"no cache, TLS 1.3", 0, "-tls1_3", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config::TlsSecurityConfig sec;
        sec.ssl_session_tickets = false;
        sec.ssl_session_cache = c.cache;
        auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}, sec)});
        ASSERT_TRUE(cfg);
        test::TlsTestServer server(cfg, {}, c.clean_close);
        ResumeRun r = resume(server, server, certs, c.version);
        EXPECT_TRUE(r.first_ok);
        EXPECT_EQ(r.resumed, c.resumed);
    }
}

TEST_F(HandshakeTest, TicketsFromKeyFilesOpenInAnotherConfigurationBuiltFromTheSameFiles) {
    // Both files have the same shape, 64 characters and a newline, and differ only in content. The
    // refusal in the "other file" case is therefore due to the key and not to the format.
    const std::string key = certs.write("ticket.key", std::string(64, 'a') + "\n");
    const std::string other = certs.write("other.key", std::string(64, 'b') + "\n");
    struct Case {
        std::string name;
        std::vector<std::string> first_keys;
        std::vector<std::string> second_keys;
        std::string version;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"same file, TLS 1.3", {key}, {key}, "-tls1_3", true},
        {"same file, TLS 1.2", {key}, {key}, "-tls1_2", true},
        {"other file", {key}, {other}, "-tls1_3", false},
        {"own keys of each configuration", {}, {}, "-tls1_3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto build = [&](const std::vector<std::string>& keys) {
            config::TlsSecurityConfig sec;
            sec.ssl_session_cache = 0;  // resumption only through tickets
            sec.ssl_session_ticket_key = keys;
            return must_build({make_site("a", {"a.test"}, {pair("a")}, sec)});
        };
        auto first = build(c.first_keys);
        auto second = build(c.second_keys);
        ASSERT_TRUE(first && second);
        // Two servers with separately built configurations and no cache: the key file is all they
        // can have in common, so a resumption at s2 proves that the key from the file opened the
        // ticket.
        test::TlsTestServer s1(first), s2(second);
        ResumeRun r = resume(s1, s2, certs, c.version);
        EXPECT_TRUE(r.first_ok);
        EXPECT_EQ(r.resumed, c.resumed);
    }
}

// The ticket clock below is a lambda without captures and can reach only variables of static
// duration. It is atomic because the test sets the time while servers that may run on other
// threads read it.
std::atomic<std::int64_t> g_now{0};

// Without key files the keys change every six hours: a ticket opens in its slot and the next.
// The workers of one master derive them from the secret they share, so each opens the tickets of
// the others; a configuration without that secret has keys of its own.
TEST_F(HandshakeTest, TicketsWithoutKeyFilesUseKeysThatRotate) {
    constexpr std::int64_t slot = KeyedTicketer::kSlotSeconds;
    // The start need not lie on a slot boundary, because adding whole slots moves any time on by
    // exactly that many slots. With slots of 21600 seconds, 30000 is in slot 1, 51600 in slot 2
    // and 73200 in slot 3. The s_client processes keep to the system clock throughout.
    const std::int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    g_now = start;
    set_ticket_clock([]() noexcept -> std::int64_t { return g_now.load(); });
    TicketSecret master{}, other_master{};
    master.fill(7);
    other_master.fill(8);
    // Says how the second server relates to the first: the same configuration object, or a new one
    // built with the same secret, with another secret or with none.
    enum class Second { SameConfiguration, SameSecret, OtherSecret, NoSecret };
    struct Case {
        std::string name;
        std::optional<TicketSecret> first_secret;
        Second second;
        std::int64_t presented_after;
        bool resumed;
    };
    const std::vector<Case> cases = {
        {"same slot", std::nullopt, Second::SameConfiguration, 0, true},
        {"next slot", std::nullopt, Second::SameConfiguration, slot, true},
        {"two slots later", std::nullopt, Second::SameConfiguration, 2 * slot, false},
        {"another lone worker", std::nullopt, Second::NoSecret, 0, false},
        {"another worker of the master", master, Second::SameSecret, 0, true},
        {"another worker of the master, next slot", master, Second::SameSecret, slot, true},
        {"another worker of the master, two slots later", master, Second::SameSecret, 2 * slot, false},
        {"a worker of another master", master, Second::OtherSecret, 0, false},
        {"a lone worker", master, Second::NoSecret, 0, false},
    };
    for (const std::string version : {"-tls1_2", "-tls1_3"})
        for (const Case& c : cases) {
            SCOPED_TRACE(version + " " + c.name);
            config::TlsSecurityConfig sec;
            sec.ssl_session_cache = 0;  // resumption only through tickets
            // The previous case may have moved the clock, so it is put back before the
            // configurations are built and the ticket is issued.
            g_now = start;
            // Calls the builder directly because must_build has no parameter for the secret.
            auto build = [&](const std::optional<TicketSecret>& secret) {
                auto r = build_tls_config_for_sites({make_site("a", {"a.test"}, {pair("a")}, sec)}, std::nullopt,
                                                    secret);
                EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
                return r.ok() ? *r : nullptr;
            };
            auto first = build(c.first_secret);
            std::shared_ptr<const ServerConfig> second;
            switch (c.second) {
                // The object itself is shared here. Building it again would not do for the cases
                // without a secret, since the new configuration would have keys of its own.
                case Second::SameConfiguration: second = first; break;
                case Second::SameSecret: second = build(c.first_secret); break;
                case Second::OtherSecret: second = build(other_master); break;
                case Second::NoSecret: second = build(std::nullopt); break;
            }
            ASSERT_TRUE(first && second);
            test::TlsTestServer s1(first), s2(second);
            const std::string sess = certs.path("rotating.pem");
            auto a = s_client(s1.port(), "-servername a.test " + version + " -sess_out " + sess);
            ASSERT_TRUE(s1.last().ok) << a.out;
            // The clock moves only after s1 has issued the ticket and before s2 sees it, so the
            // ticket ages by exactly `presented_after` seconds.
            g_now = start + c.presented_after;
            auto b = s_client(s2.port(), "-servername a.test " + version + " -sess_in " + sess);
            // Success is expected in every case: a ticket that cannot be opened costs a full
            // handshake and must not end the connection.
            EXPECT_TRUE(s2.last().ok) << b.out;
            EXPECT_EQ(s2.last().resumed, c.resumed) << b.out;
        }
    // The clock hook outlives this test, so it is removed to keep later tests off the frozen time
    // in g_now.
    set_ticket_clock(nullptr);
}

TEST_F(HandshakeTest, TicketsOffWithoutCacheMeansNoResumption) {
    config::TlsSecurityConfig sec;
    // Either mechanism is enough to resume, as the tests above show, so both have to be off here.
    sec.ssl_session_tickets = false;
    sec.ssl_session_cache = 0;
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}, sec)});
    test::TlsTestServer server(cfg);
    for (const std::string v : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(v);
        EXPECT_FALSE(resume(server, server, certs, v).resumed);
    }
}

TEST_F(HandshakeTest, AlpnPrefersTheServerOrderAndHonoursAnOverride) {
    // The site names http1 before http2, yet the configuration lists h2 first: the preference does
    // not follow the order in the site.
    auto cfg = must_build({make_site("a", {"a.test"}, {pair("a")}, {}, false, false, {"http1", "http2"})});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
    struct Case {
        // In its wire form ALPN puts a length byte before each name, so h2 becomes the byte 2
        // followed by the two letters. An empty string leaves the configuration's own list in
        // force.
        std::string override_wire;
        std::string client;
        std::string selected;
        bool ok;
    };
    // The server's order wins, so a client offering http/1.1 before h2 still gets h2. An override
    // replaces the configured list for one server. If it shares no protocol with the client, the
    // handshake fails instead of going on without ALPN.
    const std::vector<Case> cases = {
        {"", "http/1.1,h2", "h2", true},
        {"", "http/1.1", "http/1.1", true},
        {alpn_wire({"http/1.1"}), "h2,http/1.1", "http/1.1", true},
        {alpn_wire({"h2"}), "http/1.1", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        test::TlsTestServer server(cfg, c.override_wire);
        auto r = s_client(server.port(), "-servername a.test -alpn " + c.client);
        EXPECT_EQ(server.last().ok, c.ok) << r.out;
        if (c.ok) {
            EXPECT_EQ(server.last().alpn, c.selected);
        }
    }
}

}  // namespace
}  // namespace kirvo::tls
