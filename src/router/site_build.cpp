// Turns one server block into a site: names, routes, maps, access rules, TLS material, error
// pages and listen entries.

#include <fmt/format.h>

#include "core/listen_addr.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "router/build.hpp"
#include "router/header_policy.hpp"
#include "router/text_file.hpp"

namespace kirvo::router {

namespace {



// Trims like check_catch_all_ports does, so both agree on which sites are catch-all; if they
// differed, a catch-all site could escape the port check.
bool has_catch_all_entry(const config::SiteConfig& cfg) {
    for (const auto& entry : cfg.server_name)
        if (core::trim_unicode(entry) == "_") return true;
    return false;
}

// Fills server_name and the catch_all flag. One entry may hold several names separated by
// whitespace, and each becomes its own lower-cased element, in config order.
core::Status build_server_names(const config::SiteConfig& cfg, Site& site) {
    site.catch_all = has_catch_all_entry(cfg);
    // Entries are counted, not distinct names, so even "_" listed twice is refused.
    if (site.catch_all && cfg.server_name.size() > 1)
        return config_error("server_name '_' cannot be combined with other names");
    for (const auto& entry : cfg.server_name) {
        for (std::string_view token : core::split_unicode_ws(entry)) {
            std::string name = core::to_ascii_lower(normalize_host(token));
            // "_" lives on only as the catch_all flag; as a name it would end up in the exact host
            // table.
            if (name.empty() || name == "_") continue;
            site.server_name.push_back(std::move(name));
        }
    }
    return {};
}

std::string count_mismatch(std::size_t certs, std::size_t keys, std::string_view site) {
    return fmt::format("ssl_certificate count ({}) does not match ssl_certificate_key count ({}) for site {}", certs,
                       keys, site);
}

// Accepts certificates either from an `ssl` block or from the site's own two lists. When the block
// is present the lists are not read at all. With neither, site.ssl stays unset and the site still
// builds.
core::Status build_tls(const config::SiteConfig& cfg, Site& site) {
    bool block_has_security = false;
    if (cfg.ssl) {
        const auto& block = *cfg.ssl;
        // Sizes are compared before emptiness, so one empty list is reported as a mismatch and the
        // next check only meets the case where both are empty.
        if (block.ssl_certificate.size() != block.ssl_certificate_key.size())
            return config_error(count_mismatch(block.ssl_certificate.size(), block.ssl_certificate_key.size(), cfg.name));
        if (block.ssl_certificate.empty())
            return config_error(fmt::format("ssl block requires ssl_certificate and ssl_certificate_key for site {}", cfg.name));
        site.ssl = block;
        block_has_security = block.security.has_value();
    } else {
        const auto& certs = cfg.ssl_certificate;
        const auto& keys = cfg.ssl_certificate_key;
        // Catches one list being given without the other. Two empty lists pass both checks and
        // leave site.ssl unset; two certificates with one key fail the count check that follows.
        if (certs.empty() != keys.empty()) return config_error("ssl_certificate requires ssl_certificate_key to be set");
        if (certs.size() != keys.size()) return config_error(count_mismatch(certs.size(), keys.size(), cfg.name));
        if (!certs.empty()) site.ssl = config::SslConfig{certs, keys, std::nullopt};
    }
    // Must come after site.ssl is settled. The separate security settings apply only when
    // certificates exist and the block brought no security of its own; otherwise they are dropped
    // with a warning, not an error.
    if (cfg.ssl_security) {
        if (!site.ssl) {
            logging::warn(logging::kTargetRouter, "ssl_security set without ssl_certificate/ssl_certificate_key", {{"site", cfg.name}});
        } else if (block_has_security) {
            logging::warn(logging::kTargetRouter, "ssl_security ignored because ssl block already defines security",
                          {{"site", cfg.name}});
        } else {
            site.ssl->security = cfg.ssl_security;
        }
    }
    return {};
}

// Replaces each configured path with the file's text, so a page that cannot be read fails the
// build here. The result is collected in a local and handed to the site only when all reads
// succeeded.
core::Status read_error_pages(const config::SiteErrorPages& paths, Site& site) {
    config::SiteErrorPages pages;
    for (const auto& [status, path] : paths.pages) {
        auto text = read_text_file(path);
        if (!text.ok()) return config_error(fmt::format("failed to read error_page {}: {}", path, text.error().text()));
        pages.pages.emplace(status, std::move(text).value());
    }
    if (paths.default_page) {
        auto text = read_text_file(*paths.default_page);
        if (!text.ok())
            return config_error(
                fmt::format("failed to read default error_page {}: {}", *paths.default_page, text.error().text()));
        pages.default_page = std::move(text).value();
    }
    site.error_page = std::move(pages);
    return {};
}

}  // namespace

// Steps that can fail return the first error, and the half-built site is discarded with it. Names
// come first, then routes, maps, access rules, TLS and error pages; listen entries and plain
// copies follow.
core::Result<Site> build_site(const config::SiteConfig& cfg, const UpstreamBlocks& upstreams,
                              std::string_view ip_lists_dir) {
    Site site;
    site.name = cfg.name;
    KIRVO_TRY_VOID(build_server_names(cfg, site));

    for (const auto& loc : cfg.location) {
        // Under per-directory override files only FastCGI locations are kept; the others are
        // not even looked at, so they cannot fail the build. None goes without a word: a
        // dropped location may have been meant as a guard.
        if (cfg.htkirvo && !loc.fastcgi_pass && !loc.php_fpm) {
            // Entries made from server-level rules are reported by site alone, the others with
            // their location path.
            if (loc.server_rules)
                logging::warn(logging::kTargetRouter, fmt::format("server-level return/rewrite rules of site {} are ignored: sites "
                                                      "with override files route only PHP locations",
                                                      cfg.name));
            else
                logging::warn(logging::kTargetRouter, fmt::format("location {} of site {} is ignored: sites with override files "
                                                      "route only PHP locations",
                                                      loc.path, cfg.name));
            continue;
        }
        KIRVO_TRY(auto route, build_route(loc, cfg, upstreams));
        site.routes.push_back(std::move(route));
    }

    site.maps.reserve(cfg.map.size());
    for (const auto& m : cfg.map) {
        MapDefinition def;
        def.target = m.variable;
        def.source = m.source;
        def.default_value = m.default_value;
        // Entries keep their config order, as key and value pairs.
        for (const auto& e : m.entries) def.entries.emplace_back(e.key, e.value);
        site.maps.push_back(std::move(def));
    }

    if (cfg.access) {
        KIRVO_TRY(site.access, build_access_rules(*cfg.access, cfg.name, ip_lists_dir));
    }
    KIRVO_TRY_VOID(build_tls(cfg, site));
    if (cfg.error_page) KIRVO_TRY_VOID(read_error_pages(*cfg.error_page, site));

    // The same fallback as in check_catch_all_ports, so the ports checked there are the ports the
    // site ends up with.
    site.listen = cfg.listen.empty() ? default_listens(cfg) : cfg.listen;
    for (auto& l : site.listen) {
        // Site-wide tuning only fills gaps: an entry with its own tuning keeps it. The loop edits
        // the site's copy, never the config.
        if (!l.quic_tuning) l.quic_tuning = cfg.quic_tuning;
        if (!l.http3_tuning) l.http3_tuning = cfg.http3_tuning;
        // Pushed in the same pass, so listen_keys[i] belongs to listen[i]. The key is formed
        // exactly as in add_listener_protocols, which lets the two be compared; changing one means
        // changing the other.
        site.listen_keys.push_back(ListenerKey{core::normalize_listen_addr(l.address), l.ssl});
    }
    // Computed after the loop so that it sees the entries with their tuning filled in.
    site.alt_svc = http3_alt_svc_value(site.listen);

    site.add_header = cfg.add_header;
    site.proxy_set_header = cfg.proxy_set_header;
    site.cors = cfg.cors;
    site.limit_req = cfg.limit_req;
    site.limit_conn = cfg.limit_conn;
    site.basic_auth = cfg.basic_auth;
    site.root = cfg.root;
    // The one setting among these copies with a fallback: an empty list is replaced by the default
    // index files.
    site.index = cfg.index.empty() ? config::default_index_files() : cfg.index;
    site.rate_limit = cfg.rate_limit;
    site.connection_limit = cfg.connection_limit;
    site.client_connection_limit = cfg.client_connection_limit;
    site.slow_clients = cfg.slow_clients;
    site.graceful_degradation = cfg.graceful_degradation;
    site.timeouts = cfg.timeouts;
    site.client_max_body_size = cfg.client_max_body_size;
    site.sendfile_max_chunk = cfg.sendfile_max_chunk;
    site.gzip = cfg.gzip;
    site.https_redirect = cfg.https_redirect;
    site.default_site = cfg.default_site;
    site.ssl_reject_handshake = cfg.ssl_reject_handshake;
    site.default_security_headers = cfg.default_security_headers;
    site.trace_requests = cfg.trace_requests;
    site.trace_fastcgi = cfg.trace_fastcgi;
    site.htkirvo = cfg.htkirvo;
    site.headers_mode = cfg.headers_mode;
    site.path_normalization = cfg.path_normalization;
    return site;
}

}  // namespace kirvo::router
