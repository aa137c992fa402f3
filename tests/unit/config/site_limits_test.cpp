// Server block: limits, timeouts, request bodies, backend defaults and trace switches.

#include <gtest/gtest.h>

#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::server;

// Checks how numeric, size, time and switch directives in a server block turn into SiteConfig
// fields. Each test parses text through server() and reads the result, sharing no state with the
// others. Three outcomes are kept apart throughout: a field left unset, a default filled in for a
// missing or unreadable part, and an earlier value that survives a bad later line. Optional
// results are checked for presence before their contents are compared, or dereferenced directly
// where the input must produce one.
TEST(SiteLimits, Defaults) {
    SiteConfig s = server("");
    EXPECT_TRUE(s.limit_req.empty());
    EXPECT_TRUE(s.limit_conn.empty());
    EXPECT_FALSE(s.rate_limit);
    EXPECT_FALSE(s.connection_limit);
    EXPECT_FALSE(s.client_connection_limit);
    EXPECT_FALSE(s.slow_clients);
    EXPECT_FALSE(s.graceful_degradation);
    EXPECT_FALSE(s.timeouts);
    // 50 * 1024 * 1024 bytes, the limit in force when the directive isn't written.
    EXPECT_EQ(s.client_max_body_size, 52428800u);
    EXPECT_FALSE(s.client_body_buffer_size);
    EXPECT_FALSE(s.client_body_temp_file_write_size);
    EXPECT_FALSE(s.client_body_temp_path);
    EXPECT_FALSE(s.client_body_in_file_only);
    EXPECT_FALSE(s.sendfile_max_chunk);
    EXPECT_TRUE(s.proxy_set_header.empty());
    EXPECT_FALSE(s.proxy_connect_timeout);
    EXPECT_FALSE(s.proxy_send_timeout);
    EXPECT_FALSE(s.proxy_read_timeout);
    EXPECT_TRUE(s.proxy_next_upstream.empty());
    EXPECT_FALSE(s.proxy_next_upstream_tries);
    EXPECT_FALSE(s.proxy_next_upstream_timeout);
    EXPECT_FALSE(s.proxy_request_buffering);
    EXPECT_FALSE(s.proxy_ssl_verify);
    EXPECT_FALSE(s.proxy_ssl_protocols);
    EXPECT_EQ(s.upstream_tls, UpstreamTlsConfig{});
    // The comparison above would hold for any default, so the value of verify is pinned
    // separately.
    EXPECT_FALSE(s.upstream_tls.verify);
    EXPECT_FALSE(s.trace_requests);
    EXPECT_FALSE(s.trace_fastcgi);
}

// One row for a directive that takes two numbers. An expected nullopt means that the field must
// stay unset; otherwise the pair holds the numbers in the order they are written.
struct PairCase {
    std::string lines;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
};

