// Location directives of the reverse proxy, gRPC, buffers and the proxy response cache.

#include "config/block_directives.hpp"
#include "config/location_tables.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

namespace bd = block_directives;

// The comparison is by exact text, and a line is never skipped: "2" and "2.0" both give Http2,
// while "1.0" or an unreadable word is recorded as Other.
DirectiveOutcome apply_http_version(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    const std::string& v = d.args[0];
    if (v == "1.1") route.proxy_http_version = ProxyHttpVersion::Http11;
    else if (v == "2" || v == "2.0") route.proxy_http_version = ProxyHttpVersion::Http2;
    else route.proxy_http_version = ProxyHttpVersion::Other;
    return DirectiveOutcome::Applied;
}

// Whatever is not listed here gives Off, including misspelled words and other letter cases such as
// "ON". A later line can therefore switch off what an earlier one enabled.
DirectiveOutcome apply_websocket(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    const std::string& v = d.args[0];
    if (v == "on" || v == "enabled") route.proxy_websocket = WebsocketMode::On;
    else if (v == "auto") route.proxy_websocket = WebsocketMode::Auto;
    else route.proxy_websocket = WebsocketMode::Off;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_redirect(RouteConfig& route, const ConfigDirective& d, const ParseContext&) {
    // With a single argument only "off" has a meaning, in any letter case; another word is skipped
    // and leaves the earlier setting alone. This test also guards the read of `d.args[1]` below,
    // since the table row asks for just one argument.
    if (d.args.size() == 1) {
        if (!core::iequals(d.args[0], "off")) return DirectiveOutcome::Skipped;
        route.proxy_redirect = ProxyRedirectConfig{ProxyRedirectConfig::Kind::Off, {}, {}};
        return DirectiveOutcome::Applied;
    }
    // The first argument is the text to replace and the second its replacement; further arguments
    // are ignored.
    route.proxy_redirect = ProxyRedirectConfig{ProxyRedirectConfig::Kind::Replace, d.args[0], d.args[1]};
    return DirectiveOutcome::Applied;
}

// NUMBER SIZE, both readable, else the line is skipped.
std::optional<BufferCountSize> parse_count_size(const std::vector<std::string>& args) {
    // Both halves are read before either is used, so a line with a good count and a bad size never
    // yields half a pair. The arguments are indexed without a check, which the 2 in the rows of
    // both callers makes possible.
    auto count = core::parse_plain_u64(args[0]);
    auto size = parse_size_value(args[1]);
    if (!count || !size) return std::nullopt;
    return BufferCountSize{*count, *size};
}

// Replaces count and size together. A skipped line leaves the pair from an earlier line, or the
// default, as it was.
DirectiveOutcome apply_proxy_buffers(BufferConfig& buffers, const ConfigDirective& d, const ParseContext&) {
    auto pair = parse_count_size(d.args);
    if (!pair) return DirectiveOutcome::Skipped;
    buffers.proxy_buffers = *pair;
    return DirectiveOutcome::Applied;
}

// Stands beside the proxy version because both pairs live in BufferConfig and are read by
// parse_count_size.
DirectiveOutcome apply_fastcgi_buffers(BufferConfig& buffers, const ConfigDirective& d, const ParseContext&) {
    auto pair = parse_count_size(d.args);
    if (!pair) return DirectiveOutcome::Skipped;
    buffers.fastcgi_buffers = *pair;
    return DirectiveOutcome::Applied;
}

// Acts without an argument: a boolean sets the switch, anything else (a zone name) turns it on.
DirectiveOutcome apply_proxy_cache(CacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    std::optional<bool> v;
    if (!d.args.empty()) v = parse_bool_value(d.args[0]);
    // A missing argument and a word that is not a boolean both leave `v` empty and so give true;
    // only a word read as false disables the cache.
    cache.proxy_cache = v.value_or(true);
    return DirectiveOutcome::Applied;
}

// [CODE...] TIME: only the lifetime is kept.
DirectiveOutcome apply_proxy_cache_valid(CacheConfig& cache, const ConfigDirective& d, const ParseContext&) {
    auto ttl = parse_time_value(d.args.back());
    if (!ttl) return DirectiveOutcome::Skipped;
    // There is one lifetime for the whole record, so the last readable line wins: "200 10m"
    // followed by "404 1m" leaves one minute for both. The FastCGI counterpart keeps a list of
    // entries with their statuses instead.
    cache.proxy_cache_valid = *ttl;
    return DirectiveOutcome::Applied;
}

}  // namespace

