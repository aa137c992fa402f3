// Upstream TLS against a python3 HTTPS backend with certificates of a local CA given through
// SSL_CERT_FILE: verification on (good certificate, wrong host name, unknown CA) and off, the
// root loading event, and the protocol-list warnings once per policy.

#include "proxy_test_support.hpp"

#include "logging/capture.hpp"

namespace kirvo::proxy::test {
namespace {

// Sends one GET for /conn through the table's client for `key` and turns both outcomes into a
// string: the body on success, "ERROR: " plus the error's display text on failure. The callers can
// thus compare or search one value. `base` and `key` are copied into the coroutine frame, while
// `table` is a reference and must outlive the run.
asio::awaitable<std::string> fetch_text(ProxyClientTable& table, std::string base, router::ProxyClientKey key) {
    auto client = table.client_for(key);
    router::ForwardRequest in;
    in.base = std::move(base);
    in.request = get_request("/conn");
    auto r = co_await client.forward(std::move(in));
    if (!r.ok()) co_return "ERROR: " + r.error().display();
    co_return co_await read_all(r->body);
}

// One process: the roots are read once per process, after SSL_CERT_FILE is set.
TEST(UpstreamTls, VerificationAgainstALocalCa) {
    kirvo::test::TempDir dir;
    LocalCa ca(dir);
    ca.issue("good", "localhost");
    ca.issue("other", "other.test", false);
    // Carries the right host name, so that only the unknown issuer can make verification fail.
    ca.self_signed("stranger", "localhost");
    // The bundle also holds a block that is not a certificate, which is counted as ignored.
    std::ofstream(dir / "bundle.pem") << kirvo::test::read_file(ca.ca_file())
                                      << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    ::setenv("SSL_CERT_FILE", (dir / "bundle.pem").c_str(), 1);

    PyBackend good(dir, {"--tls", ca.crt("good"), ca.key("good")}, "good");
    PyBackend other(dir, {"--tls", ca.crt("other"), ca.key("other")}, "other");
    PyBackend stranger(dir, {"--tls", ca.crt("stranger"), ca.key("stranger")}, "stranger");

    // Capturing starts before the runtime and the table exist, so the root loading event is caught
    // whichever step raises it.
    logging::EventCapture events;
    Runtime rt;
    auto table = make_table(rt);
    const router::ProxyClientKey verify{true, std::nullopt, true};
    const router::ProxyClientKey no_verify{false, std::nullopt, true};

    EXPECT_EQ(rt.run(fetch_text(*table, good.url("https", "localhost"), verify)), "conn=1 req=1");
    // Same backend under another host: conn=2 shows that the connection opened for localhost is
    // not reused for 127.0.0.1.
    EXPECT_EQ(rt.run(fetch_text(*table, good.url("https", "127.0.0.1"), verify)), "conn=2 req=1");
    const std::string wrong_name = rt.run(fetch_text(*table, other.url("https", "localhost"), verify));
    EXPECT_TRUE(wrong_name.starts_with("ERROR: http1 error: error trying to connect to localhost:")) << wrong_name;
    EXPECT_NE(wrong_name.find("certificate verify failed"), std::string::npos) << wrong_name;
    const std::string wrong_ip = rt.run(fetch_text(*table, other.url("https", "127.0.0.1"), verify));
    EXPECT_NE(wrong_ip.find("certificate verify failed"), std::string::npos) << wrong_ip;
    const std::string unknown_ca = rt.run(fetch_text(*table, stranger.url("https", "localhost"), verify));
    EXPECT_NE(unknown_ca.find("certificate verify failed"), std::string::npos) << unknown_ca;
    // Switched off, certificates of another name and of an unknown issuer pass.
    EXPECT_EQ(rt.run(fetch_text(*table, other.url("https", "localhost"), no_verify)), "conn=3 req=1");
    // The backends count refused handshakes as connections too. `other` was refused twice, so its
    // first accepted one is conn=3; `stranger` was refused once, which gives conn=2.
    EXPECT_EQ(rt.run(fetch_text(*table, stranger.url("https", "localhost"), no_verify)), "conn=2 req=1");
    rt.stop();

    int loaded = 0;
    for (const auto& e : events.events()) {
        if (e.message != "loaded native TLS root certificates for upstream verification") continue;
        ++loaded;
        EXPECT_EQ(e.level, logging::Level::Info);
        EXPECT_EQ(e.target, "kirvo::router");
        // The one added certificate is the local CA, the one ignored is the AAAA block of the
        // bundle.
        EXPECT_EQ(*e.field("added"), "1");
        EXPECT_EQ(*e.field("ignored"), "1");
    }
    // Seven requests under two keys still leave a single loading event.
    EXPECT_EQ(loaded, 1);
}

// The certificate is good here and only the roots are lacking. A process that has already read its
// roots would not raise the warning, so this test cannot follow the one above in the same process.
TEST(UpstreamTls, UnreadableBundleWarnsOnceAndFailsVerifiedHandshakes) {
    kirvo::test::TempDir dir;
    LocalCa ca(dir);
    ca.issue("good", "localhost");
    ::setenv("SSL_CERT_FILE", (dir / "missing.pem").c_str(), 1);
    PyBackend good(dir, {"--tls", ca.crt("good"), ca.key("good")}, "good");
    logging::EventCapture events;
    Runtime rt;
    auto table = make_table(rt);
    // The empty key stands for the default settings, which verify: the handshake is expected to
    // fail.
    const std::string failed = rt.run(fetch_text(*table, good.url("https", "localhost"), {}));
    EXPECT_NE(failed.find("certificate verify failed"), std::string::npos) << failed;
    rt.stop();
    EXPECT_TRUE(events.has(logging::Level::Warn, "failed to load native TLS roots; upstream verification may fail"));
}

TEST(UpstreamTls, ProtocolListWarningsComeOncePerPolicy) {
    ::setenv("SSL_CERT_FILE", "/dev/null", 1);
    logging::EventCapture events;
    Runtime rt;
    auto table = make_table(rt);
    // Two of the three entries are unsupported, the empty string being one of them; TLSv1.2 passes
    // without a warning.
    const router::ProxyClientKey key{false, std::vector<std::string>{"ssl3", "TLSv1.2", ""}, true};
    // Asking for a client is enough to raise the warnings, so no request is sent. The arguments
    // are parameters and not captures, because a coroutine keeps its parameters in its frame but
    // not the captures of its lambda.
    rt.run([](ProxyClientTable& t, router::ProxyClientKey k) -> asio::awaitable<int> {
        (void)t.client_for(k);
        (void)t.client_for(k);
        co_return 0;
    }(*table, key));
    rt.stop();
    std::vector<std::string> protocols;
    for (const auto& e : events.events()) {
        if (e.message != "unsupported proxy_ssl_protocols value ignored") continue;
        EXPECT_EQ(e.level, logging::Level::Warn);
        protocols.push_back(*e.field("protocol"));
    }
    // In list order and once each; a warning at each call would give four entries.
    EXPECT_EQ(protocols, (std::vector<std::string>{"ssl3", ""}));
}

}  // namespace
}  // namespace kirvo::proxy::test
