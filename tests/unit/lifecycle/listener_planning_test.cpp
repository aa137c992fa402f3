// Planning listen entries into listening endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "lifecycle/listener_kinds.hpp"
#include "lifecycle/listener_planning.hpp"
#include "logging/capture.hpp"

namespace kirvo::serving {
// Readable failures for plan comparisons.
void PrintTo(const ListenerPlan& p, std::ostream* os) {
    *os << "{" << p.address << (p.tls ? " tls" : "") << (p.http1 ? " h1" : "") << (p.http2 ? " h2" : "")
        << (p.http3 ? " h3" : "") << " sites=[";
    // Each site name is followed by a semicolon, so in a failure message an empty name or a
    // repeated site stays visible.
    for (const auto& s : p.sites) *os << s << ";";
    *os << "]" << (p.ssl_protocols ? " ssl_protocols" : "") << (p.http3_tuning ? " h3tuning" : "")
        << (p.quic_tuning ? " quic" : "") << "}";
}
}  // namespace kirvo::serving

namespace kirvo::lifecycle {
namespace {

using config::ListenConfig;
using serving::ListenerPlan;

ListenConfig entry(std::string address, bool ssl, std::vector<std::string> protocols = {"http1"}) {
    ListenConfig l;
    l.address = std::move(address);
    l.ssl = ssl;
    l.protocols = std::move(protocols);
    return l;
}

// Replaces both tunings, so leaving out quic clears it. It does not switch HTTP/3 on: the entry
// itself has to name h3 or http3.
ListenConfig with_h3(ListenConfig l, std::optional<config::Http3Tuning> h3,
                     std::optional<config::QuicTuning> quic = std::nullopt) {
    l.http3_tuning = h3;
    l.quic_tuning = quic;
    return l;
}

// An empty list is stored as given; the table needs that to show that such an entry leaves the
// plan's list open for a later site.
ListenConfig with_ssl_protocols(ListenConfig l, std::vector<std::string> p) {
    l.ssl_protocols = std::move(p);
    return l;
}

router::Site planned_site(std::string name, std::vector<ListenConfig> listen) {
    router::Site s;
    s.name = std::move(name);
    s.listen = std::move(listen);
    return s;
}

config::Http3Tuning handshakes(std::uint64_t n) {
    config::Http3Tuning t;
    t.max_handshakes_per_sec = n;
    return t;
}

config::QuicTuning idle(std::uint64_t ms) {
    config::QuicTuning q;
    q.max_idle_timeout_ms = ms;
    return q;
}

// Builds an expected plan. http1 is set on each one, even where the entries name only h3 or HTTP2,
// because the planner is expected to keep HTTP/1.1 on. The sites go in order of first appearance,
// each listed once.
ListenerPlan planned(std::string address, bool tls, std::vector<std::string> sites, bool h2 = false, bool h3 = false) {
    ListenerPlan p;
    p.address = std::move(address);
    p.tls = tls;
    p.http1 = true;
    p.http2 = h2;
    p.http3 = h3;
    p.sites = std::move(sites);
    return p;
}

// Sets both tunings of an expected plan; nullopt states that the plan must carry none.
ListenerPlan tuned(ListenerPlan p, std::optional<config::Http3Tuning> h3, std::optional<config::QuicTuning> quic) {
    p.http3_tuning = h3;
    p.quic_tuning = quic;
    return p;
}

ListenerPlan with_protocols(ListenerPlan p, std::vector<std::string> ssl_protocols) {
    p.ssl_protocols = std::move(ssl_protocols);
    return p;
}

void sort_plans(std::vector<ListenerPlan>& plans) {
    std::sort(plans.begin(), plans.end(), [](const ListenerPlan& a, const ListenerPlan& b) {
        return std::tie(a.address, a.tls) < std::tie(b.address, b.tls);
    });
}

TEST(ParseListenPort, Forms) {
    // A bare number is a port, while a bare host has none. Colons inside brackets belong to the
    // address, so "[::1]" has no port, and text after the bracket that is not a port gives none
    // either. Surrounding blanks and a leading plus are accepted; 65536 is one more than 16 bits
    // can hold.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"443", 443},          {" 8080 ", 8080},     {"", std::nullopt},      {"*:8443", 8443},
        {"[::1]:443", 443},    {"[::1]", std::nullopt}, {"[::1]x", std::nullopt}, {"10.0.0.1:+80", 80},
        {"10.0.0.1:65536", std::nullopt}, {"localhost", std::nullopt}, {"a:b", std::nullopt},
    };
    for (const auto& [text, port] : cases) {
        SCOPED_TRACE(text);
        // Comparing optionals checks in one step both whether a port was found and which one.
        EXPECT_EQ(parse_listen_port(text), port);
    }
}

struct PlanCase {
    std::string name;
    std::vector<router::Site> sites;
    // Keyed by port alone, so one override reaches each address that uses the port.
    std::map<std::uint16_t, config::HttpProtocolOverride> overrides;
    std::vector<ListenerPlan> want;  // sorted by (address, tls)
    // An empty map is a check as well: the case must then produce no warning.
    std::map<std::string, int> warnings;  // WARN message -> count
};

TEST(CollectListeners, Table) {
    // The tunings use different numbers (500, 7, 9, 8443), so a failed comparison shows whether
    // the value came from a site or from an override.
    const auto h3_500 = handshakes(500);
    const config::Http3Tuning h3_default;
    config::HttpProtocolOverride over443;
    over443.http3_tuning = handshakes(7);
    over443.quic_tuning = idle(9);
    // Has no QUIC tuning on purpose. On port 8443 the HTTP/3 value comes from here and silences
    // that conflict, while QUIC still comes from the sites: idle(1) is kept and idle(2) causes the
    // one warning.
    config::HttpProtocolOverride over8443;
    over8443.http3_tuning = handshakes(8443);

    // A missing HTTP/3 tuning resolves to the default and can therefore conflict, whereas a
    // missing QUIC tuning or an empty TLS list is skipped. With h3 tuning 500 first, an entry
    // naming h3 and http3 without a tuning resolves to the default twice and warns twice. With
    // QUIC values 1, 2 and none, only the 2 warns. The override under key 0 shows that an address
    // without a port is not looked up as port 0.
    const std::vector<PlanCase> cases = {
        {"no sites", {}, {}, {}, {}},
        {"two sites share one TLS address, in order of appearance",
         {planned_site("a", {entry("443", true)}), planned_site("b", {entry("0.0.0.0:443", true)}),
          planned_site("a", {entry("443", true)})},
         {},
         {planned("0.0.0.0:443", true, {"a", "b"})},
         {}},
        {"plain and TLS on one address are two plans",
         {planned_site("a", {entry("0.0.0.0:8080", false)}), planned_site("b", {entry("0.0.0.0:8080", true)})},
         {},
         {planned("0.0.0.0:8080", false, {"a"}), planned("0.0.0.0:8080", true, {"b"})},
         {}},
        {"an override by port applies to IPv4 and IPv6 alike",
         {planned_site("a", {entry("[::]:443", true, {"http1", "h3"}), entry("0.0.0.0:443", true, {"http1", "http3"})}),
          planned_site("b", {with_h3(entry("443", true, {"h3"}), h3_500, idle(1))})},
         {{443, over443}},
         {tuned(planned("0.0.0.0:443", true, {"a", "b"}, false, true), handshakes(7), idle(9)),
          tuned(planned("[::]:443", true, {"a"}, false, true), handshakes(7), idle(9))},
         {}},
        {"protocol names ignore case; unknown names mean HTTP/1.1; none means HTTP/1.1",
         {planned_site("a", {entry("80", false, {"HTTP2"})}), planned_site("b", {entry("81", false, {"spdy"})}),
          planned_site("c", {entry("82", false, {})})},
         {},
         {planned("0.0.0.0:80", false, {"a"}, true), planned("0.0.0.0:81", false, {"b"}), planned("0.0.0.0:82", false, {"c"})},
         {}},
        {"h3 without TLS is ignored and sets no tuning",
         {planned_site("a", {with_h3(entry("8080", false, {"http1", "h3"}), h3_500, idle(1))})},
         {},
         {planned("0.0.0.0:8080", false, {"a"})},
         {}},
        {"an HTTP/3 tuning conflict keeps the first value and warns once",
         {planned_site("a", {with_h3(entry("443", true, {"http1", "h3"}), h3_500)}),
          planned_site("b", {entry("443", true, {"http1", "h3"})})},
         {},
         {tuned(planned("0.0.0.0:443", true, {"a", "b"}, false, true), h3_500, std::nullopt)},
         {{"conflicting http3_tuning entries for listener; using first", 1}}},
        {"an entry naming h3 twice resolves, and warns, twice",
         {planned_site("a", {with_h3(entry("443", true, {"h3"}), h3_500)}), planned_site("b", {entry("443", true, {"h3", "http3"})})},
         {},
         {tuned(planned("0.0.0.0:443", true, {"a", "b"}, false, true), h3_500, std::nullopt)},
         {{"conflicting http3_tuning entries for listener; using first", 2}}},
        {"the default HTTP/3 tuning when neither entry nor override has one",
         {planned_site("a", {entry("443", true, {"http1", "h3"})})},
         {},
         {tuned(planned("0.0.0.0:443", true, {"a"}, false, true), h3_default, std::nullopt)},
         {}},
        {"a QUIC tuning conflict keeps the first value",
         {planned_site("a", {with_h3(entry("443", true, {"h3"}), std::nullopt, idle(1))}),
          planned_site("b", {with_h3(entry("443", true, {"h3"}), std::nullopt, idle(2))}),
          planned_site("c", {entry("443", true, {"h3"})})},
         {},
         {tuned(planned("0.0.0.0:443", true, {"a", "b", "c"}, false, true), h3_default, idle(1))},
         {{"conflicting quic_tuning entries for listener; using first", 1}}},
        {"an override silences disagreements of the sites on its port",
         {planned_site("a", {with_h3(entry("*:8443", true, {"h3"}), h3_500, idle(1))}),
          planned_site("b", {with_h3(entry("*:8443", true, {"h3"}), handshakes(3), idle(2))})},
         {{8443, over8443}},
         {tuned(planned("*:8443", true, {"a", "b"}, false, true), handshakes(8443), idle(1))},
         {{"conflicting quic_tuning entries for listener; using first", 1}}},
        {"an address without a port gets no override",
         {planned_site("a", {entry("[::1]", true, {"h3"})})},
         {{443, over443}, {0, over8443}},
         {tuned(planned("[::1]", true, {"a"}, false, true), h3_default, std::nullopt)},
         {}},
        {"TLS protocol lists: the first non-empty list wins, an empty one changes nothing",
         {planned_site("a", {with_ssl_protocols(entry("443", true), {})}),
          planned_site("b", {with_ssl_protocols(entry("443", true), {"TLSv1.3"})}),
          planned_site("c", {with_ssl_protocols(entry("443", true), {"TLSv1.2", "TLSv1.3"})}),
          planned_site("d", {with_ssl_protocols(entry("443", true), {"TLSv1.3"})})},
         {},
         {with_protocols(planned("0.0.0.0:443", true, {"a", "b", "c", "d"}), {"TLSv1.3"})},
         {{"conflicting ssl_protocols entries for listener; using first", 1}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::MainConfig main;
        main.http_protocols = c.overrides;
        // Has to exist before the planner runs, as the warnings are logged during that call. A new
        // capture for each case starts the counts from zero.
        logging::EventCapture cap;
        auto plans = collect_listeners(c.sites, main);
        sort_plans(plans);
        EXPECT_EQ(plans, c.want);

        std::map<std::string, int> warnings;
        for (const auto& e : cap.events()) {
            // Events of other levels are left out, so the planner may log them without breaking
            // the table.
            if (e.level != logging::Level::Warn) continue;
            ++warnings[e.message];
            EXPECT_EQ(e.target, "kirvo");
            // Being fatal, this ends the whole test at the first warning without an address, and
            // later cases do not run.
            ASSERT_NE(e.field("addr"), nullptr);
        }
        // Comparing the whole maps catches an unexpected message as well as a wrong count.
        EXPECT_EQ(warnings, c.warnings);
    }
}

TEST(CollectListeners, WarningNamesThePlanAddress) {
    logging::EventCapture cap;
    config::MainConfig main;
    collect_listeners({planned_site("a", {with_ssl_protocols(entry("443", true), {"TLSv1.2"})}),
                       planned_site("b", {with_ssl_protocols(entry("443", true), {"TLSv1.3"})})},
                      main);
    const auto events = cap.events();
    // Fatal because the next line indexes the first event. The count covers captured events of all
    // levels.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("addr"), "0.0.0.0:443");
}

TEST(CheckPlainTlsConflicts, Table) {
    struct Case {
        std::vector<std::pair<std::string, bool>> plans;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{{"0.0.0.0:80", false}, {"0.0.0.0:443", true}}, ""},
        {{{"0.0.0.0:443", true}, {"[::]:443", false}}, ""},
        {{{"0.0.0.0:8080", false}, {"0.0.0.0:443", true}, {"0.0.0.0:8080", true}},
         "listener 0.0.0.0:8080 cannot be both plain and TLS"},
        {{{"127.0.0.1:80", true}, {"127.0.0.1:080", false}}, "listener 127.0.0.1:080 cannot be both plain and TLS"},
        {{{"[::]:443", true}, {"[::0]:443", false}}, "listener [::0]:443 cannot be both plain and TLS"},
        {{{"localhost:80", true}, {"localhost:80", false}}, "listener localhost:80 cannot be both plain and TLS"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::vector<ListenerPlan> plans;
        std::string trace;
        for (const auto& [addr, tls] : c.plans) {
            // The site name is a filler; the cases differ only in address and TLS.
            plans.push_back(planned(addr, tls, {"s"}));
            trace += addr + (tls ? "(tls) " : " ");
        }
        // These cases have no names, so the list of plans identifies a failing one.
        SCOPED_TRACE(trace);
        auto r = check_plain_tls_conflicts(plans);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.ok()) << r.error().display();
        } else {
            // Fatal, so that the lines below read an error only when there is one.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
            // text() is the bare message; display(), used in the reload test below, puts "config
            // error: " in front.
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace kirvo::lifecycle

namespace kirvo::lifecycle {
namespace {

TEST(ListenerKinds, AReloadMayNotTurnAnAddressBetweenPlainAndTls) {
    // Keys each listener by its socket identity and keeps the written address in the value for
    // messages. With try_emplace, the first of two spellings of one socket would stay.
    auto kinds = [](std::vector<std::pair<std::string, bool>> list) {
        ListenerKinds out;
        for (auto& [address, tls] : list) out.try_emplace(listener_socket_identity(address), ListenerKind{address, tls});
        return out;
    };
    const ListenerKinds running = kinds({{"0.0.0.0:80", false}, {"0.0.0.0:443", true}, {"[::]:8443", true}});
    struct Case {
        std::string name;
        ListenerKinds next;
        std::string error;  // empty: kept
    };
    const std::vector<Case> cases = {
        {"same", running, ""},
        {"addresses added and removed", kinds({{"0.0.0.0:80", false}, {"127.0.0.1:9000", true}}), ""},
        {"plain turned TLS", kinds({{"0.0.0.0:80", true}, {"0.0.0.0:443", true}}),
         "config error: listener 0.0.0.0:80 cannot change between plain and TLS on reload; restart kirvo to change "
         "it"},
        {"TLS turned plain, spelled differently", kinds({{"[0:0::0]:8443", false}}),
         "config error: listener [0:0::0]:8443 cannot change between plain and TLS on reload; restart kirvo to "
         "change it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::Status st = check_listener_kinds_kept(running, c.next);
        // Success maps to an empty string, so one comparison covers kept and refused cases.
        EXPECT_EQ(st.ok() ? std::string() : st.error().display(), c.error);
    }
}

}  // namespace
}  // namespace kirvo::lifecycle
