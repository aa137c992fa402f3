// Location block: reverse proxy, gRPC, buffers and the proxy response cache.

#include <gtest/gtest.h>

#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using testing::location;

// Checks how the reverse proxy, gRPC and proxy cache directives of a location block are turned
// into a route record. Each test parses directive text with location() and reads the members of
// the result. Good lines are often followed by unusable ones, to show that these are skipped
// without undoing the earlier value. Buffers and cache settings sit in optional sub-records, so
// their absence is tested along with their contents.
TEST(LocationProxy, Defaults) {
    RouteConfig r = location("");
    EXPECT_TRUE(r.backends.empty());
    EXPECT_FALSE(r.proxy_pass);
    EXPECT_FALSE(r.grpc_pass);
    EXPECT_FALSE(r.lb);
    EXPECT_FALSE(r.hash_key);
    EXPECT_FALSE(r.health_check);
    EXPECT_FALSE(r.proxy_protocol);
    EXPECT_FALSE(r.upstream_connection_limit);
    // This and the next two start with a working value instead of an empty state, so a route
    // without these directives reuses connections, speaks HTTP/1.1 and handles websockets in Auto
    // mode.
    EXPECT_TRUE(r.reuse_upstream_connections);
    EXPECT_EQ(r.proxy_http_version, ProxyHttpVersion::Http11);
    EXPECT_EQ(r.proxy_websocket, WebsocketMode::Auto);
    EXPECT_TRUE(r.proxy_set_header.empty());
    EXPECT_FALSE(r.proxy_redirect);
    EXPECT_FALSE(r.proxy_request_buffering);
    EXPECT_FALSE(r.proxy_connect_timeout);
    EXPECT_TRUE(r.proxy_next_upstream.empty());
    EXPECT_FALSE(r.proxy_next_upstream_tries);
    EXPECT_FALSE(r.proxy_ssl_verify);
    EXPECT_FALSE(r.proxy_ssl_protocols);
    EXPECT_FALSE(r.proxy_cache_config);
}

TEST(LocationProxy, Targets) {
    RouteConfig r = location("proxy_pass a b;\nproxy_pass http://c;\ngrpc_pass grpc://g;\nproxy_pass;");
    // The arguments of one line form a single entry, lines add up, and the bare proxy_pass adds
    // nothing.
    EXPECT_EQ(r.proxy_pass, (std::vector<std::string>{"a b", "http://c"}));
    EXPECT_EQ(r.grpc_pass, (std::vector<std::string>{"grpc://g"}));
}

TEST(LocationProxy, Values) {
    RouteConfig r = location(
        "lb least_conn;\nhash_key $remote_addr $uri;\nproxy_protocol v2;\nupstream_connection_limit 64;\n"
        "upstream_connection_limit -1;\nreuse_upstream_connections off;\nproxy_set_header Host;\n"
        "proxy_request_buffering off;\nproxy_ssl_verify on;\nproxy_connect_timeout 3s;\nproxy_send_timeout 1m;\n"
        "proxy_read_timeout 90;\nproxy_next_upstream_timeout 10s;\nproxy_next_upstream error timeout;\n"
        "proxy_next_upstream;\nproxy_next_upstream_tries 2;\nproxy_ssl_protocols TLSv1.2 TLSv1.3;");
    EXPECT_EQ(r.lb, "least_conn");
    // Only the first argument is used; "$uri" is dropped rather than joined on.
    EXPECT_EQ(r.hash_key, "$remote_addr");
    EXPECT_EQ(r.proxy_protocol, "v2");
    // The second line gives -1, which does not parse as a limit, so 64 stays.
    EXPECT_EQ(r.upstream_connection_limit, 64u);
    EXPECT_FALSE(r.reuse_upstream_connections);
    // A header name without a value is kept with an empty value, not skipped.
    EXPECT_EQ(r.proxy_set_header, (std::vector<ProxyHeaderConfig>{{"Host", ""}}));
    // An unset optional would not equal false, so this proves that the directive was read.
    EXPECT_EQ(r.proxy_request_buffering, false);
    EXPECT_EQ(r.proxy_ssl_verify, true);
    // Timeouts are stored in seconds: 3s is 3, 1m is 60 and a bare 90 is 90.
    EXPECT_EQ(r.proxy_connect_timeout, 3u);
    EXPECT_EQ(r.proxy_send_timeout, 60u);
    EXPECT_EQ(r.proxy_read_timeout, 90u);
    EXPECT_EQ(r.proxy_next_upstream_timeout, 10u);
    // Unlike the server block, a bare line is skipped here.
    EXPECT_EQ(r.proxy_next_upstream, (std::vector<std::string>{"error", "timeout"}));
    EXPECT_EQ(r.proxy_next_upstream_tries, 2u);
    EXPECT_EQ(r.proxy_ssl_protocols, (std::vector<std::string>{"TLSv1.2", "TLSv1.3"}));
}