// Proxy and gRPC directives stored directly in the route. Buffer and cache directives have tables
// of their own below, because their fields are in separate records.
const DirectiveTable<RouteConfig>& location_proxy_table() {
    using R = RouteConfig;
    // Initialized once, on first use, which C++ guarantees even when several threads arrive
    // together; the returned reference stays valid until the program ends.
    static const DirectiveTable<R> table{
        rows::handler<R>("proxy_pass", 1, &bd::append_joined<R, &R::proxy_pass>),
        rows::handler<R>("grpc_pass", 1, &bd::append_joined<R, &R::grpc_pass>),
        rows::text("lb", &R::lb),
        rows::text("hash_key", &R::hash_key),
        rows::text("proxy_protocol", &R::proxy_protocol),
        rows::number("upstream_connection_limit", &R::upstream_connection_limit),
        rows::flag("reuse_upstream_connections", &R::reuse_upstream_connections),
        rows::handler<R>("proxy_http_version", 1, &apply_http_version),
        rows::handler<R>("proxy_websocket", 1, &apply_websocket),
        rows::handler<R>("proxy_set_header", 1, &bd::proxy_set_header<R>),
        rows::handler<R>("proxy_redirect", 1, &apply_redirect),
        rows::flag("proxy_request_buffering", &R::proxy_request_buffering),
        rows::flag("proxy_ssl_verify", &R::proxy_ssl_verify),
        rows::time("proxy_connect_timeout", &R::proxy_connect_timeout),
        rows::time("proxy_send_timeout", &R::proxy_send_timeout),
        rows::time("proxy_read_timeout", &R::proxy_read_timeout),
        rows::time("proxy_next_upstream_timeout", &R::proxy_next_upstream_timeout),
        rows::list_replace("proxy_next_upstream", &R::proxy_next_upstream),
        rows::number("proxy_next_upstream_tries", &R::proxy_next_upstream_tries),
        rows::list_replace("proxy_ssl_protocols", &R::proxy_ssl_protocols),
    };
    return table;
}

// Covers proxy and FastCGI buffers alike, as well as the request body limit, because BufferConfig
// holds them all. This is why `fastcgi_buffers` and its relatives are missing from the FastCGI
// table.
const DirectiveTable<BufferConfig>& location_buffer_table() {
    using B = BufferConfig;
    // The two pair directives demand 2 arguments, the number that parse_count_size reads.
    static const DirectiveTable<B> table{
        rows::size("client_max_body_size", &B::client_max_body_size),
        rows::flag("proxy_buffering", &B::proxy_buffering),
        rows::size("proxy_buffer_size", &B::proxy_buffer_size),
        rows::size("proxy_busy_buffers_size", &B::proxy_busy_buffers_size),
        rows::handler<B>("proxy_buffers", 2, &apply_proxy_buffers),
        rows::size("fastcgi_buffer_size", &B::fastcgi_buffer_size),
        rows::size("fastcgi_busy_buffers_size", &B::fastcgi_busy_buffers_size),
        rows::size("fastcgi_temp_file_write_size", &B::fastcgi_temp_file_write_size),
        rows::size("fastcgi_max_temp_file_size", &B::fastcgi_max_temp_file_size),
        rows::handler<B>("fastcgi_buffers", 2, &apply_fastcgi_buffers),
    };
    return table;
}

// Works on the route's proxy cache record, which is separate from the FastCGI one: `proxy_cache`
// and `fastcgi_cache` are switched independently.
const DirectiveTable<CacheConfig>& proxy_cache_table() {
    using C = CacheConfig;
    // A bare `proxy_cache` is allowed by the 0 in its row. `proxy_cache_valid` needs at least one
    // argument, because its handler takes the last one and `back()` on an empty vector is
    // undefined.
    static const DirectiveTable<C> table{
        rows::handler<C>("proxy_cache", 0, &apply_proxy_cache),
        rows::handler<C>("proxy_cache_valid", 1, &apply_proxy_cache_valid),
        rows::list_append("proxy_cache_bypass", &C::proxy_cache_bypass),
        rows::list_append("proxy_cache_use_stale", &C::proxy_cache_use_stale),
        rows::flag("proxy_cache_lock", &C::proxy_cache_lock),
        rows::flag("proxy_cache_revalidate", &C::proxy_cache_revalidate),
    };
    return table;
}

}  // namespace kirvo::config
