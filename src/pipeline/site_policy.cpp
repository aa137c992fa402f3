/*
 * Applies a site's rules to a request before later stages see it, and builds the answer when a
 * rule refuses. The helpers work from their arguments alone, while run_site_policy calls them in a
 * fixed order over one RequestContext. The first step that refuses returns its answer, so the
 * steps after it do not run. What outlasts the stage is left in the context: the time-outs, the
 * armed shedding guard and the request body wrapped by the upload guard.
 */
#include "pipeline/site_policy.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <array>

#include "core/cidr.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "logging/site_log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/body_guards.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/stages.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view bytes) {
    Digest d{};
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes at the end. For "a:b" that is a buffer of 5.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    // The returned length leaves the NUL out, so this cuts it off: 5 becomes 4 for "a:b". With the
    // NUL kept, the digest taken in basic_auth_passes would match no client's token.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// An answer with an empty body and one header, finished with the common headers only.
core::Response bare_answer(const RequestContext& ctx, std::uint16_t status, std::string_view header,
                           const std::optional<std::string>& value) {
    core::Response r;
    r.status = status;
    // A value that could not be built leaves the header out, and the answer still goes with its
    // status.
    if (value) r.headers.set(header, *value);
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    return r;
}

}  // namespace

TimeoutPolicy timeout_policy(const router::Site& site) noexcept {
    if (!site.timeouts) return {};
    return TimeoutPolicy{site.timeouts->keepalive_timeout, site.timeouts->client_body_timeout};
}

bool access_allows(const router::AccessRules& rules, const std::optional<std::string>& client) {
    std::optional<core::IpAddr> addr;
    if (client && !client->empty()) addr = core::IpAddr::parse(*client);
    // A request without a readable address is held by no network: only the words decide.
    if (!addr) return !rules.deny_all && rules.allow.empty() && !rules.allow_all;
    // Deny networks come before everything else, so an address listed in both deny and allow is
    // refused, even under allow_all.
    for (const core::IpNetwork& n : rules.deny)
        if (n.contains(*addr)) return false;
    if (rules.allow_all) return true;
    for (const core::IpNetwork& n : rules.allow)
        if (n.contains(*addr)) return true;
    // Reached by an address that no listed network holds. With only deny entries it is let in; one
    // allow entry or deny_all is enough to refuse it.
    return !rules.deny_all && rules.allow.empty();
}

