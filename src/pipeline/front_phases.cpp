#include "pipeline/front_phases.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "logging/log.hpp"
#include "pipeline/acme.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/forwarding.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/request_host.hpp"
#include "pipeline/request_id.hpp"
#include "pipeline/response_headers.hpp"
#include "pipeline/routing.hpp"
#include "router/log_lines.hpp"

namespace kirvo::pipeline {

namespace {

// Steps 1 to 5: trusted peer, header validation, forwarding headers, client address.
std::optional<core::Response> settle_client(RequestContext& ctx) {
    RequestFacts& f = ctx.facts;
    const config::MainConfig& main = *ctx.state.main_config;
    f.debug_requests = main.debug_requests;
    f.version = ctx.req.version;
    f.peer_ip = ctx.conn.peer_ip();
    f.trusted_peer = is_trusted_peer(f.peer_ip, main.trusted_proxies);

    if (header_values_have_line_breaks(ctx.req.headers)) {
        // Before the request id exists: the page and the header carry "-".
        core::Response r = pages::build_error_response(*ctx.state.pages, nullptr, 400, "malformed request header",
                                                       std::nullopt);
        apply_response_headers(r, "-", f.version);
        return r;
    }

    if (f.trusted_peer)
        sanitize_trusted_forwarding_headers(ctx.req.headers, main.trusted_proxies);
    else
        strip_untrusted_forwarding_headers(ctx.req.headers);
    f.client_ip = resolve_client_ip(ctx.req.headers, f.peer_ip, ctx.conn.peer_ip_text(), main);
    return std::nullopt;
}

// The port of an endpoint's address text, remembered for the endpoint asked for last: parsing
// it validates the address, which every request would otherwise repeat.
std::optional<std::uint16_t> listener_port(const std::string& listener) {
    struct Last {
        std::string listener;
        std::optional<std::uint16_t> port;
        bool known = false;
    };
    thread_local Last last;
    if (!last.known || last.listener != listener) {
        last.listener = listener;
        last.port = socket_addr_port(listener);
        last.known = true;
    }
    return last.port;
}

// Steps 7 and 8: request host and path, then the per-request values. The message of a 400
// answer when the request names no single valid host.
std::string_view settle_request_facts(RequestContext& ctx, const TargetParts& target) {
    RequestFacts& f = ctx.facts;
    const core::HeaderMap& h = ctx.req.headers;

    if (auto host = h.get_text("host")) f.host_header = std::string(core::trim_ascii(*host));
    HostInputs in;
    in.version = ctx.req.version;
    in.headers = &h;
    if (ctx.req.authority) in.authority = *ctx.req.authority;
    if (ctx.conn.tls_info && ctx.conn.tls_info->sni) in.sni = *ctx.conn.tls_info->sni;
    in.tls = ctx.conn.tls;
    const HostDecision host = settle_request_host(in);
    if (host.host) {
        f.host_source = std::string(host.host->source);
        // Whatever reads the Host field later (variables, FastCGI, the backend) reads this host.
        if (host.host->replace_host_field) ctx.req.headers.set("host", f.host_source);
    }
    f.host = std::string(router::normalize_host(f.host_source));
    f.request_path = std::string(target.path);

    f.pages = ctx.state.pages;
    f.request_id = next_request_id();
    f.start = std::chrono::steady_clock::now();
    f.server_port = listener_port(ctx.conn.listener);
    if (f.peer_ip) f.remote_port = ctx.conn.peer_port;
    if (f.trusted_peer) f.trusted_proxy_addr = ctx.conn.peer_ip_text();
    f.headers.track(ctx.req.headers);
    if (auto ae = ctx.req.headers.get_text("accept-encoding")) f.accept_encoding = std::string(*ae);
    f.server_addr = ctx.conn.local_ip();
    return host.refusal;
}

// Step 9: the challenge file, or 404 "acme token not found".
core::Result<core::Response> answer_acme(RequestContext& ctx) {
    RequestFacts& f = ctx.facts;
    const std::string_view token = acme_token(f.request_path);
    std::optional<std::string> bytes;
    if (is_valid_acme_token(token) && is_valid_acme_host(f.host, ctx.state.acme_reserved_hosts)) {
        KIRVO_TRY(bytes, read_acme_challenge(ctx.state.acme_challenge_root, f.host, token));
    }
    if (!bytes) return ctx.error_page(404, "acme token not found", nullptr);
    core::Response r;
    r.status = 200;
    r.body = core::Body(std::move(*bytes));
    apply_response_headers(r, f.request_id, f.version);
    return r;
}

// A target with no path to serve: 400 with the error page (of the host's site, when it has
// one) and, for a known site, an access line.
core::Response refuse_target(RequestContext& ctx, const char* fault) {
    RequestFacts& f = ctx.facts;
    f.pre_site = pre_routing_site(*ctx.state.router, f.host, ctx.conn.tls, ctx.conn.listener);
    core::Response r = ctx.site_error_page(400, fault);
    if (f.pre_site) {
        // The path as the client spelled it, every byte a log line could misread escaped.
        std::string shown;
        for (const char ch : f.request_path) {
            const auto c = static_cast<unsigned char>(ch);
            if (c > 0x20 && c < 0x7f) shown.push_back(ch);
            else shown += fmt::format("%{:02X}", c);
        }
        router::log_site_access(f.pre_site->name, ctx.conn.tls ? "https" : "http", shown, 400, f.client_ip,
                                f.request_id);
    }
    return r;
}

// The request's one path, settled before anything looks at it: the form that chooses the
// location is the form that finds the file, so a spelling never reaches a file past the rules
// of the location its plain form selects. A target without such a path is refused.
std::optional<core::Response> settle_request_path(RequestContext& ctx, const TargetParts& target) {
    RequestFacts& f = ctx.facts;
    if (const char* fault = target_form_fault(f.received_target)) return refuse_target(ctx, fault);
    RequestPath settled = normalize_request_path(target.path);
    if (settled.fault != nullptr) return refuse_target(ctx, settled.fault);
    f.working_path = std::move(settled.path);
    f.routing_path = f.working_path;
    return std::nullopt;
}

// Step 10, items 4 to 6: the target forwarded to back ends, in the client's own spelling
// cleaned by the site's mode, and the request URI text it gives.
void rebuild_forwarded_target(RequestContext& ctx, const TargetParts& target) {
    RequestFacts& f = ctx.facts;
    const config::PathNormalization mode =
        f.pre_site ? f.pre_site->path_normalization : config::PathNormalization::Default;
    std::string normalized = normalize_path(f.request_path, mode);
    if (normalized != f.request_path) {
        std::string path_and_query = normalized;
        if (target.query && !target.query->empty()) {
            path_and_query += '?';
            path_and_query += *target.query;
        }
        // The target passed its checks, so the cleaned one passes too; kept as sent otherwise.
        if (rebuilt_target_fault(path_and_query) == nullptr)
            ctx.req.target = std::string(target.prefix) + path_and_query;
    }
    // Path and query as the (possibly rebuilt) URI gives them.
    f.request_uri = path_and_query(split_target(ctx.req.target));
}

// Steps 10 to 13: routing, index re-routing, the routing event and the listener check.
core::Result<std::optional<core::Response>> route_request(RequestContext& ctx, const TargetParts& target) {
    RequestFacts& f = ctx.facts;
    const router::Router& router = *ctx.state.router;
    const bool tls = ctx.conn.tls;
    f.scheme = tls ? "https" : "http";
    f.pre_site = pre_routing_site(router, f.host, tls, ctx.conn.listener);

    rebuild_forwarded_target(ctx, target);
    if (has_override_file_segment(f.routing_path))
        return std::optional<core::Response>{ctx.error_page(403, "access denied", nullptr)};
    f.match = router.find_route(f.host, f.routing_path, tls, ctx.conn.listener);

    if (f.pre_site && f.match && !f.routing_path.empty() && f.routing_path.back() == '/') {
        if (auto index = find_index_file(f.routing_path, *f.match->route)) {
            // Only the routing path names the index: `$request_uri` stays the address the
            // client sent, so a cache keyed by it never answers /index.php with the entry of /.
            f.routing_path = index_routing_path(f.routing_path, *index);
            f.match = router.find_route(f.host, f.routing_path, tls, ctx.conn.listener);
        }
    }

    f.host_known = f.pre_site != nullptr;
    if (f.debug_requests) {
        const std::string sni = ctx.conn.tls_info && ctx.conn.tls_info->sni ? *ctx.conn.tls_info->sni : "";
        logging::info("kirvo", "request routing",
                      {{"host_header", f.host_header},
                       {"host", f.host},
                       {"host_source", f.host_source},
                       {"host_sni", sni},
                       {"path", f.routing_path},
                       {"tls", tls},
                       {"host_known", f.host_known},
                       {"matched", f.match.has_value()}});
    }

    if ((f.pre_site || f.match) && !listener_enables(router, ctx.conn.listener, tls, f.version))
        return std::optional<core::Response>{ctx.site_error_page(426, "protocol not enabled for listener")};
    return std::optional<core::Response>{};
}

}  // namespace

bool header_values_have_line_breaks(const core::HeaderMap& headers) noexcept {
    for (const auto& [name, value] : headers)
        if (std::memchr(value.data(), '\n', value.size()) != nullptr ||
            std::memchr(value.data(), '\r', value.size()) != nullptr)
            return true;
    return false;
}

namespace {

// Everything after the client is known: host, facts, ACME answers, routing.
StageResult settle_and_route(RequestContext& ctx) {
    // Kept as received: the path normalisation may rebuild the target.
    ctx.facts.received_target = ctx.req.target;
    const TargetParts target = split_target(ctx.req.target);
    const std::string_view refusal = settle_request_facts(ctx, target);
    if (!refusal.empty()) return answer(ctx.error_page(400, refusal, nullptr));
    // No DNS name is longer; refusing longer ones before any lookup bounds the routing work a
    // single request can ask for.
    if (ctx.facts.host.size() > MAX_HOST_LENGTH) return answer(ctx.error_page(400, "invalid host", nullptr));

    // Challenge tokens are matched byte for byte as the client sent them, before any site (or
    // path normalisation) is looked at.
    if (is_acme_path(ctx.facts.request_path)) {
        core::Result<core::Response> acme = answer_acme(ctx);
        if (!acme.ok()) return std::move(acme).error();
        return answer(std::move(acme).value());
    }

    if (auto refused = settle_request_path(ctx, target)) return answer(std::move(*refused));
    // `target` views the original target text, which routing may replace: split it again.
    return route_request(ctx, split_target(ctx.req.target));
}

}  // namespace

StageResult run_front_phases(RequestContext& ctx) {
    if (auto refused = settle_client(ctx)) return answer(std::move(*refused));
    return settle_and_route(ctx);
}

}  // namespace kirvo::pipeline