// In all three tables the first number has to parse or the line is dropped, while a missing or
// unreadable second one gets a default: burst 0, stall_secs 5, status 503.
TEST(SiteLimits, RateLimitAndSlowClientsAndDegradation) {
    const std::vector<PairCase> rate = {
        {"rate_limit 10 x;", std::pair{10, 0}},   {"rate_limit -1 5;", std::nullopt},
        {"rate_limit +7;", std::pair{7, 0}},      {"rate_limit 10 20;", std::pair{10, 20}},
        {"rate_limit 1 2;\nrate_limit x;", std::pair{1, 2}}, {"rate_limit;", std::nullopt},
    };
    for (const auto& c : rate) {
        SCOPED_TRACE(c.lines);
        auto got = server(c.lines).rate_limit;
        // A fatal check, so below it got and c.expected are either both present or both empty, and
        // dereferencing them together is valid.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ((std::pair{got->rate, got->burst}), *c.expected);
        }
    }
    // An explicit 0 is kept and not taken for "missing", which would give 5. Size suffixes aren't
    // accepted, so "1k" leaves the field unset.
    const std::vector<PairCase> slow = {
        {"slow_clients 1024;", std::pair{1024, 5}}, {"slow_clients 1024 0;", std::pair{1024, 0}},
        {"slow_clients 1024 soon;", std::pair{1024, 5}}, {"slow_clients 1k;", std::nullopt},
    };
    for (const auto& c : slow) {
        SCOPED_TRACE(c.lines);
        auto got = server(c.lines).slow_clients;
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ((std::pair{got->min_rate, got->stall_secs}), *c.expected);
        }
    }
    // 70000 falls back to 503 but 42 is stored, so a small number isn't checked for being a real
    // HTTP status.
    const std::vector<PairCase> degrade = {
        {"graceful_degradation 100 429;", std::pair{100, 429}},
        {"graceful_degradation 100 70000;", std::pair{100, 503}},
        {"graceful_degradation 100 42;", std::pair{100, 42}},
        {"graceful_degradation 100;", std::pair{100, 503}},
        {"graceful_degradation many 429;", std::nullopt},
    };
    for (const auto& c : degrade) {
        SCOPED_TRACE(c.lines);
        auto got = server(c.lines).graceful_degradation;
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            // Spelling out the pair type converts both members to the type used in the table,
            // whatever their own widths.
            EXPECT_EQ((std::pair<std::uint64_t, std::uint64_t>{got->max, got->status}), *c.expected);
        }
    }
}

// Valid lines append in order. limit_req needs the "zone=" form, so "limit_req two" is dropped,
// while an unreadable burst only becomes 0. limit_conn takes the name with or without "zone=", but
// needs a count.
TEST(SiteLimits, ZoneReferencesAccumulate) {
    SiteConfig s = server(
        "limit_req zone=one burst=5 nodelay;\nlimit_req zone=two burst=x;\nlimit_req two;\n"
        "limit_conn addr 10;\nlimit_conn addr;\nlimit_conn zone=perip 2;");
    EXPECT_EQ(s.limit_req, (std::vector<LimitReqConfig>{{"one", 5, true}, {"two", 0, false}}));
    EXPECT_EQ(s.limit_conn, (std::vector<LimitConnConfig>{{"addr", 10}, {"perip", 2}}));
}

// A leading plus is accepted; a negative number is refused and leaves the earlier 100.
TEST(SiteLimits, ConnectionLimits) {
    SiteConfig s = server("connection_limit 100;\nconnection_limit -1;\nclient_connection_limit +5;");
    EXPECT_EQ(s.connection_limit, 100u);
    EXPECT_EQ(s.client_connection_limit, 5u);
}

// Both directives share one SiteTimeouts, keepalive first. Whichever is not written gets its
// default, 15 or 25 seconds, so "client_body_timeout 60s" alone gives {15, 60}. An unreadable
// value creates no object and doesn't alter an existing one.
TEST(SiteLimits, Timeouts) {
    SiteTimeouts body_only = *server("client_body_timeout 60s;").timeouts;
    EXPECT_EQ(body_only, (SiteTimeouts{15, 60}));
    EXPECT_EQ(*server("client_body_timeout 60s;\nkeepalive_timeout 5;").timeouts, (SiteTimeouts{5, 60}));
    EXPECT_EQ(*server("keepalive_timeout 1m;").timeouts, (SiteTimeouts{60, 25}));
    EXPECT_FALSE(server("keepalive_timeout forever;").timeouts);
    EXPECT_EQ(*server("keepalive_timeout 1m;\nkeepalive_timeout x;").timeouts, (SiteTimeouts{60, 25}));
}

