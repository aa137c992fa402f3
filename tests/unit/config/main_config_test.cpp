// The main configuration file: defaults, every directive, the http lifting, the per-port
// protocol blocks, trusted proxies and warnings.

#include <gtest/gtest.h>

#include <functional>

#include "config/main_config.hpp"
#include "logging/capture.hpp"
#include "reader_test_support.hpp"

namespace kirvo::config {
namespace {

using reader_testing::ScratchDir;

// Writes the text as kirvo.conf into the caller's directory and loads it from there. The caller
// keeps the directory, so it can place included files beside the main file first and compare the
// full path in error messages and warnings afterwards.
core::Result<MainConfig> load_text(const ScratchDir& dir, std::string_view text, bool warn = false) {
    return load_main_config(dir.write("kirvo.conf", text), warn);
}

// For texts that must load. The directory is deleted on return, so the checks see only the
// returned values. A failed load is recorded with its message and yields a default MainConfig,
// which lets a table of cases run on; a check that expects defaults may then pass, but the test
// has already failed.
MainConfig load_ok(std::string_view text) {
    ScratchDir dir;
    auto r = load_text(dir, text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? std::move(r).value() : MainConfig{};
}

TEST(MainConfig, Defaults) {
    // An empty file is valid: nothing is mandatory, and the values below apply to a configuration
    // that leaves the directives out.
    MainConfig c = load_ok("");
    // An unset count is also what "worker_processes auto" gives, while 0 is kept as a number of
    // its own.
    EXPECT_EQ(c.worker_processes, std::nullopt);
    EXPECT_EQ(c.user, "www-data");
    EXPECT_EQ(c.group, "www-data");
    EXPECT_EQ(c.log_level, "info");
    EXPECT_TRUE(c.set_real_ip_from.empty());
    EXPECT_TRUE(c.trusted_proxies.empty());
    EXPECT_EQ(c.real_ip_header, std::nullopt);
    EXPECT_EQ(c.types, default_mime_types());
    EXPECT_TRUE(c.upstream.empty());
    EXPECT_TRUE(c.limit_req_zone.empty());
    EXPECT_TRUE(c.limit_conn_zone.empty());
    EXPECT_TRUE(c.http_protocols.empty());
    EXPECT_EQ(c.fastcgi_cache_path, std::nullopt);
    EXPECT_EQ(c.reload_drain_secs, 30u);
    // Comparing with a default-built struct cannot notice a changed default, since both sides
    // would change together. The numbers that follow pin the defaults themselves.
    EXPECT_EQ(c.socket_tuning, SocketTuningConfig{});
    // The TCP buffers default to 4 MiB (4 * 1048576 = 4194304) and the UDP buffers to twice that,
    // 8388608.
    EXPECT_EQ(c.socket_tuning.tcp_listener_rcvbuf, 4194304u);
    EXPECT_EQ(c.socket_tuning.tcp_listener_sndbuf, 4194304u);
    EXPECT_EQ(c.socket_tuning.udp_listener_rcvbuf, 8388608u);
    EXPECT_EQ(c.socket_tuning.udp_listener_sndbuf, 8388608u);
    EXPECT_EQ(c.socket_tuning.listen_backlog, 16384u);
    EXPECT_TRUE(c.socket_tuning.tcp_fastopen);
    EXPECT_EQ(c.socket_tuning.tcp_fastopen_queue, 4096u);
    EXPECT_TRUE(c.socket_tuning.tcp_defer_accept);
    EXPECT_EQ(c.socket_tuning.tcp_defer_accept_secs, 1u);
    EXPECT_TRUE(c.tcp_nodelay);
    EXPECT_FALSE(c.tcp_nopush);
    EXPECT_EQ(c.http2_keep_alive_interval_secs, 15u);
    EXPECT_EQ(c.http2_keep_alive_timeout_secs, 10u);
    EXPECT_EQ(c.http2_max_pending_accept_reset_streams, 128u);
    EXPECT_EQ(c.http1_header_read_timeout_secs, 10u);
    EXPECT_EQ(c.tls_handshake_timeout_ms, 5000u);
    EXPECT_EQ(c.http2_max_concurrent_streams, 512u);
    EXPECT_FALSE(c.hide_version);
    EXPECT_FALSE(c.debug_requests);
}

TEST(MainConfig, DefaultMimeTypes) {
    auto t = default_mime_types();
    // The types case in the Directives test counts on this total, so adding a default type means
    // changing both tests.
    EXPECT_EQ(t.size(), 30u);
    EXPECT_EQ(t.at("html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.at("js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(t.at("eot"), "application/vnd.ms-fontobject");
    EXPECT_EQ(t.at("md"), "text/markdown; charset=utf-8");
    EXPECT_EQ(t.at("m4v"), "video/x-m4v");
    EXPECT_EQ(t.at("mov"), "video/quicktime");
}

// Names are matched with their case, so "User" and "HTTP" have no effect, while the values AUTO,
// OFF and NOTICE are accepted in capitals. The lines of an http block are lifted one level only:
// an http inside http is not opened, and neither is an events block.
TEST(MainConfig, Directives) {
    // Each text is loaded as a complete file of its own, so a check sees the defaults plus the
    // effect of that text alone.
    struct Case {
        std::string_view text;
        std::function<void(const MainConfig&)> check;
    };
    // Several texts set a good value first and a second one after it, which shows whether the
    // second replaces, clears or keeps the first: after 4, "many" keeps 4 and AUTO clears it. For
    // error_log the level is the second word, or the only word if that is a level: "debug" sets
    // it, "stderr" does not. notice becomes info; crit and emerg become error. A backlog of 0 is
    // raised to 1, but 4294967296 is 2^32, too large for 32 bits, and leaves the default of 16384.
    const Case cases[] = {
        {"user nobody;", [](const MainConfig& c) { EXPECT_EQ(c.user, "nobody"); EXPECT_EQ(c.group, "www-data"); }},
        {"user app staff;", [](const MainConfig& c) { EXPECT_EQ(c.user, "app"); EXPECT_EQ(c.group, "staff"); }},
        {"user;", [](const MainConfig& c) { EXPECT_EQ(c.user, "www-data"); }},
        {"worker_processes 4;", [](const MainConfig& c) { EXPECT_EQ(c.worker_processes, 4u); }},
        {"worker_processes 0;", [](const MainConfig& c) { EXPECT_EQ(c.worker_processes, 0u); }},
        {"worker_processes 4; worker_processes AUTO;", [](const MainConfig& c) { EXPECT_EQ(c.worker_processes, std::nullopt); }},
        {"worker_processes 4; worker_processes many;", [](const MainConfig& c) { EXPECT_EQ(c.worker_processes, 4u); }},
        {"log_level \"kirvo=debug,warn\";", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "kirvo=debug,warn"); }},
        {"error_log /var/log/kirvo/error.log warn;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "warn"); }},
        {"error_log /var/log/kirvo/error.log;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "info"); }},
        {"log_level debug; error_log x NOTICE;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "info"); }},
        {"error_log x crit;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "error"); }},
        {"error_log x Emerg;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "error"); }},
        {"error_log debug;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "debug"); }},
        {"error_log stderr;", [](const MainConfig& c) { EXPECT_EQ(c.log_level, "info"); }},
        {"set_real_ip_from 10.0.0.0/8 192.168.1.1 0.0.0.0/0; set_real_ip_from 2001:db8::/32 ::/0 10.0.0.0/33 x;",
         [](const MainConfig& c) {
             // The raw list gathers the words of both lines in file order, including those that
             // are no valid network.
             EXPECT_EQ(c.set_real_ip_from, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.1", "0.0.0.0/0",
                                                                       "2001:db8::/32", "::/0", "10.0.0.0/33", "x"}));
             // Two of the seven words become trusted proxies. The address without a prefix length,
             // the two /0 networks, the /33 that exceeds IPv4's 32 bits and the word x stay in the
             // raw list only. A /0 network would cover every address of its family.
             ASSERT_EQ(c.trusted_proxies.size(), 2u);
             EXPECT_EQ(c.trusted_proxies[0].to_string(), "10.0.0.0/8");
             EXPECT_EQ(c.trusted_proxies[1].to_string(), "2001:db8::/32");
         }},
        {"real_ip_header X-Real-IP;", [](const MainConfig& c) { EXPECT_EQ(c.real_ip_header, "X-Real-IP"); }},
        {"types { text/x-foo foo; application/octet-stream html; image/x-a a1 A1 .a2; empty/type; }",
         [](const MainConfig& c) {
             // Extensions are stored as written: a1 and A1 are separate keys, and the dot of .a2
             // stays. A configured type for html replaces the default one.
             EXPECT_EQ(c.types.at("foo"), "text/x-foo");
             EXPECT_EQ(c.types.at("html"), "application/octet-stream");
             EXPECT_EQ(c.types.at("a1"), "image/x-a");
             EXPECT_EQ(c.types.at("A1"), "image/x-a");
             EXPECT_EQ(c.types.at(".a2"), "image/x-a");
             // The new keys are foo, a1, A1 and .a2. html was already among the 30 defaults, and
             // empty/type names no extension, so neither adds to the count.
             EXPECT_EQ(c.types.size(), 30u + 4u);
         }},
        {"fastcgi_cache_path /var/cache/fcgi levels=1:2 keys_zone=x:10m;",
         [](const MainConfig& c) { EXPECT_EQ(c.fastcgi_cache_path, "/var/cache/fcgi"); }},
        {"reload_drain_secs 5;", [](const MainConfig& c) { EXPECT_EQ(c.reload_drain_secs, 5u); }},
        {"reload_drain_secs 5s;", [](const MainConfig& c) { EXPECT_EQ(c.reload_drain_secs, 30u); }},
        {"hide_version yes;", [](const MainConfig& c) { EXPECT_TRUE(c.hide_version); }},
        {"server_tokens OFF;", [](const MainConfig& c) { EXPECT_TRUE(c.hide_version); }},
        {"hide_version on; server_tokens on;", [](const MainConfig& c) { EXPECT_FALSE(c.hide_version); }},
        {"hide_version on; server_tokens build;", [](const MainConfig& c) { EXPECT_TRUE(c.hide_version); }},
        {"debug_requests 1;", [](const MainConfig& c) { EXPECT_TRUE(c.debug_requests); }},
        {"tcp_nodelay off; tcp_nopush on;", [](const MainConfig& c) { EXPECT_FALSE(c.tcp_nodelay); EXPECT_TRUE(c.tcp_nopush); }},
        {"tcp_nodelay maybe;", [](const MainConfig& c) { EXPECT_TRUE(c.tcp_nodelay); }},
        {"http2_max_concurrent_streams 100; http2_keep_alive_interval_secs 20; http2_keep_alive_timeout_secs 3;"
         "http2_max_pending_accept_reset_streams 7; http1_header_read_timeout_secs 4; tls_handshake_timeout_ms 250;",
         [](const MainConfig& c) {
             EXPECT_EQ(c.http2_max_concurrent_streams, 100u);
             EXPECT_EQ(c.http2_keep_alive_interval_secs, 20u);
             EXPECT_EQ(c.http2_keep_alive_timeout_secs, 3u);
             EXPECT_EQ(c.http2_max_pending_accept_reset_streams, 7u);
             EXPECT_EQ(c.http1_header_read_timeout_secs, 4u);
             EXPECT_EQ(c.tls_handshake_timeout_ms, 250u);
         }},
        {"http2_max_concurrent_streams 4294967296;", [](const MainConfig& c) { EXPECT_EQ(c.http2_max_concurrent_streams, 512u); }},
        {"tcp_listener_rcvbuf 1m; tcp_listener_sndbuf 64k; udp_listener_rcvbuf 2097152; udp_listener_sndbuf lots;",
         [](const MainConfig& c) {
             // Sizes may have a suffix or be plain bytes: 1m is 1048576, 64k is 65536, and 2097152
             // is taken as it stands. "lots" cannot be read, so the UDP send buffer keeps its
             // default of 8388608.
             EXPECT_EQ(c.socket_tuning.tcp_listener_rcvbuf, 1048576u);
             EXPECT_EQ(c.socket_tuning.tcp_listener_sndbuf, 65536u);
             EXPECT_EQ(c.socket_tuning.udp_listener_rcvbuf, 2097152u);
             EXPECT_EQ(c.socket_tuning.udp_listener_sndbuf, 8388608u);
         }},
        {"listen_backlog 0;", [](const MainConfig& c) { EXPECT_EQ(c.socket_tuning.listen_backlog, 1u); }},
        {"listen_backlog 4294967296;", [](const MainConfig& c) { EXPECT_EQ(c.socket_tuning.listen_backlog, 16384u); }},
        {"listen_backlog 511;", [](const MainConfig& c) { EXPECT_EQ(c.socket_tuning.listen_backlog, 511u); }},
        {"tcp_fastopen off; tcp_fastopen_queue 16; tcp_defer_accept no; tcp_defer_accept_secs 3;",
         [](const MainConfig& c) {
             // "no" counts as off here, just as "off" does in the line before it.
             EXPECT_FALSE(c.socket_tuning.tcp_fastopen);
             EXPECT_EQ(c.socket_tuning.tcp_fastopen_queue, 16u);
             EXPECT_FALSE(c.socket_tuning.tcp_defer_accept);
             EXPECT_EQ(c.socket_tuning.tcp_defer_accept_secs, 3u);
         }},
        {"upstream app { server 10.0.0.1:8080; } upstream empty { keepalive 4; } upstream app { server 10.0.0.2:8080; }",
         [](const MainConfig& c) {
             ASSERT_EQ(c.upstream.size(), 1u);
             EXPECT_EQ(c.upstream.at("app").server, (std::vector<std::string>{"10.0.0.2:8080"}));
         }},
        {"limit_req_zone $binary_remote_addr zone=one:10m rate=10r/s; limit_req_zone $a zone=bad rate=x;"
         "limit_conn_zone $binary_remote_addr zone=addr:10m;",
         [](const MainConfig& c) {
             // The second zone has a rate that cannot be read. It is left out without failing the
             // load, and the valid zone stays. A rate of 10r/s is stored as the number 10.
             ASSERT_EQ(c.limit_req_zone.size(), 1u);
             EXPECT_EQ(c.limit_req_zone.at("one"), (LimitReqZoneConfig{"one", "$binary_remote_addr", 10}));
             ASSERT_EQ(c.limit_conn_zone.size(), 1u);
             EXPECT_EQ(c.limit_conn_zone.at("addr"), (LimitConnZoneConfig{"addr", "$binary_remote_addr"}));
         }},
        // The http block's lines come after all top-level lines, wherever they stand.
        {"http { tcp_nodelay off; }\ntcp_nodelay on;", [](const MainConfig& c) { EXPECT_FALSE(c.tcp_nodelay); }},
        {"HTTP { user a; } http { user b; }", [](const MainConfig& c) { EXPECT_EQ(c.user, "b"); }},
        {"http { http { user inner; } }", [](const MainConfig& c) { EXPECT_EQ(c.user, "www-data"); }},
        {"events { user inside_events; }", [](const MainConfig& c) { EXPECT_EQ(c.user, "www-data"); }},
        {"User upper;", [](const MainConfig& c) { EXPECT_EQ(c.user, "www-data"); }},
    };
    for (const auto& c : cases) {
        // The checks are shared lambdas, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        c.check(load_ok(c.text));
    }
}

TEST(MainConfig, HttpProtocols) {
    // Both spellings of the block name are accepted, and a port can stand alone or after the word
    // "port". The unknown block "other" inside an entry does not fail the load.
    MainConfig c = load_ok(
        "http-protocols { 443 { quic_tuning { grease on; } http3_tuning { retry off; } other { } }"
        "                 port 8443 { http3_tuning { max_concurrent_streams 9; } } }\n"
        "http_protocols { 443 { http3_tuning { } } 80 { quic_tuning { } quic_tuning { enable_gso off; } } }\n");
    // 443 appears in both blocks but is one key, so the ports are 443, 8443 and 80.
    ASSERT_EQ(c.http_protocols.size(), 3u);
    // The later block's entry for 443 replaces the earlier one whole.
    EXPECT_EQ(c.http_protocols.at(443).quic_tuning, std::nullopt);
    // An empty http3_tuning block still counts as present: it gives the default tuning, not an
    // unset optional.
    EXPECT_EQ(c.http_protocols.at(443).http3_tuning, Http3Tuning{});
    EXPECT_EQ(c.http_protocols.at(8443).http3_tuning->max_concurrent_streams, 9u);
    ASSERT_TRUE(c.http_protocols.at(80).quic_tuning.has_value());
    // The entry holds two quic_tuning blocks, and the setting from the second must come through
    // although an empty one stands before it.
    EXPECT_EQ(c.http_protocols.at(80).quic_tuning->enable_gso, false);

    // The earlier 443 entry loaded by itself. It shows that its quic_tuning is readable, so the
    // unset value above can only come from the replacement.
    MainConfig first = load_ok("http-protocols { 443 { quic_tuning { grease on; } http3_tuning { retry off; } } }");
    EXPECT_EQ(first.http_protocols.at(443).quic_tuning->grease, true);
    EXPECT_FALSE(first.http_protocols.at(443).http3_tuning->retry);
}

// Unlike most bad values in this file, a bad port is not skipped: one such entry fails the whole
// load, even beside a valid one such as 443.
TEST(MainConfig, HttpProtocolsBadEntries) {
    struct Case {
        std::string_view text, error;
    };
    // A port has to fit in 16 bits, so 70000 and 99999 exceed the limit of 65535. The message
    // quotes the entry's name, which for "port 99999" is the word "port" and not the number. A
    // leading plus sign is refused too.
    const Case cases[] = {
        {"http-protocols { 70000 { } }", "invalid http-protocols port entry 70000"},
        {"http-protocols { quic { } }", "invalid http-protocols port entry quic"},
        {"http-protocols { port 99999 { } }", "invalid http-protocols port entry port"},
        {"http { http_protocols { 443 { } +1 { } } }", "invalid http-protocols port entry +1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        auto r = load_text(dir, c.text);
        // A fatal assertion, because error() is read right after it.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(MainConfig, ReaderFailuresEndTheLoad) {
    ScratchDir dir;
    auto syntax = load_text(dir, "user a");
    ASSERT_FALSE(syntax.ok());
    EXPECT_EQ(syntax.error().text(), "failed to parse nginx config " + (dir / "kirvo.conf") +
                                         ": Parsing Error: 0x6(1:6) err: Kind(RepetitionCutShort)");
    // A file that cannot be opened gets the same prefix as a syntax error, followed by the
    // system's text for error 2.
    auto missing = load_main_config(dir / "none.conf", false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), core::KirvoError::Kind::ConfigError);
    EXPECT_EQ(missing.error().text(),
              "failed to parse nginx config " + (dir / "none.conf") + ": No such file or directory (os error 2)");
    // This text has valid syntax and fails in the later step that expands includes, hence the
    // different prefix.
    auto include = load_text(dir, "include;");
    ASSERT_FALSE(include.ok());
    EXPECT_EQ(include.error().text(), "failed to resolve includes: include directive expect one arg");
}

TEST(MainConfig, IncludesAreExpanded) {
    ScratchDir dir;
    // The pattern in the include line is relative, and the file lies below the directory of
    // kirvo.conf, not the working directory of the test. The included line lands inside the http
    // block and is then lifted like the lines written there, so it sets the user.
    dir.write("conf.d/users.conf", "user from_include;\n");
    auto r = load_text(dir, "http { include conf.d/*.conf; }");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->user, "from_include");
}

TEST(MainConfig, UnknownDirectivesWarnOnlyWhenAsked) {
    ScratchDir dir;
    // One text covers several places for an unknown name: the top level, an events block, an http
    // block, an http nested in http, and an upstream.
    const std::string text =
        "mystery 1;\nevents { worker_connections 1024; }\nhttp { sendfile on; http { } }\nupstream u { keepalive 2; }\n";
    {
        // The braces end this capture before the next one starts, so the two loads do not share
        // events.
        logging::EventCapture cap;
        ASSERT_TRUE(load_text(dir, text, false).ok());
        EXPECT_FALSE(cap.has(logging::Level::Warn, "unsupported directive ignored"));
    }
    logging::EventCapture cap;
    ASSERT_TRUE(load_text(dir, text, true).ok());
    std::vector<std::pair<std::string, std::string>> warned;  // scope, directive
    for (const auto& e : cap.events()) {
        if (e.message != "unsupported directive ignored") continue;
        EXPECT_EQ(e.level, logging::Level::Warn);
        EXPECT_EQ(e.target, "kirvo::config");
        ASSERT_NE(e.field("file"), nullptr);
        // The field holds the full path the file was loaded from.
        EXPECT_EQ(*e.field("file"), dir / "kirvo.conf");
        warned.emplace_back(*e.field("scope"), *e.field("directive"));
    }
    // sendfile comes last although it stands before the upstream in the file, because http lines
    // are handled after the top-level ones; once lifted, its scope is "main". The events block,
    // its contents and the inner http give no warning.
    EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{
                          {"main", "mystery"}, {"upstream", "keepalive"}, {"main", "sendfile"}}));
}

}  // namespace
}  // namespace kirvo::config
