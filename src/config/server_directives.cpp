// Value directives of a server block: identity, files, limits, timeouts, request bodies,
// backend defaults, response headers, access control and policy flags.

#include <limits>

#include "config/block_directives.hpp"
#include "config/server_tables.hpp"
#include "config/tuning_config.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

namespace bd = block_directives;
using S = SiteConfig;

// ERROR_CODE... PAGE: "default" names the page of every status; u16 codes are mapped.
DirectiveOutcome apply_error_page(S& site, const ConfigDirective& d, const ParseContext&) {
    // The record is created once, so several error_page lines add up, and a later line for the
    // same status replaces its page. `error_page 404 500 /e.html` maps both 404 and 500 to
    // /e.html.
    if (!site.error_page) site.error_page.emplace();
    const std::string& page = d.args.back();
    // The bound i + 1 stops before the last argument, which is the page and not a code. An
    // argument that is neither "default" nor a u16 is passed over, and the line still counts as
    // applied.
    for (std::size_t i = 0; i + 1 < d.args.size(); ++i) {
        if (d.args[i] == "default") site.error_page->default_page = page;
        else if (auto code = core::parse_plain_u16(d.args[i])) site.error_page->pages[*code] = page;
    }
    return DirectiveOutcome::Applied;
}

// Drops all leading dollars, so "$$a" gives "a" and a lone "$" gives an empty string. Only the
// view shrinks; the directive's own text stays unchanged.
std::string strip_dollars(std::string_view s) {
    while (!s.empty() && s.front() == '$') s.remove_prefix(1);
    return std::string(s);
}