// Suffixes are powers of 1024: 16k is 16 * 1024 = 16384. The later "huge" and "no" are both
// ignored, so the first value of each directive stands.
TEST(SiteLimits, RequestBodies) {
    SiteConfig s = server(
        "client_max_body_size 1m;\nclient_max_body_size huge;\nclient_body_buffer_size 16k;\n"
        "client_body_temp_file_write_size 64k;\nclient_body_temp_path /tmp/body;\n"
        "client_body_in_file_only clean;\nclient_body_in_file_only no;\nsendfile_max_chunk 512k;");
    EXPECT_EQ(s.client_max_body_size, 1048576u);
    EXPECT_EQ(s.client_body_buffer_size, 16384u);
    EXPECT_EQ(s.client_body_temp_file_write_size, 65536u);
    EXPECT_EQ(s.client_body_temp_path, "/tmp/body");
    EXPECT_EQ(s.client_body_in_file_only, ClientBodyInFileOnly::Clean);
    EXPECT_EQ(s.sendfile_max_chunk, 524288u);
}

// Unlike add_header, proxy_set_header keeps a name without a value, as an entry with an empty
// string. The second tries value, 4294967296, is 2^32, one more than an unsigned 32-bit number can
// hold, so the earlier 3 remains.
TEST(SiteLimits, BackendDefaults) {
    SiteConfig s = server(
        "proxy_set_header Host $host;\nproxy_set_header X-Real-IP \"$remote_addr\" x;\nproxy_set_header Empty;\n"
        "proxy_connect_timeout 5s;\nproxy_send_timeout 1m;\nproxy_read_timeout 2h;\nproxy_read_timeout x;\n"
        "proxy_next_upstream_timeout 30;\nproxy_next_upstream_tries 3;\nproxy_next_upstream_tries 4294967296;\n"
        "proxy_request_buffering off;\nproxy_ssl_protocols TLSv1.3;\ntrace_requests on;\ntrace_fastcgi yes;");
    EXPECT_EQ(s.proxy_set_header, (std::vector<ProxyHeaderConfig>{
                                      {"Host", "$host"}, {"X-Real-IP", "$remote_addr x"}, {"Empty", ""}}));
    EXPECT_EQ(s.proxy_connect_timeout, 5u);
    EXPECT_EQ(s.proxy_send_timeout, 60u);
    EXPECT_EQ(s.proxy_read_timeout, 7200u);
    EXPECT_EQ(s.proxy_next_upstream_timeout, 30u);
    EXPECT_EQ(s.proxy_next_upstream_tries, 3u);
    // Compared with false explicitly, because the Defaults test uses EXPECT_FALSE on this field
    // for the unset state.
    EXPECT_EQ(s.proxy_request_buffering, false);
    EXPECT_EQ(s.proxy_ssl_protocols, (std::vector<std::string>{"TLSv1.3"}));
    EXPECT_TRUE(s.trace_requests);
    EXPECT_TRUE(s.trace_fastcgi);
}

// Here a repeated line replaces the list instead of appending, and a line without words counts as
// a replacement by nothing.
TEST(SiteLimits, NextUpstreamIsReplacedAndABareLineEmptiesIt) {
    EXPECT_EQ(server("proxy_next_upstream error;\nproxy_next_upstream timeout http_502;").proxy_next_upstream,
              (std::vector<std::string>{"timeout", "http_502"}));
    EXPECT_TRUE(server("proxy_next_upstream error timeout;\nproxy_next_upstream;").proxy_next_upstream.empty());
}

// The two directives are not symmetric: upstream_tls_verify writes both fields, proxy_ssl_verify
// only its own. That makes order matter. With proxy_ssl_verify last the fields end up different;
// with upstream_tls_verify last both are false, and the unreadable "perhaps" changes neither.
TEST(SiteLimits, UpstreamTlsVerify) {
    SiteConfig s = server("upstream_tls_verify off;\nproxy_ssl_verify on;");
    EXPECT_EQ(s.upstream_tls.verify, false);
    EXPECT_EQ(s.proxy_ssl_verify, true);
    SiteConfig t = server("proxy_ssl_verify on;\nupstream_tls_verify off;\nupstream_tls_verify perhaps;");
    EXPECT_EQ(t.upstream_tls.verify, false);
    EXPECT_EQ(t.proxy_ssl_verify, false);
    EXPECT_FALSE(t.upstream_tls.protocols);
}

}  // namespace
}  // namespace kirvo::config
