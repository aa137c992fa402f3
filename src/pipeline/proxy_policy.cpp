#include "pipeline/proxy_policy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "pipeline/body_stage.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/route_paths.hpp"
#include "proxy/forward_rules.hpp"
#include "proxy/uri_syntax.hpp"

namespace kirvo::pipeline {

namespace {

bool strips_by_kind(router::MatchKind kind) noexcept {
    return kind == router::MatchKind::Prefix || kind == router::MatchKind::PrefixStrict ||
           kind == router::MatchKind::Exact;
}

// A path with the location prefix taken off keeps its leading "/": "users" would not be a
// request target, and the forwarding layer would drop it.
std::string rooted(std::string path) {
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

// The path and the query text ("?" and the query when the URI has one) of `uri`, as views of it.
struct UriParts {
    std::string_view path;
    std::string_view query;
};

UriParts uri_parts(std::string_view uri) {
    const TargetParts t = split_target(uri);
    UriParts p{t.path.empty() ? std::string_view("/") : t.path, {}};
    // The query follows its "?" in `uri`.
    if (t.query) p.query = std::string_view(t.query->data() - 1, t.query->size() + 1);
    return p;
}

// The path the location prefix comes off: the request's own spelling, or, when that does not
// begin with the prefix but the normalised path the location was chosen on does (the client
// spelled the prefix with an encoded slash or letter, or a dot segment), the normalised path
// encoded again (kept in `storage`).
std::string_view prefix_source(std::string_view spelled, std::string_view prefix, std::string_view normalised,
                               std::string& storage) {
    if (prefix.size() <= 1 || spelled.starts_with(prefix) || !normalised.starts_with(prefix)) return spelled;
    storage = core::encode_uri_path(normalised);
    return storage;
}

// `path` followed by the query, checked as a path and then as a whole origin-form URI.
core::Result<std::string> assemble(const std::string& path, std::string_view query, std::string_view path_error,
                                   std::string_view uri_error) {
    if (!router::is_plain_absolute_path(path)) {
        if (auto parsed = boost::urls::parse_path(path); !parsed)
            return core::KirvoError::config(fmt::format("{}: {}", path_error, parsed.error().message()));
    }
    std::string uri;
    uri.reserve(path.size() + query.size());
    uri += path;
    uri += query;
    if (!router::is_plain_origin_form(uri)) {
        if (auto parsed = boost::urls::parse_origin_form(uri); !parsed)
            return core::KirvoError::config(fmt::format("{}: {}", uri_error, parsed.error().message()));
    }
    return uri;
}

}  // namespace

router::RetryFlags effective_retry_flags(const std::vector<std::string>& tokens) {
    router::RetryFlags flags = router::proxy_next_upstream_flags(tokens);
    if (flags.contains("off")) flags.clear();
    return flags;
}

const router::RetryFlags& retry_flags_of(const std::vector<std::string>& tokens,
                                         std::optional<router::RetryFlags>& own) {
    static const router::RetryFlags default_flags = effective_retry_flags({});
    if (tokens.empty()) return default_flags;
    return own.emplace(effective_retry_flags(tokens));
}

bool is_idempotent_method(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool may_send_twice(const router::RetryFlags& flags, std::string_view method) noexcept {
    return is_idempotent_method(method) || flags.contains("non_idempotent");
}

std::uint32_t proxy_tries(const router::RetryFlags& flags, std::optional<std::uint32_t> configured,
                          std::string_view method, bool upgrade, std::size_t candidates) noexcept {
    if (upgrade) return 1;
    if (!may_send_twice(flags, method)) return 1;
    if (configured && *configured != 0) return *configured;
    return static_cast<std::uint32_t>(std::min<std::size_t>(candidates, std::numeric_limits<std::uint32_t>::max()));
}

bool retry_on_status(const router::RetryFlags& flags, std::uint16_t status) {
    switch (status) {
    case 403:
    case 404:
    case 500:
    case 502:
    case 503:
    case 504:
        return flags.contains(fmt::format("http_{}", status));
    default:
        return false;
    }
}

bool retry_on_error(const router::RetryFlags& flags, const core::KirvoError& error) {
    return flags.contains(core::icontains(error.display(), "timeout") ? "timeout" : "error");
}

std::optional<std::chrono::steady_clock::time_point> retry_deadline(std::optional<std::uint64_t> secs,
                                                                    std::chrono::steady_clock::time_point now) {
    using Clock = std::chrono::steady_clock;
    if (!secs) return std::nullopt;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (room < 0 || *secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + std::chrono::seconds(static_cast<std::int64_t>(*secs));
}

bool tunnels_upgrade(config::WebsocketMode mode, std::string_view upgrade) noexcept {
    if (mode == config::WebsocketMode::Off) return false;
    bool any = false;
    for (;;) {
        const std::size_t comma = upgrade.find(',');
        const std::string_view token = core::trim_ascii(upgrade.substr(0, comma));
        const std::string_view name = token.substr(0, token.find('/'));
        if (!name.empty()) {
            any = true;
            if (core::iequals(name, "h2c")) return false;
            if (mode == config::WebsocketMode::Auto && !core::iequals(name, "websocket")) return false;
        }
        if (comma == std::string_view::npos) break;
        upgrade.remove_prefix(comma + 1);
    }
    return any;
}

core::HttpVersion upstream_version(config::ProxyHttpVersion configured, bool upgrade) noexcept {
    return upgrade ? core::HttpVersion::Http11 : router::backend_http_version(configured);
}

bool request_has_body(const core::HeaderMap& headers) noexcept {
    if (const std::optional<std::uint64_t> n = declared_body_length(headers); n && *n > 0) return true;
    return headers.contains("transfer-encoding");
}

BodyPlan proxy_body_plan(const BodyPlanInputs& in) noexcept {
    if (!in.has_body) return BodyPlan{BodyMode::None, in.tries};
    const bool needs_whole = in.expect_continue || in.chunked_with_limit;
    if (!in.request_buffering) {
        if (needs_whole) return BodyPlan{BodyMode::Buffer, in.tries};
        return BodyPlan{BodyMode::Stream, 1};
    }
    // A body of unknown length (chunked, or HTTP/2 and 3 without a length) is read in full and
    // goes out with its length: many backends cannot read a chunked request body.
    const bool small = in.content_length && *in.content_length <= in.buffer_size;
    if (!needs_whole && !in.in_file_only && small && in.tries < 2) return BodyPlan{BodyMode::Stream, in.tries};
    return BodyPlan{BodyMode::Buffer, in.tries};
}

core::Result<std::optional<std::string>> strip_request_uri(const router::Route& route, std::string_view uri,
                                                           std::string_view normalised_path) {
    if (!route.strip_prefix || !strips_by_kind(route.matcher.match_kind)) return std::optional<std::string>{};
    const UriParts parts = uri_parts(uri);
    std::string respelled;
    const std::string_view source = prefix_source(parts.path, route.matcher.path, normalised_path, respelled);
    std::string path = rooted(strip_path_prefix(source, route.matcher.path));
    if (path == parts.path) return std::optional<std::string>{};
    auto built = assemble(path, parts.query, "invalid stripped path", "invalid stripped request uri");
    if (!built.ok()) return std::move(built).error();
    return std::optional<std::string>{std::move(built).value()};
}

core::Result<std::string> proxy_target_uri(const router::Route& route, std::string_view uri,
                                           std::string_view backend_url, std::string_view normalised_path) {
    const std::optional<std::string_view> backend_path = router::split_backend_url(backend_url).second;
    const router::MatchKind kind = route.matcher.match_kind;
    const UriParts parts = uri_parts(uri);
    std::string respelled;
    const std::string_view source =
        strips_by_kind(kind) ? prefix_source(parts.path, route.matcher.path, normalised_path, respelled) : parts.path;
    if (backend_path) {
        std::string path;
        if (strips_by_kind(kind)) {
            // The backend path takes the place of the location prefix: what follows the prefix
            // comes after it, and a trailing "/" of either stays ("/lp/" under "/lp/" with the
            // backend path "/longpoll/" asks for "/longpoll/").
            const std::string_view prefix = route.matcher.path;
            const std::string_view rest =
                prefix.size() > 1 && source.starts_with(prefix) ? source.substr(prefix.size()) : parts.path;
            path = join_uri_paths(*backend_path, rest);
            if ((rest.empty() ? *backend_path : rest).ends_with('/') && !path.ends_with('/')) path += '/';
        } else {
            path = std::string(*backend_path);
        }
        return assemble(path, parts.query, "invalid rewritten path", "invalid rewritten request uri");
    }
    const bool regex = route.matcher.is_regex();
    const bool rewrite = route.strip_prefix
                             ? !regex
                             : route.matcher.is_prefix() &&
                                   (route.proxy_pass_trailing_slash || backend_url.ends_with('/'));
    if (rewrite) {
        std::string path = rooted(strip_path_prefix(source, route.matcher.path));
        if (path != parts.path)
            return assemble(path, parts.query, "invalid stripped path", "invalid stripped request uri");
    }
    return std::string(uri);
}

}  // namespace kirvo::pipeline