// The two arguments name the source and the target variable. In the block each child line is one
// entry, with the directive name as the key and its arguments as the value.
DirectiveOutcome apply_map(S& site, const ConfigDirective& d, const ParseContext&) {
    MapConfig map;
    map.source = strip_dollars(d.args[0]);
    map.variable = strip_dollars(d.args[1]);
    for (const ConfigDirective& child : children_of(d)) {
        // A key without a value makes no entry, so it cannot be mistaken for one that maps to
        // empty text.
        if (child.args.empty()) continue;
        std::string value = bd::join_args(child.args, 0);
        // A repeated "default" keeps the last value, whereas repeated keys all stay in the list in
        // file order.
        if (child.name == "default") map.default_value = std::move(value);
        else map.entries.push_back(MapValueConfig{child.name, std::move(value)});
    }
    // Maps are not merged by variable: two blocks with the same target remain two records.
    site.map.push_back(std::move(map));
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_env(S& site, const ConfigDirective& d, const ParseContext&) {
    // The pair is read before the site is touched, so an unreadable line adds nothing. Repeated
    // names are all kept in file order.
    auto pair = parse_env_value(d.args);
    if (!pair) return DirectiveOutcome::Skipped;
    site.env.push_back(std::move(*pair));
    return DirectiveOutcome::Applied;
}

// The optional second argument of a pair: its default when absent or unreadable.
template <class T>
T second_or(const std::vector<std::string>& args, T fallback) {
    if (args.size() < 2) return fallback;
    // The limit is the largest value of T, which keeps the cast below from cutting off high bits.
    // With T as u16, 70000 is over the limit of 65535 and yields the fallback.
    auto v = core::parse_plain_u64(args[1], std::numeric_limits<T>::max());
    return v ? static_cast<T>(*v) : fallback;
}

DirectiveOutcome apply_rate_limit(S& site, const ConfigDirective& d, const ParseContext&) {
    // An unreadable rate leaves the setting of an earlier line in place.
    auto rate = core::parse_plain_u64(d.args[0]);
    if (!rate) return DirectiveOutcome::Skipped;
    // The whole record is replaced, so nothing carries over from an earlier line: `rate_limit 100
    // 20` followed by `rate_limit 50` ends as rate 50, burst 0.
    site.rate_limit = RateLimitConfig{*rate, second_or<std::uint64_t>(d.args, 0)};
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_slow_clients(S& site, const ConfigDirective& d, const ParseContext&) {
    auto min_rate = core::parse_plain_u64(d.args[0]);
    if (!min_rate) return DirectiveOutcome::Skipped;
    // The fallback 5 repeats the default of stall_secs in SlowClientsConfig; change both together.
    site.slow_clients = SlowClientsConfig{*min_rate, second_or<std::uint64_t>(d.args, 5)};
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_graceful_degradation(S& site, const ConfigDirective& d, const ParseContext&) {
    auto max = core::parse_plain_u64(d.args[0]);
    if (!max) return DirectiveOutcome::Skipped;
    // The u16 template argument matches the type of status. The fallback 503 repeats the member's
    // default, and the number is not checked against the range of HTTP statuses.
    site.graceful_degradation = GracefulDegradationConfig{*max, second_or<std::uint16_t>(d.args, 503)};
    return DirectiveOutcome::Applied;
}

// Sets the upstream TLS verify switch and the proxy default together.
DirectiveOutcome apply_upstream_tls_verify(S& site, const ConfigDirective& d, const ParseContext&) {
    // Parsed once before either write, so an unreadable value changes neither switch. A later
    // proxy_ssl_verify line changes only the proxy default, so the two can still differ.
    auto v = parse_bool_value(d.args[0]);
    if (!v) return DirectiveOutcome::Skipped;
    site.upstream_tls.verify = *v;
    site.proxy_ssl_verify = *v;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_headers_mode(S& site, const ConfigDirective& d, const ParseContext&) {
    const std::string& v = d.args[0];
    // Words are compared exactly, including case. Any other word selects Default, which also
    // replaces the mode set by an earlier line.
    if (v == "overwrite") site.headers_mode = HeadersMode::Overwrite;
    else if (v == "append_only") site.headers_mode = HeadersMode::AppendOnly;
    else site.headers_mode = HeadersMode::Default;
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_path_normalization(S& site, const ConfigDirective& d, const ParseContext&) {
    const std::string& v = d.args[0];
    // As with headers_mode, a word other than these two selects Default and counts as applied.
    if (v == "nginx") site.path_normalization = PathNormalization::Nginx;
    else if (v == "off") site.path_normalization = PathNormalization::Off;
    else site.path_normalization = PathNormalization::Default;
    return DirectiveOutcome::Applied;
}

// Entries are kept as written; the routing table validates them. A bare line still creates
// the (empty) access record.
template <std::vector<std::string> AccessControlConfig::*List>
DirectiveOutcome apply_access(S& site, const ConfigDirective& d, const ParseContext&) {
    if (!site.access) site.access.emplace();
    // List is fixed at compile time, so allow and deny share this body while each instantiation
    // still fits the table as a plain function. Lines accumulate: `allow a b` followed by `allow
    // c` leaves a, b, c.
    auto& list = (*site.access).*List;
    list.insert(list.end(), d.args.begin(), d.args.end());
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_basic_auth(S& site, const ConfigDirective& d, const ParseContext&) {
    // Built afresh for each line, so a second basic_auth replaces the first completely, and its
    // realm is unset again if the new line gives none.
    BasicAuthConfig auth;
    auth.username = d.args[0];
    auth.password = d.args[1];
    if (d.args.size() > 2) auth.realm = d.args[2];
    site.basic_auth = std::move(auth);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_quic_tuning(S& site, const ConfigDirective& d, const ParseContext&) {
    // The parser gets the whole directive rather than its arguments, and its result replaces the
    // record of any earlier quic_tuning line.
    site.quic_tuning = parse_quic_tuning(d);
    return DirectiveOutcome::Applied;
}

DirectiveOutcome apply_http3_tuning(S& site, const ConfigDirective& d, const ParseContext&) {
    // Same replacement rule as quic_tuning: the last line wins as a whole, with no merging.
    site.http3_tuning = parse_http3_tuning(d);
    return DirectiveOutcome::Applied;
}

}  // namespace

// The server parser asks this table right after its structural one and moves on only when the name
// is unknown here. The number in a handler row is the argument count its function relies on when
// it indexes d.args without a check, so lower it only together with the function. The static table
// is built on the first call and the reference stays valid afterwards.
const DirectiveTable<SiteConfig>& server_table() {
    static const DirectiveTable<S> table{
        // Identity and files.
        rows::list_append("server_name", &S::server_name),
        rows::text("root", &S::root),
        rows::list_replace("index", &S::index),
        rows::handler<S>("error_page", 2, &apply_error_page),
        rows::handler<S>("map", 2, &apply_map),
        rows::handler<S>("env", 1, &apply_env),
        // TLS members of the site itself; the settings record has its own table.
        rows::handler<S>("ssl_certificate", 1, &bd::append_first<S, &S::ssl_certificate>),
        rows::handler<S>("ssl_certificate_key", 1, &bd::append_first<S, &S::ssl_certificate_key>),
        rows::flag("ssl_reject_handshake", &S::ssl_reject_handshake),
        // Limits.
        rows::handler<S>("limit_req", 1, &bd::limit_req<S>),
        rows::handler<S>("limit_conn", 1, &bd::limit_conn<S>),
        rows::handler<S>("rate_limit", 1, &apply_rate_limit),
        rows::number("connection_limit", &S::connection_limit),
        rows::number("client_connection_limit", &S::client_connection_limit),
        rows::handler<S>("slow_clients", 1, &apply_slow_clients),
        rows::handler<S>("graceful_degradation", 1, &apply_graceful_degradation),
        // Request bodies.
        rows::size("client_max_body_size", &S::client_max_body_size),
        rows::size("client_body_buffer_size", &S::client_body_buffer_size),
        rows::size("client_body_temp_file_write_size", &S::client_body_temp_file_write_size),
        rows::text("client_body_temp_path", &S::client_body_temp_path),
        rows::handler<S>("client_body_in_file_only", 1, &bd::client_body_in_file_only<S>),
        rows::size("sendfile_max_chunk", &S::sendfile_max_chunk),
        // Backend defaults.
        rows::handler<S>("proxy_set_header", 1, &bd::proxy_set_header<S>),
        rows::time("proxy_connect_timeout", &S::proxy_connect_timeout),
        rows::time("proxy_send_timeout", &S::proxy_send_timeout),
        rows::time("proxy_read_timeout", &S::proxy_read_timeout),
        rows::time("proxy_next_upstream_timeout", &S::proxy_next_upstream_timeout),
        rows::list_replace("proxy_next_upstream", &S::proxy_next_upstream, 0),  // a bare line empties it
        rows::number("proxy_next_upstream_tries", &S::proxy_next_upstream_tries),
        rows::flag("proxy_request_buffering", &S::proxy_request_buffering),
        rows::flag("proxy_ssl_verify", &S::proxy_ssl_verify),
        rows::handler<S>("upstream_tls_verify", 1, &apply_upstream_tls_verify),
        rows::list_replace("proxy_ssl_protocols", &S::proxy_ssl_protocols),
        rows::flag("trace_requests", &S::trace_requests),
        rows::flag("trace_fastcgi", &S::trace_fastcgi),
        // Response headers.
        rows::handler<S>("add_header", 2, &bd::add_header<S>),
        rows::handler<S>("headers_mode", 1, &apply_headers_mode),
        rows::flag("default_security_headers", &S::default_security_headers),
        rows::handler<S>("cors", 0, &bd::cors<S>),
        rows::handler<S>("expires", 0, &bd::expires<S>),
        rows::handler<S>("cache_control", 0, &bd::cache_control<S>),
        // Policy and access.
        rows::flag("https_redirect", &S::https_redirect),
        rows::handler<S>("path_normalization", 1, &apply_path_normalization),
        rows::flag("htkirvo", &S::htkirvo),
        rows::handler<S>("allow", 0, &apply_access<&AccessControlConfig::allow>),
        rows::handler<S>("deny", 0, &apply_access<&AccessControlConfig::deny>),
        rows::handler<S>("basic_auth", 2, &apply_basic_auth),
        rows::handler<S>("quic_tuning", 0, &apply_quic_tuning),
        rows::handler<S>("http3_tuning", 0, &apply_http3_tuning),
    };
    return table;
}

// Separate from server_table because the rows write to SiteTimeouts, which the site holds as an
// optional; the parser therefore goes through apply_optional. With client_body_timeout alone,
// keepalive_timeout stays at 15.
const DirectiveTable<SiteTimeouts>& server_timeouts_table() {
    static const DirectiveTable<SiteTimeouts> table{
        rows::time("keepalive_timeout", &SiteTimeouts::keepalive_timeout),
        rows::time("client_body_timeout", &SiteTimeouts::client_body_timeout),
    };
    return table;
}

// Both rows write to one optional record, so their order does not matter: `gzip off` with
// `gzip_comp_level 5` on either side ends as off with level 5.
const DirectiveTable<GzipConfig>& server_gzip_table() {
    static const DirectiveTable<GzipConfig> table{
        rows::flag("gzip", &GzipConfig::gzip),
        rows::number("gzip_comp_level", &GzipConfig::gzip_comp_level),
    };
    return table;
}

}  // namespace kirvo::config
