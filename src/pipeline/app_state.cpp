/*
 * Gathers what a worker prepared at start-up into one shared AppState, and works out which names
 * directly under the ACME challenge root belong to the server's own directories. Zone tables and
 * TLS configurations that were not supplied become empty tables, and missing dispatchers become
 * the `unavailable` set, so readers find a pointer there in either case. The cache, proxy clients
 * and health-check targets are handed on as given, null included.
 */
#include "pipeline/app_state.hpp"

#include <filesystem>

#include <algorithm>
#include "core/text.hpp"
#include "pipeline/dispatch.hpp"

namespace kirvo::pipeline {

namespace {

// The last component of `dir` when its parent is `root` (both compared lexically).
std::optional<std::string> child_of(const std::string& root, const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path d = fs::path(dir).lexically_normal();
    // "/var/lib/kirvo/cache/" has an empty file name; its parent path drops the slash, so under
    // the root "/var/lib/kirvo" the result is "cache".
    if (!d.has_filename() && d.has_parent_path()) d = d.parent_path();  // a trailing "/"
    fs::path r = fs::path(root).lexically_normal();
    if (!r.has_filename() && r.has_parent_path()) r = r.parent_path();
    // A deeper directory such as {root}/a/b has the parent {root}/a and gives nothing.
    if (d.parent_path() != r || !d.has_filename()) return std::nullopt;
    return d.filename().string();
}

}  // namespace

std::vector<std::string> reserved_acme_hosts(const std::string& acme_root, const config::MainConfig& main_config,
                                             const router::Router& router) {
    std::vector<std::string> out{"cache", "client-body"};
    auto add = [&](const std::string& dir) {
        // Routes may share one body directory, so a name already listed is not added again.
        if (auto name = child_of(acme_root, dir); name && std::find(out.begin(), out.end(), *name) == out.end())
            out.push_back(std::move(*name));
    };
    // The fixed names count wherever the challenge root is; configured directories only when
    // they sit directly under it.
    if (main_config.fastcgi_cache_path) add(*main_config.fastcgi_cache_path);
    for (const router::Site& site : *router.sites)
        for (const router::Route& route : site.routes) add(route.client_body_temp_path);
    return out;
}

std::shared_ptr<AppState> make_app_state(AppStateParts parts) {
    auto state = std::make_shared<AppState>();
    // Must come before the moves below: it reads the challenge root, the main configuration and
    // the router, which are moved from afterwards.
    state->acme_reserved_hosts = reserved_acme_hosts(parts.acme_challenge_root, parts.main_config, parts.router);
    state->router = std::make_shared<const router::Router>(std::move(parts.router));
    state->pages = std::make_shared<const config::Pages>(std::move(parts.pages));
    state->acme_challenge_root = std::move(parts.acme_challenge_root);
    state->cache = std::move(parts.cache);
    state->rate_limiter = std::move(parts.rate_limiter);
    state->limit_req_zones = std::make_shared<const LimitReqZones>(
        parts.limit_req_zones ? std::move(*parts.limit_req_zones) : LimitReqZones{});
    state->limit_conn_zones = std::make_shared<const LimitConnZones>(
        parts.limit_conn_zones ? std::move(*parts.limit_conn_zones) : LimitConnZones{});
    state->main_config = std::make_shared<const config::MainConfig>(std::move(parts.main_config));
    state->tls_configs = parts.tls_configs ? std::move(parts.tls_configs) : std::make_shared<const TlsConfigTable>();
    state->proxy_clients = std::move(parts.proxy_clients);
    state->health_check_targets = std::move(parts.health_check_targets);
    state->dispatchers = parts.dispatchers ? std::move(parts.dispatchers)
                                           : std::make_shared<const Dispatchers>(Dispatchers::unavailable());
    return state;
}

}  // namespace kirvo::pipeline
