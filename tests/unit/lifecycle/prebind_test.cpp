// Opening the sockets of every planned listener and layer-4 service.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lifecycle/prebind.hpp"
#include "logging/capture.hpp"
#include "router/header_policy.hpp"
#include "test_sockets.hpp"

namespace kirvo::lifecycle {
namespace {

using namespace kirvo::lifecycle::testing;

// TLS and the two tuning blocks follow h3, so a plan that falls back can be checked for tunings
// that were present and then removed.
serving::ListenerPlan prebind_plan(std::string address, bool h1, bool h2 = false, bool h3 = false) {
    serving::ListenerPlan p;
    p.address = std::move(address);
    p.tls = h3;
    p.http1 = h1;
    p.http2 = h2;
    p.http3 = h3;
    if (h3) {
        p.http3_tuning = config::Http3Tuning{};
        config::QuicTuning q;
        q.max_idle_timeout_ms = 5;
        p.quic_tuning = q;
    }
    p.sites = {"s"};
    return p;
}

config::StreamProxyConfig stream(std::string name, std::string listen, std::string protocol, bool proxy = false) {
    config::StreamProxyConfig s;
    s.name = std::move(name);
    s.listen = std::move(listen);
    s.protocol = std::move(protocol);
    s.proxy_protocol = proxy;
    return s;
}

std::string prebind_in_use_text(std::string_view what, std::string_view address) {
    return fmt::format("{} {}: {}", what, address, core::IoError::from_errno(EADDRINUSE).message);
}

config::SocketTuningConfig settings() {
    config::SocketTuningConfig s;
    s.tcp_listener_rcvbuf = s.tcp_listener_sndbuf = 0;
    s.udp_listener_rcvbuf = s.udp_listener_sndbuf = 0;
    return s;
}

// Also covers a plan with HTTP/2 beside one without; both need a single TCP listener.
TEST(PrebindListeners, OneListeningSocketPerPlanInOrder) {
    // free_port gives a number and reserves nothing, so another process could in principle take
    // the port before it is bound.
    const std::vector<serving::ListenerPlan> plans = {prebind_plan(loopback(free_port()), true),
                                                      prebind_plan(loopback(free_port()), true, true)};
    auto r = prebind_listeners(plans, {}, settings());
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto& rec = (*r)[i];
        EXPECT_EQ(rec.plan, plans[i]);
        EXPECT_EQ(rec.http3_listener, nullptr);
        ASSERT_GE(rec.tcp_fd, 0);
        EXPECT_EQ(int_option(rec.tcp_fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        // Reads the port back from the socket, which proves that record i holds the descriptor for
        // plan i and not a neighbour's.
        EXPECT_EQ(loopback(local_port(rec.tcp_fd)), plans[i].address);
    }
}

TEST(PrebindListeners, Http3IsDroppedWithAnErrorEventWhenItCannotStart) {
    // The UDP side of the second plan is taken by another program; the first plan's UDP
    // socket binds, but no site of the plan has a certificate for the QUIC handshake.
    const std::uint16_t taken = free_port(SOCK_DGRAM);
    OwnedFd udp_holder = exclusive_socket(SOCK_DGRAM, taken);
    ASSERT_GE(udp_holder.fd, 0);
    struct Case {
        std::string name;
        serving::ListenerPlan plan;
        std::string message;
        std::string error;
    };
    // The two failures sit on either side of the UDP bind. In the second case the TCP listener
    // still binds to the same port number, because just the UDP side is taken.
    const std::vector<Case> cases = {
        {"preparation fails", prebind_plan(loopback(free_port()), true, true, true),
         "failed to initialize HTTP/3; continuing with HTTP/1.1 and HTTP/2 only",
         "tls error: no SSL certificates configured for HTTP/3"},
        {"UDP bind fails", prebind_plan(loopback(taken), true, true, true),
         "failed to bind HTTP/3 UDP socket; continuing with HTTP/1.1 and HTTP/2 only",
         "io error: " + prebind_in_use_text("failed to bind udp listener", loopback(taken))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = open_fds();
        logging::EventCapture cap;
        auto r = prebind_listeners({c.plan}, {}, settings());
        ASSERT_TRUE(r.ok()) << r.error().display();
        ASSERT_EQ(r->size(), 1u);
        const auto& rec = r->front();
        EXPECT_FALSE(rec.plan.http3);
        EXPECT_FALSE(rec.plan.http3_tuning.has_value());
        EXPECT_FALSE(rec.plan.quic_tuning.has_value());
        // TLS was switched on in the plan by h3, yet it stays on after the fallback, as the TCP
        // listener still needs it.
        EXPECT_TRUE(rec.plan.http1 && rec.plan.http2 && rec.plan.tls);
        EXPECT_EQ(rec.http3_listener, nullptr);
        EXPECT_EQ(int_option(rec.tcp_fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        // Only the TCP listener stays open: the UDP socket went with HTTP/3.
        auto after = open_fds();
        // With the TCP listener taken out, the set must equal the one from before the call; a UDP
        // descriptor left open would show up here.
        after.erase(rec.tcp_fd);
        EXPECT_EQ(after, before);

        std::vector<logging::CapturedEvent> events;
        // Events below Info are ignored, so further debug output does not break the count. Exactly
        // one event must remain, the error.
        for (auto& e : cap.events())
            if (e.level >= logging::Level::Info) events.push_back(e);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, logging::Level::Error);
        EXPECT_EQ(events[0].message, c.message);
        EXPECT_EQ(*events[0].field("addr"), c.plan.address);
        EXPECT_EQ(*events[0].field("error"), c.error);
    }
}

// A listener that fell back to HTTP/1.1 and HTTP/2 stops advertising HTTP/3; the other
// listeners of the same sites keep their advertisement.
TEST(PrebindListeners, AFallenBackListenerWithdrawsItsHttp3Advertisement) {
    const std::string failing = loopback(free_port());
    const std::string other = loopback(free_port());
    // Prebinding fails to start HTTP/3 here for lack of a certificate, so the record comes back
    // with http3 off while the plan passed in still had it on.
    auto r = prebind_listeners({prebind_plan(failing, true, true, true)}, {}, settings());
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::vector<serving::ListenerPlan> plans = {prebind_plan(failing, true, true, true), prebind_plan(other, true)};
    // An address is reported when its plan asked for HTTP/3 and its record no longer has it. The
    // second plan did not ask, so it is not listed although it has no record at all.
    const auto down = http3_fallbacks(plans, *r);
    ASSERT_EQ(down, std::vector<std::string>{failing});

    const auto entry = [](std::string address, bool ssl, std::vector<std::string> protocols) {
        config::ListenConfig l;
        l.address = std::move(address);
        l.ssl = ssl;
        l.protocols = std::move(protocols);
        return l;
    };
    router::Site only, both;
    // The three spellings HTTP3, h3 and http3 all have to be recognised as HTTP/3. Removal goes by
    // listen address, so the site "both" loses it on one entry and keeps it on the other.
    only.listen = {entry(failing, true, {"http1", "http2", "HTTP3"})};
    both.listen = {entry(failing, true, {"http1", "h3"}), entry(other, true, {"http1", "http3"})};
    const auto sites = withdraw_http3({only, both}, down);
    EXPECT_EQ(sites[0].listen[0].protocols, (std::vector<std::string>{"http1", "http2"}));
    // With no HTTP/3 entry left there is no header value at all, not an empty one.
    EXPECT_EQ(router::http3_alt_svc_value(sites[0].listen), std::nullopt);
    EXPECT_EQ(sites[0].alt_svc, std::nullopt);
    EXPECT_EQ(sites[1].listen[0].protocols, std::vector<std::string>{"http1"});
    // For a port of 40001 the value is h3=":40001"; ma=86400, where 86400 seconds is one day. The
    // withdrawn listener's port must not appear in it.
    EXPECT_EQ(router::http3_alt_svc_value(sites[1].listen),
              "h3=\":" + other.substr(other.rfind(':') + 1) + "\"; ma=86400");
    // The stored value has to be worked out again after the withdrawal, or the site would go on
    // sending clients to the dead port.
    EXPECT_EQ(sites[1].alt_svc, router::http3_alt_svc_value(sites[1].listen));
}

TEST(PrebindListeners, APlanWithoutTcpProtocolsGetsNoTcpSocket) {
    auto r = prebind_listeners({prebind_plan(loopback(free_port()), false)}, {}, settings());
    ASSERT_TRUE(r.ok());
    // The plan still gets its record, so records and plans stay in step; -1 marks the missing
    // socket.
    EXPECT_EQ(r->front().tcp_fd, -1);
}

TEST(PrebindListeners, ATcpFailureClosesEverythingBoundBefore) {
    OwnedFd held = exclusive_socket(SOCK_STREAM);
    ASSERT_GE(held.fd, 0);
    const std::string held_addr = loopback(local_port(held.fd));
    const std::uint16_t a = free_port();
    const std::uint16_t b = free_port();
    const auto before = open_fds();
    // The held address comes last, so two listeners are already open when the failure occurs.
    auto r = prebind_listeners({prebind_plan(loopback(a), true), prebind_plan(loopback(b), true, true), prebind_plan(held_addr, true)}, {},
                               settings());
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().io_error(), nullptr);
    EXPECT_EQ(r.error().io_error()->code, EADDRINUSE);
    EXPECT_EQ(r.error().text(), prebind_in_use_text("failed to bind tcp listener", held_addr));
    // The caller gets no records on failure, so nobody else could close the two earlier listeners.
    EXPECT_EQ(open_fds(), before);
    // An exclusive bind works once no socket remains on the port, even one opened for sharing.
    EXPECT_TRUE(bindable_exclusively(SOCK_STREAM, a));
    EXPECT_TRUE(bindable_exclusively(SOCK_STREAM, b));
}

TEST(PrebindStreams, UdpServicesGetAUdpSocketEverythingElseATcpListener) {
    // The protocol is compared exactly: "UDP" in capitals is not "udp" and gets a TCP listener
    // like any other value.
    const std::vector<config::StreamProxyConfig> services = {
        stream("dns", loopback(free_port(SOCK_DGRAM)), "udp"),
        stream("db", loopback(free_port()), "tcp", true),
        stream("odd", loopback(free_port()), "UDP"),
    };
    auto r = prebind_streams(services, settings());
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 3u);
    const auto& dns = (*r)[0];
    EXPECT_EQ(dns.config, services[0]);
    EXPECT_EQ(dns.tcp_fd, -1);
    ASSERT_GE(dns.udp_fd, 0);
    EXPECT_EQ(int_option(dns.udp_fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_FALSE(dns.proxy_protocol);
    // The flag is checked with both values, true for "db" and false for "odd".
    for (std::size_t i : {1u, 2u}) {
        const auto& rec = (*r)[i];
        SCOPED_TRACE(rec.config.name);
        EXPECT_EQ(rec.config, services[i]);
        EXPECT_EQ(rec.udp_fd, -1);
        ASSERT_GE(rec.tcp_fd, 0);
        EXPECT_EQ(int_option(rec.tcp_fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
        EXPECT_EQ(rec.proxy_protocol, services[i].proxy_protocol);
    }
}

TEST(PrebindStreams, FailuresReportTheirOwnWayAndCloseWhatWasBound) {
    OwnedFd tcp_held = exclusive_socket(SOCK_STREAM);
    OwnedFd udp_held = exclusive_socket(SOCK_DGRAM);
    ASSERT_GE(tcp_held.fd, 0);
    ASSERT_GE(udp_held.fd, 0);
    const std::string tcp_addr = loopback(local_port(tcp_held.fd));
    const std::string udp_addr = loopback(local_port(udp_held.fd));
    struct Case {
        config::StreamProxyConfig failing;
        core::KirvoError::Kind kind;
        std::string text;
    };
    // A TCP failure is wrapped as a configuration error that names the stream and its address,
    // while a UDP failure keeps the binder's I/O error and text. In the last case the address does
    // not parse, so the message carries no system error.
    const std::vector<Case> cases = {
        {stream("db", tcp_addr, "tcp"), core::KirvoError::Kind::ConfigError,
         fmt::format("stream db bind failed on {}: {}", tcp_addr, prebind_in_use_text("failed to bind tcp listener", tcp_addr))},
        {stream("dns", udp_addr, "udp"), core::KirvoError::Kind::Io,
         prebind_in_use_text("failed to bind udp listener", udp_addr)},
        {stream("web", "localhost:80", "tcp"), core::KirvoError::Kind::ConfigError,
         "stream web bind failed on localhost:80: invalid listen addr localhost:80: invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto before = open_fds();
        // One TCP and one UDP socket are bound before the failing service, so both kinds of
        // descriptor have to be closed.
        auto r = prebind_streams({stream("first", loopback(free_port()), "tcp"),
                                  stream("second", loopback(free_port(SOCK_DGRAM)), "udp"), c.failing},
                                 settings());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(open_fds(), before);
    }
}

TEST(PreboundStream, OwnsItsDescriptorsAcrossMoves) {
    // Pipe ends do for this test, since what matters is whether a descriptor is open and not what
    // it refers to.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        // Before "::" the language looks up namespaces and types alone, so "stream::" is the
        // namespace although a helper function here has the same name.
        stream::PreboundStream a(stream("x", "127.0.0.1:1", "tcp"), fds[0], fds[1], true);
        stream::PreboundStream b(std::move(a));
        // Reading the moved-from record is deliberate. It must hold -1, or its destructor would
        // close descriptors that the new owner is still using.
        EXPECT_EQ(a.tcp_fd, -1);
        EXPECT_EQ(a.udp_fd, -1);
        EXPECT_EQ(b.tcp_fd, fds[0]);
        EXPECT_TRUE(b.proxy_protocol);
        stream::PreboundStream c;
        c = std::move(b);
        EXPECT_EQ(b.tcp_fd, -1);
        EXPECT_EQ(c.udp_fd, fds[1]);
        EXPECT_TRUE(fd_is_open(fds[0]));
        EXPECT_TRUE(fd_is_open(fds[1]));
    }
    // At the end of the block all three records are destroyed, but just c still held the
    // descriptors.
    EXPECT_FALSE(fd_is_open(fds[0]));
    EXPECT_FALSE(fd_is_open(fds[1]));

    // Assigning over a record closes the descriptors it held.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    stream::PreboundStream held(stream("y", "127.0.0.1:1", "udp"), -1, fds[0], false);
    // The empty record has nothing to hand over, so the one effect to see is that the old
    // descriptor is closed. fds[1] was not given to a record, and the test closes it itself.
    held = stream::PreboundStream();
    EXPECT_FALSE(fd_is_open(fds[0]));
    ::close(fds[1]);
}

}  // namespace
}  // namespace kirvo::lifecycle
