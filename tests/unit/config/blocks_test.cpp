// Upstream blocks, limit zones, QUIC / HTTP/3 tuning and CORS blocks.

#include <gtest/gtest.h>

#include "config/cors_config.hpp"
#include "config/tuning_config.hpp"
#include "config/upstream_config.hpp"
#include "logging/capture.hpp"

namespace kirvo::config {
namespace {

// Gives the parsers under test a real directive from text. A parse error is recorded without
// ending the test, and the caller then gets a default directive, so the remaining cases of a table
// still run.
ConfigDirective first(std::string_view text) {
    auto r = parse_nginx_text(text, "blocks.conf");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok() || r->empty()) return {};
    return r->front();
}

// One warning cut down to the parts the tables compare. The defaulted operator lets whole vectors
// be compared, order included.
struct Warned {
    std::string scope, directive, param;
    bool operator==(const Warned&) const = default;
};

std::vector<Warned> warnings(const logging::EventCapture& cap) {
    std::vector<Warned> out;
    for (const auto& e : cap.events()) {
        if (e.level != logging::Level::Warn) continue;
        // A missing field becomes "-", which keeps it apart from a field that is present but
        // empty.
        auto f = [&](std::string_view n) { return e.field(n) ? *e.field(n) : std::string("-"); };
        // param is filled only for the message about an ignored parameter; for other warnings,
        // such as an unknown directive, it stays empty.
        out.push_back({f("scope"), f("directive"), e.message == "unsupported directive parameter ignored" ? f("param") : ""});
    }
    return out;
}

TEST(UpstreamBlock, Parsing) {
    using Servers = std::vector<std::string>;
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string, Servers>> out;
        std::vector<Warned> warned;
    };
    // Known server parameters are accepted silently and do not show in the address list. The flags
    // DOWN and Backup match in any case, but Weight=2 is warned about, since names before "=" are
    // case-sensitive. A block that ends up with no server gives no result, yet its warnings are
    // still logged. An empty server, include and location are passed over in silence, while
    // "Server" is unknown and warned about.
    const Case cases[] = {
        {"upstream app { server 10.0.0.1:8080 weight=3 max_fails=2; server 10.0.0.2:8080 backup; }",
         std::pair<std::string, Servers>{"app", {"10.0.0.1:8080", "10.0.0.2:8080"}},
         {}},
        {"upstream app { server 10.0.0.1:8080 fail_timeout= DOWN Backup; }",
         std::pair<std::string, Servers>{"app", {"10.0.0.1:8080"}},
         {}},
        {"upstream app { server 10.0.0.1:8080 slow_start=30s Weight=2; }",
         std::pair<std::string, Servers>{"app", {"10.0.0.1:8080"}},
         {{"upstream", "server", "slow_start=30s"}, {"upstream", "server", "Weight=2"}}},
        {"upstream app { keepalive 16; }", std::nullopt, {{"upstream", "keepalive", ""}}},
        {"upstream app { server; include x; location / { } Server a:1; }", std::nullopt, {{"upstream", "Server", ""}}},
        {"upstream app extra { server unix:/run/app.sock; }", std::pair<std::string, Servers>{"app", {"unix:/run/app.sock"}}, {}},
        {"upstream { server a:1; }", std::nullopt, {}},
        {"upstream app;", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case keeps warnings from one row out of the next.
        logging::EventCapture cap;
        ParseContext ctx{"blocks.conf", true};
        auto up = parse_upstream_block(first(c.text), ctx);
        // Both sides must agree here before c.out is dereferenced below.
        ASSERT_EQ(up.has_value(), c.out.has_value());
        if (up) {
            EXPECT_EQ(up->first, c.out->first);
            EXPECT_EQ(up->second.server, c.out->second);
        }
        EXPECT_EQ(warnings(cap), c.warned);
        for (const auto& e : cap.events()) {
            ASSERT_NE(e.field("file"), nullptr);
            EXPECT_EQ(*e.field("file"), "blocks.conf");
        }
    }
}

TEST(UpstreamBlock, SilentWithoutWarnFlag) {
    logging::EventCapture cap;
    // The result is dropped on purpose: both the parameter and the directive would be warned about
    // with the flag on, and only the log matters here.
    parse_upstream_block(first("upstream app { server a:1 slow_start=1; keepalive 2; }"), ParseContext{"f", false});
    EXPECT_TRUE(warnings(cap).empty());
}

TEST(LimitReqZone, Parsing) {
    struct Case {
        std::vector<std::string> args;
        std::optional<LimitReqZoneConfig> out;
    };
    const std::string key = "$binary_remote_addr";
    // Rates end up per second: 30r/m gives 1 and 90r/m gives 2. 0r/m is raised to 1, while 0r/s
    // stays 0. The last zone with a name wins, so "zone=:1m" does not displace "a". The last rate
    // decides even when it is bad: 3r/s followed by x gives no zone, x followed by 3r/s gives 3.
    const Case cases[] = {
        {{key, "zone=one:10m", "rate=10r/s"}, LimitReqZoneConfig{"one", key, 10}},
        {{key, "rate=5r/s", "zone=one:10m"}, LimitReqZoneConfig{"one", key, 5}},
        {{key, "zone=one:10m", "rate=30r/m"}, LimitReqZoneConfig{"one", key, 1}},
        {{key, "zone=one:10m", "rate=90r/m"}, LimitReqZoneConfig{"one", key, 2}},
        {{key, "zone=one:10m", "rate=0r/m"}, LimitReqZoneConfig{"one", key, 1}},
        {{key, "zone=one:10m", "rate=0r/s"}, LimitReqZoneConfig{"one", key, 0}},
        {{key, "zone=one:10m", "rate=7"}, LimitReqZoneConfig{"one", key, 7}},
        {{key, "zone=one:10m", "rate= 12 R/S "}, LimitReqZoneConfig{"one", key, 12}},
        {{key, "zone=one", "rate=1r/s"}, LimitReqZoneConfig{"one", key, 1}},
        {{key, "zone=a:1m", "zone=b:1m", "rate=1r/s"}, LimitReqZoneConfig{"b", key, 1}},
        {{key, "zone=a:1m", "zone=:1m", "rate=1r/s"}, LimitReqZoneConfig{"a", key, 1}},
        {{key, "zone=one:10m", "rate=fast"}, std::nullopt},
        {{key, "zone=one:10m", "rate=3r/s", "rate=x"}, std::nullopt},
        {{key, "zone=one:10m", "rate=x", "rate=3r/s"}, LimitReqZoneConfig{"one", key, 3}},
        {{key, "zone=one:10m"}, std::nullopt},
        {{key, "zone=:10m", "rate=1r/s"}, std::nullopt},
        {{"zone=x", "rate=1r/s"}, std::nullopt},  // the first argument is always the key
        {{"zone=x", "zone=y", "rate=1r/s"}, LimitReqZoneConfig{"y", "zone=x", 1}},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // back() on an empty vector is undefined, so the case without arguments needs its own
        // label.
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
        EXPECT_EQ(parse_limit_req_zone(c.args), c.out);
    }
}

TEST(LimitConnZone, Parsing) {
    struct Case {
        std::vector<std::string> args;
        std::optional<LimitConnZoneConfig> out;
    };
    // The size after the colon is optional and not kept. As with request zones, the last non-empty
    // name wins, and "Zone=" in another case is not recognised, which leaves no name and so no
    // result.
    const Case cases[] = {
        {{"$binary_remote_addr", "zone=addr:10m"}, LimitConnZoneConfig{"addr", "$binary_remote_addr"}},
        {{"$server_name", "zone=a", "zone=b:1m"}, LimitConnZoneConfig{"b", "$server_name"}},
        {{"$k", "zone=a", "zone=:1m"}, LimitConnZoneConfig{"a", "$k"}},
        {{"$binary_remote_addr"}, std::nullopt},
        {{"$k", "Zone=a"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "<none>" : c.args.back());
        EXPECT_EQ(parse_limit_conn_zone(c.args), c.out);
    }
}

TEST(QuicTuning, Keys) {
    // An empty block, no block at all, values that do not parse, unknown keys and a key without a
    // value all leave the defaults untouched.
    EXPECT_EQ(parse_quic_tuning(first("quic_tuning { }")), QuicTuning{});
    EXPECT_EQ(parse_quic_tuning(first("quic_tuning;")), QuicTuning{});
    EXPECT_EQ(parse_quic_tuning(first("quic_tuning { grease maybe; max_idle_timeout_ms 30s; unknown 1; grease; }")),
              QuicTuning{});

    // The numeric keys get the values 1 to 11, each used once, so a value stored in the wrong
    // field would show. The last two directives repeat earlier keys to test overriding.
    QuicTuning q = parse_quic_tuning(first(
        "quic_tuning { max_pacing_rate 1; max_idle_timeout_ms 2; handshake_timeout_ms 3; max_recv_udp_payload_size 4;"
        " max_send_udp_payload_size 5; max_amplification_factor 6; active_connection_id_limit 7;"
        " initial_congestion_window_packets 8; max_connection_window 9; max_stream_window 10; listen_backlog +11;"
        " cc_algorithm bbr2; enable_gso on; enable_dgram off; enable_pacing yes; discover_path_mtu no;"
        " enable_hystart true; disable_active_migration false; enable_expensive_packet_count_metrics 1;"
        " enable_relaxed_loss_threshold 0; grease ON; max_pacing_rate x; cc_algorithm cubic reno; }"));
    // The later "max_pacing_rate x" does not parse, so the earlier 1 stays.
    EXPECT_EQ(q.max_pacing_rate, 1u);
    EXPECT_EQ(q.max_idle_timeout_ms, 2u);
    EXPECT_EQ(q.handshake_timeout_ms, 3u);
    EXPECT_EQ(q.max_recv_udp_payload_size, 4u);
    EXPECT_EQ(q.max_send_udp_payload_size, 5u);
    EXPECT_EQ(q.max_amplification_factor, 6u);
    EXPECT_EQ(q.active_connection_id_limit, 7u);
    EXPECT_EQ(q.initial_congestion_window_packets, 8u);
    EXPECT_EQ(q.max_connection_window, 9u);
    EXPECT_EQ(q.max_stream_window, 10u);
    EXPECT_EQ(q.listen_backlog, 11u);
    // A repeated key replaces the earlier bbr2, and only its first argument is taken, so reno is
    // ignored.
    EXPECT_EQ(q.cc_algorithm, "cubic");
    // The flags go through the accepted spellings in turn: on, yes, true and 1 against off, no,
    // false and 0, with ON showing that case does not matter.
    EXPECT_EQ(q.enable_gso, true);
    EXPECT_EQ(q.enable_dgram, false);
    EXPECT_EQ(q.enable_pacing, true);
    EXPECT_EQ(q.discover_path_mtu, false);
    EXPECT_EQ(q.enable_hystart, true);
    EXPECT_EQ(q.disable_active_migration, false);
    EXPECT_EQ(q.enable_expensive_packet_count_metrics, true);
    EXPECT_EQ(q.enable_relaxed_loss_threshold, false);
    EXPECT_EQ(q.grease, true);
}

TEST(Http3Tuning, Keys) {
    const Http3Tuning defaults;
    EXPECT_EQ(defaults.max_concurrent_streams, 256u);
    EXPECT_EQ(defaults.max_handshakes_per_sec, 1000u);
    EXPECT_EQ(defaults.max_receive_buffer, 16777216u);
    EXPECT_EQ(defaults.stream_window, 16777216u);
    EXPECT_EQ(defaults.connection_window, 33554432u);
    EXPECT_TRUE(defaults.retry);
    EXPECT_EQ(parse_http3_tuning(first("http3_tuning { }")), defaults);

    struct Case {
        std::string_view text;
        Http3Tuning out;
    };
    // Builds an expected value from the defaults with a few fields changed, so comparing it also
    // checks that the other fields were left alone.
    auto with = [&](auto fn) {
        Http3Tuning t;
        fn(t);
        return t;
    };
    // The windows stop at 32 bits: 4294967295 is taken, while 4294967296 is refused and the
    // default stays. max_receive_buffer accepts that larger number. "1k" is not a number, so the
    // earlier 10 stays. "Retry" in the wrong case and "retry" without a value change nothing.
    const Case cases[] = {
        {"http3_tuning { retry off; }", with([](Http3Tuning& t) { t.retry = false; })},
        {"http3_tuning { stream_window 4294967296; }", defaults},
        {"http3_tuning { connection_window 4294967295; }", with([](Http3Tuning& t) { t.connection_window = 4294967295u; })},
        {"http3_tuning { max_receive_buffer 4294967296; }", with([](Http3Tuning& t) { t.max_receive_buffer = 4294967296u; })},
        {"http3_tuning { max_concurrent_streams 10; max_handshakes_per_sec 5; max_concurrent_streams 1k; }",
         with([](Http3Tuning& t) { t.max_concurrent_streams = 10; t.max_handshakes_per_sec = 5; })},
        {"http3_tuning { Retry off; retry; }", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_http3_tuning(first(c.text)), c.out);
    }
}

TEST(CorsBlock, Keys) {
    const CorsConfig defaults;
    EXPECT_EQ(defaults.max_age, std::nullopt);
    EXPECT_TRUE(defaults.enabled);
    EXPECT_FALSE(defaults.allow_credentials);
    EXPECT_TRUE(defaults.auto_options);
    EXPECT_EQ(parse_cors_block(first("cors { }")), defaults);
    // A flag named without a value keeps its default; it is not read as on or off.
    EXPECT_EQ(parse_cors_block(first("cors { enabled; }")), defaults);

    // Lists grow when a key is repeated, so GET POST and then PUT give three methods. Single
    // values keep the last one that parses: 10m is refused and max_age stays 600. The three flags
    // are set against their defaults, so one that was not applied would show.
    CorsConfig c = parse_cors_block(first(
        "cors { allowed_origins https://a.example https://b.example; max_age 600; allowed_methods GET POST;"
        " allowed_methods PUT; allowed_origin_suffixes .example.org; allowed_headers X-A; exposed_headers X-B X-C;"
        " allow_credentials on; auto_options off; enabled no; max_age 10m; unknown x; }"));
    EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(c.max_age, 600u);
    EXPECT_EQ(c.allowed_methods, (std::vector<std::string>{"GET", "POST", "PUT"}));
    EXPECT_EQ(c.allowed_origin_suffixes, (std::vector<std::string>{".example.org"}));
    EXPECT_EQ(c.allowed_headers, (std::vector<std::string>{"X-A"}));
    EXPECT_EQ(c.exposed_headers, (std::vector<std::string>{"X-B", "X-C"}));
    EXPECT_TRUE(c.allow_credentials);
    EXPECT_FALSE(c.auto_options);
    EXPECT_FALSE(c.enabled);
}

}  // namespace
}  // namespace kirvo::config