bool basic_auth_passes(const config::BasicAuthConfig& auth, const core::HeaderMap& headers) {
    constexpr std::string_view SCHEME = "Basic ";
    const std::optional<std::string_view> value = headers.get_text("authorization");
    if (!value || !value->starts_with(SCHEME)) return false;
    // The token is hashed as it was sent and never decoded, so another spelling of the same
    // credentials, such as one without padding, does not match. Hashing also gives both sides the
    // same 32 bytes, which CRYPTO_memcmp needs because it takes a single length for the two
    // buffers.
    const Digest presented = sha256(value->substr(SCHEME.size()));
    std::string credentials = auth.username;
    credentials += ':';
    credentials += auth.password;
    const Digest expected = sha256(base64(credentials));
    return ::CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> basic_auth_challenge(const config::BasicAuthConfig& auth, std::string_view site_name) {
    std::string value = fmt::format("Basic realm=\"{}\"", auth.realm ? std::string_view(*auth.realm) : site_name);
    if (!core::is_valid_built_header_value(value)) return std::nullopt;
    return value;
}

std::optional<std::string> https_redirect_location(std::string_view host, std::string_view request_uri) {
    std::string value = "https://";
    value += host;
    value += request_uri;
    if (!core::is_valid_built_header_value(value)) return std::nullopt;
    return value;
}

std::uint16_t shedding_status(std::uint16_t configured) noexcept {
    // Both ends of the range are accepted: 100 and 999 stay as configured, while 0 or 1000 becomes
    // 503.
    return configured >= 100 && configured <= 999 ? configured : 503;
}

std::string_view match_kind_name(config::MatchKind kind) noexcept {
    switch (kind) {
        case config::MatchKind::Prefix: return "Prefix";
        case config::MatchKind::PrefixStrict: return "PrefixStrict";
        case config::MatchKind::Exact: return "Exact";
        case config::MatchKind::Regex: return "Regex";
        case config::MatchKind::RegexInsensitive: return "RegexInsensitive";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a case.
    return "Prefix";
}

// The order of the steps decides which refusal a client sees. The context must have a site, since
// the pointer from ctx.site() is dereferenced unchecked.
StageResult run_site_policy(RequestContext& ctx) {
    // A request that matched no location has its site's policy too, without a location.
    const router::Site& site = *ctx.site();
    // Stays null for a request without a location, so each step below that reads the route tests
    // it first.
    const router::Route* route = ctx.facts.match ? ctx.facts.match->route.get() : nullptr;
    const RequestFacts& f = ctx.facts;

    ctx.timeouts = timeout_policy(site);
    if (logging::enabled(logging::Level::Trace, "kirvo"))
        logging::trace("kirvo", "site timeout policy applied",
                       {{"site", site.name},
                        {"keepalive_secs", ctx.timeouts.keepalive_secs},
                        {"body_timeout_secs", ctx.timeouts.body_timeout_secs}});

    if (site.trace_requests && route)
        router::log_site_trace(site.name, fmt::format("trace request host={} path={} match_kind={} route_path={} mode={}",
                                                      f.host, f.routing_path, match_kind_name(route->matcher.match_kind),
                                                      route->matcher.path, route->backend.mode()));

    if (site.graceful_degradation) {
        // Load shedding comes before the access rules and the credentials, so an overloaded site
        // answers without checking either.
        if (!ctx.state.load_shedder.enter(site.name, site.graceful_degradation->max)) {
            logging::log_alert(fmt::format("graceful shedding active for site {}", site.name));
            return answer(
                ctx.site_error_page(shedding_status(site.graceful_degradation->status), "server too busy"));
        }
        // Armed only after enter has let the request in; a refused one has returned above with the
        // guard untouched. The guard belongs to the context, not to this function, so it stays
        // armed when the stage returns.
        ctx.shed_guard.arm(ctx.state.load_shedder, site.name);
    }

    // Installed now, read later: buffering and forwarding read the body through the guard.
    if (site.slow_clients && ctx.req.body)
        ctx.req.body = wrap_body_with_upload_guard(std::move(ctx.req.body), site.slow_clients->min_rate,
                                                   site.slow_clients->stall_secs);

    // A client the rules refuse gets 403 even on a plain connection: it is neither redirected nor
    // asked for credentials.
    if (site.access && !access_allows(*site.access, f.client_ip))
        return answer(ctx.site_error_page(403, "access denied"));

    // A plain request goes to HTTPS before it is asked for credentials, which it would
    // otherwise send in the clear.
    if (site.https_redirect && !ctx.conn.tls)
        return answer(bare_answer(ctx, 308, "location", https_redirect_location(f.host, f.request_uri)));

    // Reached over TLS, or over a plain connection when the site does not redirect to HTTPS.
    // Missing and wrong credentials get the same 401.
    if (site.basic_auth && !basic_auth_passes(*site.basic_auth, ctx.req.headers))
        return answer(bare_answer(ctx, 401, "www-authenticate", basic_auth_challenge(*site.basic_auth, site.name)));

    if (route && route->health_check && logging::enabled(logging::Level::Trace, "kirvo"))
        logging::trace("kirvo", "health check policy attached",
                       {{"site", site.name},
                        {"interval", route->health_check->interval},
                        {"timeout", route->health_check->timeout},
                        {"probe", route->health_check->path}});
    return go_on();
}

}  // namespace kirvo::pipeline