TEST(LocationProxy, EnumWords) {
    // An unrecognised version becomes Other; it neither fails nor falls back to the default
    // Http11.
    const std::vector<std::pair<std::string, ProxyHttpVersion>> versions = {
        {"1.1", ProxyHttpVersion::Http11}, {"2", ProxyHttpVersion::Http2}, {"2.0", ProxyHttpVersion::Http2},
        {"1.0", ProxyHttpVersion::Other},  {"h2", ProxyHttpVersion::Other}};
    for (const auto& [word, v] : versions) {
        SCOPED_TRACE(word);
        EXPECT_EQ(location("proxy_http_version " + word + ";").proxy_http_version, v);
    }
    // Words are matched with case and anything unrecognised means Off, not the default Auto. "yes"
    // is therefore Off here, although on/off directives such as fastcgi_intercept_errors accept it
    // as on.
    const std::vector<std::pair<std::string, WebsocketMode>> modes = {
        {"on", WebsocketMode::On},   {"enabled", WebsocketMode::On}, {"auto", WebsocketMode::Auto},
        {"yes", WebsocketMode::Off}, {"AUTO", WebsocketMode::Off},   {"off", WebsocketMode::Off}};
    for (const auto& [word, m] : modes) {
        SCOPED_TRACE(word);
        EXPECT_EQ(location("proxy_websocket " + word + ";").proxy_websocket, m);
    }
}

TEST(LocationProxy, Redirect) {
    using K = ProxyRedirectConfig::Kind;
    // Unlike the websocket words, "off" is recognised in any case.
    EXPECT_EQ(location("proxy_redirect OFF;").proxy_redirect, (ProxyRedirectConfig{K::Off, "", ""}));
    EXPECT_FALSE(location("proxy_redirect default;").proxy_redirect);
    EXPECT_EQ(location("proxy_redirect /old/ /new/ extra;").proxy_redirect,
              (ProxyRedirectConfig{K::Replace, "/old/", "/new/"}));
    // "default" is skipped rather than applied, so it does not reset an earlier "off".
    EXPECT_EQ(location("proxy_redirect off;\nproxy_redirect default;").proxy_redirect,
              (ProxyRedirectConfig{K::Off, "", ""}));
}

TEST(LocationProxy, Buffers) {
    RouteConfig r = location(
        "proxy_buffers 8 4k;\nproxy_buffers 8;\nproxy_buffers x 4k;\nproxy_buffer_size 16k;\n"
        "proxy_busy_buffers_size 32k;\nproxy_buffering off;");
    ASSERT_TRUE(r.buffers);
    BufferConfig expected;
    // From "8 4k", that is 8 buffers of 4 * 1024 bytes. The two lines after it lack a size or have
    // a count that is no number, and neither disturbs this pair.
    expected.proxy_buffers = BufferCountSize{8, 4096};
    expected.proxy_buffer_size = 16384;
    expected.proxy_busy_buffers_size = 32768;
    expected.proxy_buffering = false;
    EXPECT_EQ(*r.buffers, expected);

    // None of the three lines has a usable value, and together they must still not create an empty
    // record.
    EXPECT_FALSE(location("proxy_buffers 8;\nproxy_buffering maybe;\nproxy_buffer_size big;").buffers);
}

TEST(LocationProxy, Cache) {
    CacheConfig enabled;
    // The zone name is not stored: the result equals that of a bare proxy_cache line.
    EXPECT_EQ(location("proxy_cache my_zone;").proxy_cache_config, enabled);
    EXPECT_EQ(location("proxy_cache;").proxy_cache_config, enabled);
    CacheConfig disabled;
    disabled.proxy_cache = false;
    EXPECT_EQ(location("proxy_cache off;").proxy_cache_config, disabled);

    // Only the lifetime is kept, 10 * 60 = 600 seconds, and the status codes before it are
    // dropped.
    EXPECT_EQ(location("proxy_cache_valid 200 302 10m;").proxy_cache_config->proxy_cache_valid, 600u);
    // The last argument is always read as the time, so a lone 200 means 200 seconds and not a
    // status code.
    EXPECT_EQ(location("proxy_cache_valid 200;").proxy_cache_config->proxy_cache_valid, 200u);
    EXPECT_FALSE(location("proxy_cache_valid 200 later;").proxy_cache_config);

    RouteConfig r = location(
        "proxy_cache_bypass $cookie_nocache;\nproxy_cache_bypass $arg_nocache $http_pragma;\n"
        "proxy_cache_use_stale error timeout;\nproxy_cache_lock on;\nproxy_cache_revalidate off;\n"
        "proxy_cache_lock maybe;");
    ASSERT_TRUE(r.proxy_cache_config);
    const CacheConfig& c = *r.proxy_cache_config;
    // Bypass conditions collect over arguments and over lines, in the order written.
    EXPECT_EQ(c.proxy_cache_bypass, (std::vector<std::string>{"$cookie_nocache", "$arg_nocache", "$http_pragma"}));
    EXPECT_EQ(c.proxy_cache_use_stale, (std::vector<std::string>{"error", "timeout"}));
    // No proxy_cache line was given; the record starts with caching on, so any accepted cache
    // directive enables it.
    EXPECT_TRUE(c.proxy_cache);
    // The later "maybe" is skipped and leaves the lock on.
    EXPECT_TRUE(c.proxy_cache_lock);
    EXPECT_EQ(c.proxy_cache_revalidate, false);
    EXPECT_FALSE(c.proxy_cache_valid);
    EXPECT_FALSE(c.stale_secs);

    // Two unusable flags create no record, which matters because its mere creation would turn
    // caching on.
    EXPECT_FALSE(location("proxy_cache_lock maybe;\nproxy_cache_revalidate sometimes;").proxy_cache_config);
}

}  // namespace
}  // namespace kirvo::config
