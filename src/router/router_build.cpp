// Builds the routing table: exclusive ports of catch-all sites, the sites themselves, the host
// tables and the listener protocol table.

#include <algorithm>

#include <fmt/format.h>

#include "core/listen_addr.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "router/build.hpp"

namespace kirvo::router {

namespace {


// One listen entry of one site, reduced to its port. `site` points at the name inside the caller's
// configs, so a record must not outlive them.
struct PortRecord {
    const std::string* site;
    bool catch_all;
    std::uint16_t port;
};

// A server named "_" answers every host on its ports, so no other site may share them.
core::Status check_catch_all_ports(const std::vector<config::SiteConfig>& sites) {
    std::vector<PortRecord> records;
    for (const auto& cfg : sites) {
        bool catch_all = false;
        for (const auto& entry : cfg.server_name) catch_all = catch_all || core::trim_unicode(entry) == "_";
        // A site without listen entries is checked on the same defaults that build_site gives it.
        const auto listens = cfg.listen.empty() ? default_listens(cfg) : cfg.listen;
        for (const auto& l : listens) {
            auto port = core::parse_listen_port(l.address);
            if (!port)
                return core::KirvoError::config(fmt::format("invalid listen address {} for site {}", l.address, cfg.name));
            records.push_back({&cfg.name, catch_all, *port});
        }
    }
    for (const auto& a : records) {
        if (!a.catch_all) continue;
        for (const auto& b : records) {
            // Only ports count, so different addresses with the same port still clash. Sites are
            // told apart by name: a site may repeat its own port, while two differently named
            // catch-all sites on one port are refused.
            if (*a.site != *b.site && a.port == b.port)
                return core::KirvoError::config(
                    fmt::format("server_name '_' on site {} requires exclusive port {}, but site {} also listens on it",
                                *a.site, a.port, *b.site));
        }
    }
    return {};
}

// Merges one entry into the record for its address and TLS flag. Flags are only switched on, so
// sites sharing a listener get the union of their protocols.
void add_listener_protocols(const config::ListenConfig& l, ListenerTable& table) {
    ListenerProtocols& p = table[ListenerKey{core::normalize_listen_addr(l.address), l.ssl}];
    bool h1 = false, h2 = false, h3 = false;
    if (l.protocols.empty()) h1 = true;
    for (const auto& raw : l.protocols) {
        const std::string name = core::to_ascii_lower(raw);
        if (name == "h2" || name == "http2") h2 = true;
        else if (name == "h3" || name == "http3") h3 = h3 || l.ssl;  // HTTP/3 needs TLS
        else h1 = true;
    }
    // HTTP/1 comes along with the newer versions: a list of just `h2` sets http1 and http2.
    p.http1 = p.http1 || h1 || h2 || h3;
    p.http2 = p.http2 || h2;
    p.http3 = p.http3 || h3;
}

}  // namespace

// Port conflicts are checked before any site is built, and the first error ends the build. The
// exact host table, catch_all_sites and default_site hold positions in `sites`, so that vector
// must keep its order once they are filled.
core::Result<Router> build_router(const std::vector<config::SiteConfig>& configs, const UpstreamBlocks& upstreams,
                                  std::string_view ip_lists_dir) {
    KIRVO_TRY_VOID(check_catch_all_ports(configs));

    auto sites = std::make_shared<std::vector<Site>>();
    sites->reserve(configs.size());
    std::optional<std::size_t> default_site;
    for (const auto& cfg : configs) {
        KIRVO_TRY(Site site, build_site(cfg, upstreams, ip_lists_dir));
        if (site.default_site) {
            // Read before the push below, size() is the position this site is about to take.
            if (!default_site) default_site = sites->size();
            else
                logging::warn(logging::kTargetRouter, "multiple default_site entries found; using first as default",
                              {{"site", site.name}});
        }
        logging::debug(logging::kTargetRouter, "site loaded",
                       {{"site", site.name}, {"https_redirect", site.https_redirect}, {"routes", site.routes.size()}});
        sites->push_back(std::move(site));
    }

    auto exact = std::make_shared<ExactHostTable>();
    auto wildcards = std::make_shared<std::vector<WildcardHost>>();
    auto selection = std::make_shared<SelectionIndex>();
    for (std::size_t i = 0; i < sites->size(); ++i) {
        const Site& site = (*sites)[i];
        for (const auto& name : site.server_name) {
            // Sites sharing an exact name all stay listed in config order: sites 0 and 2 naming
            // one host give {0, 2}.
            if (is_wildcard_server_name(name)) wildcards->push_back(WildcardHost{name, i});
            else (*exact)[name].push_back(i);
        }
        // build_server_names drops "_", so the loop above records nothing for such a site.
        if (site.catch_all) selection->catch_all_sites.push_back(i);
    }
    // `pos` counts within `wildcards`, not `sites`; the entry found there leads on to the site.
    for (std::size_t pos = 0; pos < wildcards->size(); ++pos) {
        const std::string& pattern = (*wildcards)[pos].pattern;
        if (pattern == "*") {
            selection->wildcard_any.push_back(pos);
            continue;
        }
        // The index key is what follows the wildcard prefix: `**.example.com` drops 3 characters
        // and `*.example.com` drops 2, both leaving `example.com`; other forms drop 1. Empty names
        // were removed earlier, so substr stays in range.
        const std::size_t skip = pattern.rfind("**.", 0) == 0 ? 3 : pattern.rfind("*.", 0) == 0 ? 2 : 1;
        selection->wildcard_by_base.add(pattern.substr(skip), pos);
    }

    auto listeners = std::make_shared<ListenerTable>();
    for (const Site& site : *sites)
        for (const auto& l : site.listen) add_listener_protocols(l, *listeners);

    Router router;
    router.sites = std::move(sites);
    router.exact_hosts = std::move(exact);
    router.wildcard_hosts = std::move(wildcards);
    router.listener_protocols = std::move(listeners);
    router.default_site = default_site;
    router.selection = std::move(selection);
    return router;
}

core::Result<Router> Router::from_site_configs(const std::vector<config::SiteConfig>& sites,
                                               const std::map<std::string, config::UpstreamConfig>& upstreams) {
    return build_router(sites, upstreams, core::IP_LISTS_DIR);
}

}  // namespace kirvo::router
