// Turns one location of a site into a route: match kind and pattern, back end and pools,
// rewrite and return rules, and every setting inherited from the site.

#include <fmt/format.h>

#include <limits>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "router/build.hpp"
#include "router/upstream_targets.hpp"

namespace kirvo::router {

namespace {

// `build_route` fills a single Route step by step: the matcher, then the back end and its pools,
// the rules, and finally the settings merged from location and site. The helpers above it either
// write straight into that Route or return a part of it. Any step that fails ends the build with
// its error, so a half-filled Route never reaches the caller. Order matters in places: targets are
// expanded before the pools and the TLS check that read them, and the client body buffer size is
// settled before the size derived from it.
constexpr std::uint64_t DEFAULT_FASTCGI_CONNECT_SECS = 3;
constexpr std::uint64_t DEFAULT_FASTCGI_IO_SECS = 30;


// Precedence is location, then site, then the built-in default. Only presence counts, so a
// location that sets `false` or 0 still overrides the site.
template <class T>
T first_of(const std::optional<T>& a, const std::optional<T>& b, T fallback) {
    if (a) return *a;
    if (b) return *b;
    return fallback;
}

// Chosen once in `build_route`, then used twice: to construct the back end and to pick the default
// `try_files`.
enum class BackendKind { Proxy, Grpc, Manual, Static, Php };

// The scheme of a target: the text before its first "://", trimmed and lower-cased.
std::optional<std::string> target_scheme(std::string_view target) {
    const std::size_t sep = target.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    return core::to_ascii_lower(core::trim_unicode(target.substr(0, sep)));
}

core::Status compile_matcher(const config::RouteConfig& loc, Route& route) {
    MatchKind kind = loc.match_kind;
    bool priority_modifier = false;
    // A modifier, when present, replaces the configured `match_kind` altogether. Only the four
    // spellings below are accepted, so a modifier that is present but empty is an error too.
    if (loc.modifier) {
        const std::string& m = *loc.modifier;
        if (m == "=") kind = MatchKind::Exact;
        else if (m == "~") kind = MatchKind::Regex;
        else if (m == "~*") kind = MatchKind::RegexInsensitive;
        else if (m == "^~") {
            // The kind stays a plain prefix; what sets "^~" apart is the priority flag, which
            // makes `match_site_route` return the longest prefix before it tries any expression.
            kind = MatchKind::Prefix;
            priority_modifier = true;
        } else {
            return config_error(fmt::format("invalid location modifier {} for path {}", m, loc.path));
        }
    }
    route.matcher.path = loc.path;
    route.matcher.match_kind = kind;
    // Compiled while loading so that a bad pattern stops the build; `match_site_route` skips an
    // expression route that has no compiled regex.
    if (kind == MatchKind::Regex || kind == MatchKind::RegexInsensitive) {
        auto re = kind == MatchKind::Regex ? Regex::compile(loc.path) : Regex::compile_case_insensitive(loc.path);
        if (!re.ok()) return config_error(fmt::format("invalid regex {}: {}", loc.path, re.error().text()));
        route.matcher.regex = std::move(re).value();
    }
    // Three sources can grant priority: the strict prefix kind, the location's own flag and the
    // "^~" modifier.
    route.prefix_priority = kind == MatchKind::PrefixStrict || loc.prefix_priority || priority_modifier;
    // Priority only decides between a prefix and the expressions, so "=" or "~" combined with the
    // location's `prefix_priority` flag is refused rather than ignored.
    if (route.prefix_priority && (kind == MatchKind::Exact || route.matcher.is_regex()))
        return config_error(fmt::format("prefix_priority is only valid for prefix routes: {}", loc.path));
    return {};
}

// `targets`: the location's FastCGI servers, upstream blocks expanded; the first is the
// location's own server.
core::Result<config::PhpFpmConfig> php_settings(const config::RouteConfig& loc, const std::vector<std::string>& targets) {
    // An explicit block is taken whole: the location's index, timeouts and server list are not
    // merged into it.
    if (loc.php_fpm) return *loc.php_fpm;
    // The check on `targets` also protects `front()` below, which is undefined on an empty vector.
    if (!loc.fastcgi_pass || loc.fastcgi_pass->empty() || targets.empty())
        return config_error("php route requires php fpm config");
    config::PhpFpmConfig php;
    const std::string& first = targets.front();
    if (first.rfind("unix:", 0) == 0) php.socket = first.substr(5);
    else php.address = first;
    php.index = loc.fastcgi_index;
    php.connect_timeout = loc.fastcgi_connect_timeout.value_or(DEFAULT_FASTCGI_CONNECT_SECS);
    php.send_timeout = loc.fastcgi_send_timeout.value_or(DEFAULT_FASTCGI_IO_SECS);
    php.read_timeout = loc.fastcgi_read_timeout.value_or(DEFAULT_FASTCGI_IO_SECS);
    return php;
}

// Rules are appended in configuration order, rewrites and returns in separate lists, and each
// carries its own optional condition.
core::Status compile_rules(const config::RouteConfig& loc, Route& route) {
    for (const auto& rw : loc.rewrite) {
        // An unusable pattern fails the load: dropping the rule would quietly serve the
        // un-rewritten path.
        auto re = Regex::compile(rw.regex);
        if (!re.ok()) return config_error(fmt::format("invalid rewrite regex {}: {}", rw.regex, re.error().text()));
        KIRVO_TRY(auto cond, build_condition(rw.condition_variable, rw.condition_pattern,
                                             config::condition_code(rw.condition_operator), rw.condition_value));
        // The regex is moved out only after the `ok()` check above; a rule without a status stores
        // 0.
        RewriteRule rule{std::move(re).value(), rw.replacement, std::move(cond), rw.status.value_or(0), rw.redirect,
                         REWRITE_FLAG_NONE};
        // A redirect keeps REWRITE_FLAG_NONE even when the configuration also gives it a flag.
        if (!rw.redirect && rw.flag) {
            if (*rw.flag == "last") rule.flag = REWRITE_FLAG_LAST;
            else if (*rw.flag == "break") rule.flag = REWRITE_FLAG_BREAK;
        }
        route.rewrite.push_back(std::move(rule));
    }
    for (const auto& rt : loc.returns) {
        KIRVO_TRY(auto cond, build_condition(rt.condition_variable, rt.condition_pattern,
                                             config::condition_code(rt.condition_operator), rt.condition_value));
        route.returns.push_back(ReturnRule{rt.location, rt.body, std::move(cond), rt.status});
    }
    return {};
}

void resolve_client_body(const config::RouteConfig& loc, const config::SiteConfig& site, Route& route) {
    // Must be settled first, because the default write size below is computed from the resolved
    // value, not from the location's raw setting.
    route.client_body_buffer_size =
        first_of(loc.client_body_buffer_size, site.client_body_buffer_size, DEFAULT_CLIENT_BODY_BUFFER_SIZE);
    route.client_body_temp_path = first_of(loc.client_body_temp_path, site.client_body_temp_path,
                                           std::string(DEFAULT_CLIENT_BODY_TEMP_PATH));
    route.client_body_in_file_only =
        first_of(loc.client_body_in_file_only, site.client_body_in_file_only, config::ClientBodyInFileOnly::Off);
    // Doubling saturates instead of wrapping: 16384 gives 32768, while 2^63 is above max / 2 and
    // gives the maximum, where a plain multiplication would wrap to 0.
    const std::uint64_t doubled = route.client_body_buffer_size > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : route.client_body_buffer_size * 2;
    route.client_body_temp_file_write_size =
        first_of(loc.client_body_temp_file_write_size, site.client_body_temp_file_write_size, doubled);
}

}  // namespace

core::Result<Route> build_route(const config::RouteConfig& loc, const config::SiteConfig& site,
                                const UpstreamBlocks& upstreams) {
    Route route;
    KIRVO_TRY_VOID(compile_matcher(loc, route));

    // Back-end kind and its targets.
    BackendKind kind;
    // Points into `loc` to avoid copying the list, so it is valid only as long as the caller's
    // configuration is.
    const std::vector<std::string>* targets = &loc.backends;
    // The order of these tests is the precedence when several are set: gRPC, proxy, then PHP. A
    // non-empty `backends` list supplies the pool's servers in place of the pass directive, which
    // then only decides the kind.
    if (loc.grpc_pass) {
        kind = BackendKind::Grpc;
        if (loc.backends.empty()) targets = &*loc.grpc_pass;
    } else if (loc.proxy_pass) {
        kind = BackendKind::Proxy;
        if (loc.backends.empty()) targets = &*loc.proxy_pass;
    } else if (loc.fastcgi_pass || loc.php_fpm) {
        kind = BackendKind::Php;
    } else {
        // Reached without any pass directive or PHP block; `backends` alone does not make a
        // location a proxy.
        kind = loc.root ? BackendKind::Static : BackendKind::Manual;
    }
    const std::vector<std::string> expanded = expand_upstreams(*targets, upstreams);
    // A `fastcgi_pass` that is present wins even when its list is empty. Without one, `backends`
    // stands in whatever the kind, so a proxy location with `backends` can fill `fastcgi_targets`
    // as well.
    const std::vector<std::string>& fastcgi_source = loc.fastcgi_pass ? *loc.fastcgi_pass : loc.backends;
    std::vector<std::string> fastcgi_targets;
    if (!fastcgi_source.empty()) fastcgi_targets = expand_upstreams(fastcgi_source, upstreams, "");

    // One strategy serves the proxy, gRPC and FastCGI pools alike.
    const std::uint8_t strategy = lb_strategy_code(loc.lb);

    switch (kind) {
        // The braces give each `pool` its own scope; without them the names would clash and later
        // cases would jump past an initialisation, which C++ forbids.
        case BackendKind::Proxy: {
            KIRVO_TRY(auto pool, UpstreamPool::from_strings(expanded, strategy));
            route.backend.value = RouteBackend::Proxy{std::move(pool)};
            break;
        }
        case BackendKind::Grpc: {
            KIRVO_TRY(auto pool, UpstreamPool::from_strings(expanded, strategy));
            route.backend.value = RouteBackend::Grpc{std::move(pool)};
            break;
        }
        case BackendKind::Static:
            // `Static` is chosen only when `root` is set, so the dereference needs no check here.
            route.backend.value = RouteBackend::Static{*loc.root};
            break;
        case BackendKind::Php: {
            // The PHP kind is chosen without looking at `root`, hence the test before it is
            // dereferenced.
            if (!loc.root) return config_error("php route requires root");
            KIRVO_TRY(auto php, php_settings(loc, fastcgi_targets));
            route.backend.value = RouteBackend::Php{*loc.root, std::move(php)};
            break;
        }
        case BackendKind::Manual:
            route.backend.value = RouteBackend::Manual{};
            break;
    }

    // A location's own list replaces the defaults entirely. Proxy, gRPC and manual routes get no
    // default here.
    if (!loc.try_files.empty()) route.try_files = loc.try_files;
    else if (kind == BackendKind::Static) route.try_files = {"$uri", "$uri/"};
    else if (kind == BackendKind::Php) route.try_files = {"$uri", "$uri/", "/index.php?$query_string"};

    KIRVO_TRY_VOID(compile_rules(loc, route));

    // The comparison is case-sensitive, so "V1" is an error; an absent value leaves the route's
    // initial setting.
    if (loc.proxy_protocol) {
        if (*loc.proxy_protocol == "v1") route.proxy_protocol = PROXY_PROTOCOL_V1;
        else if (*loc.proxy_protocol == "v2") route.proxy_protocol = PROXY_PROTOCOL_V2;
        else
            return config_error(
                fmt::format("invalid proxy_protocol value {} on route {}", *loc.proxy_protocol, loc.path));
    }

    if (loc.health_check) {
        const auto& hc = *loc.health_check;
        logging::debug(logging::kTargetRouter, "health check configured",
                       {{"path", loc.path},
                        {"interval", hc.interval},
                        {"timeout", hc.timeout},
                        {"enabled", hc.enabled},
                        {"probe", hc.path}});
    }

    if (loc.proxy_pass) {
        for (const std::string& p : *loc.proxy_pass) {
            // Leading white space cannot change the verdict, so a full trim serves.
            const std::string_view t = core::trim_unicode(p);
            if (!t.empty() && t.back() == '/') {
                route.proxy_pass_trailing_slash = true;
                break;
            }
        }
    }

    // Inherited proxy settings.
    route.proxy_connect_timeout = first_of(loc.proxy_connect_timeout, site.proxy_connect_timeout, DEFAULT_PROXY_TIMEOUT_SECS);
    route.proxy_send_timeout = first_of(loc.proxy_send_timeout, site.proxy_send_timeout, DEFAULT_PROXY_TIMEOUT_SECS);
    route.proxy_read_timeout = first_of(loc.proxy_read_timeout, site.proxy_read_timeout, DEFAULT_PROXY_TIMEOUT_SECS);
    // An empty list means "not set", so a location cannot clear the site's list by giving an empty
    // one.
    route.proxy_next_upstream = !loc.proxy_next_upstream.empty() ? loc.proxy_next_upstream : site.proxy_next_upstream;
    route.proxy_next_upstream_timeout = loc.proxy_next_upstream_timeout ? loc.proxy_next_upstream_timeout
                                                                        : site.proxy_next_upstream_timeout;
    route.proxy_next_upstream_tries = loc.proxy_next_upstream_tries ? loc.proxy_next_upstream_tries
                                                                    : site.proxy_next_upstream_tries;
    route.proxy_request_buffering = first_of(loc.proxy_request_buffering, site.proxy_request_buffering, true);
    // Four levels here, one more than `first_of` handles: location, the site's `proxy_ssl_verify`,
    // the site's `upstream_tls.verify`, then on.
    route.proxy_ssl_verify =
        loc.proxy_ssl_verify ? *loc.proxy_ssl_verify : first_of(site.proxy_ssl_verify, site.upstream_tls.verify, true);

    if (!route.proxy_ssl_verify) {
        // Looks at the expanded targets, so servers that come from an upstream block count too.
        // The first TLS target ends the loop, giving at most one warning per location.
        for (const std::string& t : expanded) {
            auto scheme = target_scheme(t);
            if (scheme && (*scheme == "https" || *scheme == "grpcs")) {
                logging::warn(logging::kTargetRouter,
                              "upstream TLS certificate verification is disabled; traffic to HTTPS backends is "
                              "vulnerable to interception",
                              {{"site", site.name}});
                break;
            }
        }
    }

    if (loc.proxy_ssl_protocols) route.proxy_ssl_protocols = loc.proxy_ssl_protocols;
    else if (site.proxy_ssl_protocols) route.proxy_ssl_protocols = site.proxy_ssl_protocols;
    else route.proxy_ssl_protocols = site.upstream_tls.protocols;
    resolve_client_body(loc, site, route);

    // Independent of the back-end kind. `php_settings` takes only the first server, whereas this
    // pool receives the whole list.
    if (!fastcgi_targets.empty()) {
        KIRVO_TRY(auto pool, UpstreamPool::from_strings(fastcgi_targets, strategy));
        route.fastcgi_pool = std::move(pool);
    }

    // Plain copies and merges.
    route.hash_key = loc.hash_key;
    route.fallback_file = loc.fallback_file;
    route.proxy_cache_config = loc.proxy_cache_config;
    route.fastcgi_cache_config = loc.fastcgi_cache_config;
    route.cors = loc.cors;
    route.health_check = loc.health_check;
    route.buffers = loc.buffers;
    route.proxy_set_header = loc.proxy_set_header;
    route.proxy_redirect = loc.proxy_redirect;
    route.fastcgi_param = loc.fastcgi_param;
    // Site entries come first and the location's are appended. Nothing is deduplicated: a name set
    // in both places appears twice, the location's entry later.
    route.fastcgi_env = site.env;
    route.fastcgi_env.insert(route.fastcgi_env.end(), loc.fastcgi_env.begin(), loc.fastcgi_env.end());
    route.fastcgi_next_upstream = loc.fastcgi_next_upstream;
    route.fastcgi_pass_header = loc.fastcgi_pass_header;
    route.fastcgi_hide_header = loc.fastcgi_hide_header;
    route.fastcgi_ignore_headers = loc.fastcgi_ignore_headers;
    route.fastcgi_next_upstream_tries = loc.fastcgi_next_upstream_tries;
    route.fastcgi_next_upstream_timeout = loc.fastcgi_next_upstream_timeout;
    route.limit_req = loc.limit_req;
    route.limit_conn = loc.limit_conn;
    route.add_header = loc.add_header;
    route.upstream_connection_limit = loc.upstream_connection_limit;
    route.sendfile_max_chunk = loc.sendfile_max_chunk;
    route.index = !loc.index.empty() ? loc.index : site.index;
    route.expires = loc.expires ? loc.expires : site.expires;
    // Either level can switch this on, and a location cannot switch it off: site true with
    // location false gives true.
    route.cache_control = loc.cache_control || site.cache_control;
    route.autoindex = loc.autoindex.value_or(false);
    route.strip_prefix = loc.strip_prefix;
    route.auto_dir_redirect = loc.auto_dir_redirect;
    route.reuse_upstream_connections = loc.reuse_upstream_connections;
    // These FastCGI switches do not consult the site: both buffering settings default to on, the
    // three after them to off.
    route.fastcgi_request_buffering = loc.fastcgi_request_buffering.value_or(true);
    route.fastcgi_buffering = loc.fastcgi_buffering.value_or(true);
    route.fastcgi_intercept_errors = loc.fastcgi_intercept_errors.value_or(false);
    route.fastcgi_keep_conn = loc.fastcgi_keep_conn.value_or(false);
    route.fastcgi_catch_stderr = loc.fastcgi_catch_stderr.value_or(false);
    route.proxy_websocket = loc.proxy_websocket;
    route.proxy_http_version = loc.proxy_http_version;

    // Stays unset when not configured; a pattern that does not compile fails the whole route, even
    // this late.
    if (loc.fastcgi_split_path_info) {
        auto re = Regex::compile(*loc.fastcgi_split_path_info);
        if (!re.ok())
            return config_error(fmt::format("invalid fastcgi_split_path_info regex {}: {}", *loc.fastcgi_split_path_info,
                                            re.error().text()));
        route.fastcgi_split_path_info = std::move(re).value();
    }
    return route;
}

}  // namespace kirvo::router
