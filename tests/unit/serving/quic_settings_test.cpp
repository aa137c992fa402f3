// What an HTTP/3 listener is set up with: its certificate pair, its transport settings and the
// admission of new connections.

#include <gtest/gtest.h>

#include "logging/capture.hpp"
#include "serving/quic/handshake_window.hpp"
#include "serving/quic/quic_settings.hpp"

using namespace kirvo;
using namespace kirvo::serving::quic;

namespace {

// These tests check three separate steps of preparing an HTTP/3 listener, none of which needs a
// socket. `choose_certificate_pair` reduces the listener's sites to one certificate and key or an
// error, and `site` builds its input. `make_quic_settings` lays two sets of tuning over the
// defaults. `HandshakeWindow` counts admissions per one-second window; the time is passed in with
// each call, so the tests move it by hand and never sleep.
router::Site site(std::string name, std::vector<std::string> certs, std::vector<std::string> keys, bool ssl = true) {
    router::Site s;
    s.name = std::move(name);
    if (ssl) {
        config::SslConfig c;
        c.ssl_certificate = std::move(certs);
        c.ssl_certificate_key = std::move(keys);
        s.ssl = c;
    }
    return s;
}

TEST(ChooseCertificatePair, Table) {
    struct Case {
        std::string name;
        std::vector<router::Site> sites;
        // The sites that belong to the listener; a site not named here must not contribute its
        // pair.
        std::vector<std::string> names;
        // A value means success is expected and `error` is ignored; empty means the call must fail
        // with `error`.
        std::optional<CertificatePair> pair;
        std::string error;
    };
    const std::string multiple =
        "config error: listener 0.0.0.0:443 has multiple TLS certificate pairs across sites; HTTP/3 currently "
        "requires a single certificate per listener";
    const std::string none = "tls error: no SSL certificates configured for HTTP/3";
    // Pairs are compared as a whole: c with k twice counts as one, while c with k1 and c with k2
    // are two and refused. Sites that yield no pair are passed over, and the call fails only if
    // none is left.
    const std::vector<Case> cases = {
        {"same pair twice is one", {site("a", {"c"}, {"k"}), site("b", {"c"}, {"k"})}, {"a", "b"},
         CertificatePair{"c", "k"}, ""},
        {"same certificate, other key", {site("a", {"c"}, {"k1"}), site("b", {"c"}, {"k2"})}, {"a", "b"}, {},
         multiple},
        {"only the first certificate and key of a site", {site("a", {"rsa", "ec"}, {"rsa.key", "ec.key"})}, {"a"},
         CertificatePair{"rsa", "rsa.key"}, ""},
        {"certificates without keys give nothing", {site("a", {"c"}, {})}, {"a"}, {}, none},
        {"a site of another listener gives nothing", {site("a", {"c"}, {"k"})}, {"b"}, {}, none},
        {"a site without TLS gives nothing", {site("a", {}, {}, false), site("b", {"c"}, {"k"})}, {"a", "b"},
         CertificatePair{"c", "k"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = choose_certificate_pair(c.sites, c.names, "0.0.0.0:443");
        if (c.pair) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(*r, *c.pair);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

TEST(MakeQuicSettings, DefaultsFollowTheHttp3Tuning) {
    auto s = make_quic_settings(config::Http3Tuning{}, std::nullopt);
    ASSERT_TRUE(s.ok());
    // Comparing the whole struct catches a default that changed on one side only.
    EXPECT_EQ(*s, QuicSettings{});
    EXPECT_EQ(s->datagram_queue, 12427u);
    EXPECT_FALSE(s->handshake_timeout.has_value());
}

TEST(MakeQuicSettings, TuningOverridesTheirRows) {
    config::Http3Tuning h3;
    // Such a small buffer must still give a queue of 1, not 0.
    h3.max_receive_buffer = 100;
    h3.retry = false;
    // The two connection windows are separate settings: this one becomes `initial_max_data`, and
    // the 5000 from the QUIC tuning becomes `max_connection_window`. Different numbers show a
    // mix-up.
    h3.connection_window = 1000;
    config::QuicTuning q;
    q.max_idle_timeout_ms = 1500;
    q.max_connection_window = 5000;
    q.cc_algorithm = "bbr";
    auto s = make_quic_settings(h3, q);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->datagram_queue, 1u);
    EXPECT_FALSE(s->retry);
    EXPECT_EQ(s->max_idle_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(s->initial_max_data, 1000u);
    EXPECT_EQ(s->max_connection_window, 5000u);
    EXPECT_EQ(s->cc, CongestionControl::Bbr);
}

// An unknown name is an error that repeats the name, not a silent fall back to a default
// algorithm.
TEST(MakeQuicSettings, UnknownCongestionControlFails) {
    config::QuicTuning q;
    q.cc_algorithm = "vegas";
    auto s = make_quic_settings(config::Http3Tuning{}, q);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().display(), "config error: http3 listen error: unknown congestion control algorithm vegas");
}

using Clock = HandshakeWindow::Clock;

// With a limit of 2, the calls at 0 and 10 ms pass and the three at 20 ms are refused. The call at
// 1500 ms opens a new window and carries the count of 3 with it.
TEST(HandshakeWindow, AdmitsTheLimitPerWindowAndReportsRefusalsOnce) {
    const Clock::time_point t0{};
    HandshakeWindow w(2, t0);
    EXPECT_TRUE(w.admit(t0).admitted);
    EXPECT_TRUE(w.admit(t0 + std::chrono::milliseconds(10)).admitted);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(w.admit(t0 + std::chrono::milliseconds(20)).admitted);
    // The next window reports the three and starts counting afresh.
    const auto next = w.admit(t0 + std::chrono::milliseconds(1500));
    EXPECT_TRUE(next.admitted);
    ASSERT_TRUE(next.report_refused.has_value());
    EXPECT_EQ(*next.report_refused, 3u);
    // The three were handed out already and the second window refused nobody, so no report is
    // left.
    EXPECT_FALSE(w.take_finished_report(t0 + std::chrono::seconds(5)).has_value());
}

// A limit of 0 would shut everyone out, so it counts as 1: the first call passes, the second is
// refused.
TEST(HandshakeWindow, ALimitOfZeroIsOneAndTheTimerReportsAQuietEnd) {
    const Clock::time_point t0{};
    HandshakeWindow w(0, t0);
    EXPECT_TRUE(w.admit(t0).admitted);
    EXPECT_FALSE(w.admit(t0).admitted);
    EXPECT_EQ(w.window_end(), t0 + std::chrono::seconds(1));
    // The end belongs to the next window: at 999 ms there is nothing to report yet, at 1000 ms the
    // one refusal comes out without another admission being needed.
    EXPECT_FALSE(w.take_finished_report(t0 + std::chrono::milliseconds(999)).has_value());
    EXPECT_EQ(w.take_finished_report(t0 + std::chrono::seconds(1)), std::optional<std::uint64_t>(1));
    // After a quiet period the first item passes.
    EXPECT_TRUE(w.admit(t0 + std::chrono::seconds(10)).admitted);
}

// 500 refusals make a single event with the count in it, so a flood of handshakes does not flood
// the log.
TEST(HandshakeWindow, RefusalsAreOneWarning) {
    logging::EventCapture cap;
    log_refused_handshakes(500);
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].message, "http3 handshakes refused: 500 in the last 1s");
}

}  // namespace
