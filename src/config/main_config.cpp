/*
 * Turns the main configuration file into a MainConfig. `load_main_config` parses the file and
 * offers each directive first to the main table, then to the socket table, which writes into the
 * nested `socket_tuning`. Handlers answer Applied, or Skipped for input they cannot use, and
 * either answer ends the search; only Unknown passes a directive on. The port-protocol handler can
 * also return an error, which ends the load. Trusted networks are worked out after the last
 * directive, once the address list is complete.
 */
#include "config/main_config.hpp"

#include "config/context.hpp"
#include "config/directive_table.hpp"
#include "config/syntax.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

using core::Result;

// Reads `args[0]` unchecked, as several handlers here do, so an argument must be present before
// the call.
DirectiveOutcome apply_user(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    c.user = d.args[0];
    // With one argument the group keeps the value it had: `user web` on a fresh record gives user
    // web and group www-data.
    if (d.args.size() > 1) c.group = d.args[1];
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_worker_processes(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    if (core::iequals(d.args[0], "auto")) {
        // Clears any number set earlier, so `worker_processes 4` followed by `auto` ends with no
        // value, meaning one worker per CPU.
        c.worker_processes.reset();
        return DirectiveOutcome::Applied;
    }
    auto n = core::parse_plain_u64(d.args[0]);
    if (!n) return DirectiveOutcome::Skipped;
    c.worker_processes = *n;
    return DirectiveOutcome::Applied;
}

// Only the level is taken from error_log; the log files have fixed names.
DirectiveOutcome apply_error_log(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    // The level is the last argument, so `error_log /var/log/app.log warn` gives warn. With a path
    // alone, the path itself is compared, matches no level and leaves `log_level` as it was.
    std::string level = core::to_ascii_lower(d.args.back());
    // Eight level words fold into four: notice counts as info, while crit, alert and emerg count
    // as error.
    if (level == "debug") c.log_level = "debug";
    else if (level == "info" || level == "notice") c.log_level = "info";
    else if (level == "warn") c.log_level = "warn";
    else if (level == "error" || level == "crit" || level == "alert" || level == "emerg") c.log_level = "error";
    else return DirectiveOutcome::Skipped;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_server_tokens(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    // The sense is inverted: `server_tokens off` sets `hide_version` to true. The `hide_version`
    // directive writes the same field, so whichever is applied later wins.
    if (core::iequals(d.args[0], "off")) c.hide_version = true;
    else if (core::iequals(d.args[0], "on")) c.hide_version = false;
    else return DirectiveOutcome::Skipped;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_types(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    // Each child is named after a MIME type and lists its extensions: `text/html html htm` stores
    // two entries, both with value text/html. Entries replace or join the built-in pairs;
    // extensions not mentioned keep their default.
    for (const auto& child : children_of(d))
        for (const auto& ext : child.args) c.types[ext] = child.name;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_upstream(MainConfig& c, const ConfigDirective& d, const ParseContext& ctx) {
    auto up = parse_upstream_block(d, ctx);
    if (!up) return DirectiveOutcome::Skipped;
    // A second block with the same name replaces the first one whole; their contents are not
    // merged.
    c.upstream[up->first] = std::move(up->second);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_limit_req_zone(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    auto z = parse_limit_req_zone(d.args);
    if (!z) return DirectiveOutcome::Skipped;
    // The key is copied out first, so it does not depend on the record that is moved from next. A
    // repeated zone name replaces the earlier definition.
    std::string name = z->zone;
    c.limit_req_zone[name] = std::move(*z);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_limit_conn_zone(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    auto z = parse_limit_conn_zone(d.args);
    if (!z) return DirectiveOutcome::Skipped;
    std::string name = z->zone;
    c.limit_conn_zone[name] = std::move(*z);
    return DirectiveOutcome::Applied;
}

// True for an empty string too, so the caller still needs the numeric parse to judge the text. The
// direct range comparison is independent of locale and works for negative `char` values.
bool all_ascii_digits(std::string_view s) {
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// `http-protocols { 443 { quic_tuning {...} } port 8443 { http3_tuning {...} } }`
Result<DirectiveOutcome> apply_http_protocols(MainConfig& c, const ConfigDirective& d, const ParseContext&) {
    // Entries are gathered here first, so an error in a later entry leaves `c.http_protocols`
    // untouched.
    std::map<std::uint16_t, HttpProtocolOverride> block;
    for (const auto& entry : children_of(d)) {
        // The message carries the entry's name, not the port text: `port 70000` is reported as
        // entry "port".
        auto bad = [&] { return core::KirvoError::config("invalid http-protocols port entry " + entry.name); };
        std::string_view port_text;
        // In `443 { ... }` the name is the port; in `port 8443 { ... }` it is the first argument,
        // and the word before it is not checked. An entry with neither form is an error.
        if (all_ascii_digits(entry.name)) port_text = entry.name;
        else if (!entry.args.empty()) port_text = entry.args[0];
        else return bad();
        // Digits alone are not enough: 70000 passes the test above but exceeds the 16-bit limit of
        // 65535.
        auto port = core::parse_plain_u16(port_text);
        if (!port) return bad();
        HttpProtocolOverride o;
        for (const auto& g : children_of(entry)) {
            if (g.name == "quic_tuning") o.quic_tuning = parse_quic_tuning(g);
            else if (g.name == "http3_tuning") o.http3_tuning = parse_http3_tuning(g);
        }
        block[*port] = std::move(o);
    }
    // Replacement is per port. A later block that gives 443 only `http3_tuning` drops the
    // `quic_tuning` an earlier block set for 443, while ports it does not name stay as they were.
    for (auto& [port, o] : block) c.http_protocols[port] = std::move(o);
    return DirectiveOutcome::Applied;
}

const DirectiveTable<MainConfig>& main_table() {
    using M = MainConfig;
    // Built once, on the first call, and shared by later calls; the language makes that
    // initialisation thread-safe. The protocol block is registered under both its hyphen and
    // underscore spellings.
    static const DirectiveTable<M> table{
        rows::handler<M>("user", 1, &apply_user),
        rows::handler<M>("worker_processes", 1, &apply_worker_processes),
        rows::text("log_level", &M::log_level),
        rows::handler<M>("error_log", 1, &apply_error_log),
        rows::list_append("set_real_ip_from", &M::set_real_ip_from),
        rows::text("real_ip_header", &M::real_ip_header),
        rows::handler<M>("types", 0, &apply_types),
        rows::handler<M>("upstream", 1, &apply_upstream),
        rows::handler<M>("limit_req_zone", 1, &apply_limit_req_zone),
        rows::handler<M>("limit_conn_zone", 1, &apply_limit_conn_zone),
        rows::fallible<M>("http-protocols", 0, &apply_http_protocols),
        rows::fallible<M>("http_protocols", 0, &apply_http_protocols),
        rows::text("fastcgi_cache_path", &M::fastcgi_cache_path),
        rows::number("reload_drain_secs", &M::reload_drain_secs),
        rows::flag("hide_version", &M::hide_version),
        rows::handler<M>("server_tokens", 1, &apply_server_tokens),
        rows::flag("debug_requests", &M::debug_requests),
        rows::flag("tcp_nodelay", &M::tcp_nodelay),
        rows::flag("tcp_nopush", &M::tcp_nopush),
        rows::number("http2_max_concurrent_streams", &M::http2_max_concurrent_streams),
        rows::number("http2_keep_alive_interval_secs", &M::http2_keep_alive_interval_secs),
        rows::number("http2_keep_alive_timeout_secs", &M::http2_keep_alive_timeout_secs),
        rows::number("http2_max_pending_accept_reset_streams", &M::http2_max_pending_accept_reset_streams),
        rows::number("http1_header_read_timeout_secs", &M::http1_header_read_timeout_secs),
        rows::number("tls_handshake_timeout_ms", &M::tls_handshake_timeout_ms),
    };
    return table;
}

DirectiveOutcome apply_listen_backlog(SocketTuningConfig& s, const ConfigDirective& d, const ParseContext&) {
    auto n = core::parse_plain_u32(d.args[0]);
    if (!n) return DirectiveOutcome::Skipped;
    // Zero is raised to 1, so `listen_backlog 0` stores 1 and `listen_backlog 1024` stores 1024.
    s.listen_backlog = *n == 0 ? 1 : *n;
    return DirectiveOutcome::Applied;
}

// Kept apart from the main table because its rows point at members of SocketTuningConfig and
// therefore need that record as their target.
const DirectiveTable<SocketTuningConfig>& socket_table() {
    using S = SocketTuningConfig;
    static const DirectiveTable<S> table{
        rows::size("tcp_listener_rcvbuf", &S::tcp_listener_rcvbuf),
        rows::size("tcp_listener_sndbuf", &S::tcp_listener_sndbuf),
        rows::size("udp_listener_rcvbuf", &S::udp_listener_rcvbuf),
        rows::size("udp_listener_sndbuf", &S::udp_listener_sndbuf),
        rows::handler<S>("listen_backlog", 1, &apply_listen_backlog),
        rows::flag("tcp_fastopen", &S::tcp_fastopen),
        rows::number("tcp_fastopen_queue", &S::tcp_fastopen_queue),
        rows::flag("tcp_defer_accept", &S::tcp_defer_accept),
        rows::number("tcp_defer_accept_secs", &S::tcp_defer_accept_secs),
    };
    return table;
}

}  // namespace

// Starting from the defaults lets a `types` block add or override single extensions without
// listing them all.
MainConfig::MainConfig() : types(default_mime_types()) {}

// The types are those registered with IANA: JavaScript is text/javascript (RFC 9239; browsers
// refuse module scripts of other types), JSON takes no charset parameter (RFC 8259).
std::map<std::string, std::string> default_mime_types() {
    // Keys carry no leading dot. When built from a list, `std::map` keeps the first of two equal
    // keys, so a duplicate added further down would have no effect.
    return {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"wasm", "application/wasm"},
        {"xml", "application/xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"avif", "image/avif"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"eot", "application/vnd.ms-fontobject"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain; charset=utf-8"},
        {"md", "text/markdown; charset=utf-8"},
        {"zip", "application/zip"},
        {"tar", "application/x-tar"},
        {"gz", "application/gzip"},
        {"mp4", "video/mp4"},
        {"m4v", "video/x-m4v"},
        {"mov", "video/quicktime"},
    };
}

core::Result<MainConfig> load_main_config(const std::string& path, bool warn) {
    // The loop below works through pointers to directives, so `top` has to stay alive until it
    // ends.
    KIRVO_TRY(auto top, parse_nginx_file(path));
    MainConfig cfg;
    ParseContext ctx{display_path(path), warn};
    for (const ConfigDirective* d : with_http_children(top)) {
        KIRVO_TRY(auto outcome, main_table().try_apply(cfg, *d, ctx));
        // Skipped also stops here, so a known directive with an unusable value is not reported as
        // unknown.
        if (outcome != DirectiveOutcome::Unknown) continue;
        if (socket_table().apply(cfg.socket_tuning, *d, ctx) != DirectiveOutcome::Unknown) continue;
        // These two block names have no row in either table; without this test they would reach
        // the unknown-directive warning.
        if (d->name == "http" || d->name == "events") continue;
        ParseContext::warn_unknown_directive(ctx, "main", *d);
    }
    // Runs after the loop because several `set_real_ip_from` directives may add to the list.
    for (const auto& entry : cfg.set_real_ip_from) {
        auto net = core::IpNetwork::parse(entry);
        if (net.ok() && net->prefix_len() != 0) cfg.trusted_proxies.push_back(*net);
    }
    return cfg;
}

}  // namespace kirvo::config
