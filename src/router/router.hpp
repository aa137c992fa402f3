#pragma once
// The routing table of a worker: every site with its routes, the host lookup tables and the
// listener protocol table. Built once at start-up from the site configurations and never
// changed; copies share everything, so handing the table to a task costs a few reference
// counts. Selection (`find_route`) runs on every request and allocates nothing for the host
// lookup; the chosen site and route are handed out as shared references into the table.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/site_config.hpp"
#include "config/upstream_config.hpp"
#include "core/error.hpp"
#include "router/host_match.hpp"
#include "router/listener.hpp"
#include "router/route.hpp"
#include "router/site.hpp"

namespace kirvo::router {

// Exact host keys are stored lower-cased; lookups hash and compare ignoring ASCII case so that
// a request host needs no lower-cased copy.
struct HostKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};
struct HostKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using ExactHostTable = std::unordered_map<std::string, std::vector<std::size_t>, HostKeyHash, HostKeyEqual>;

// Positions of wildcard patterns by their anchor name. Keys are hashed from the last byte to the
// first, so one backward pass over a host hashes every dot-separated suffix of it: the lookup
// costs time linear in the host's length however many labels it has.
class WildcardIndex {
public:
    void add(std::string_view base, std::size_t pos);
    // The positions anchored on `base` (ignoring ASCII case), or null.
    const std::vector<std::size_t>* find(std::string_view base) const noexcept;
    bool empty() const noexcept { return by_hash_.empty(); }

    // Calls `f(positions)` for the host itself and each suffix that follows a ".", when some
    // pattern is anchored on it.
    template <class F>
    void for_each_anchor(std::string_view host, F&& f) const {
        if (by_hash_.empty()) return;
        if (!host.empty() && host.back() == '.') visit(SEED, host.substr(host.size()), f);
        std::uint64_t h = SEED;
        for (std::size_t i = host.size(); i-- > 0;) {
            h = step(h, host[i]);
            if (i == 0 || host[i - 1] == '.') visit(h, host.substr(i), f);
        }
    }

private:
    static constexpr std::uint64_t SEED = 14695981039346656037ULL;
    static std::uint64_t step(std::uint64_t h, char c) noexcept;
    static std::uint64_t hash_of(std::string_view base) noexcept;
    struct Anchor {
        std::string base;  // lower-cased
        std::vector<std::size_t> positions;
    };
    template <class F>
    void visit(std::uint64_t h, std::string_view suffix, F& f) const {
        auto it = by_hash_.find(h);
        if (it == by_hash_.end()) return;
        for (const Anchor& a : it->second)
            if (a.base.size() == suffix.size() && HostKeyEqual{}(a.base, suffix)) f(a.positions);
    }
    std::unordered_map<std::uint64_t, std::vector<Anchor>> by_hash_;
};

struct WildcardHost {
    std::string pattern;  // lower-cased server name
    std::size_t site = 0;
};

using ListenerTable = std::unordered_map<ListenerKey, ListenerProtocols, ListenerKeyHash, ListenerKeyEqual>;

// The chosen site and route: shared references into the routing table, kept alive by it.
struct MatchResult {
    std::shared_ptr<const Site> site;
    std::shared_ptr<const Route> route;
};

// Precomputed lookups so that selection never scans or sorts the whole wildcard list.
struct SelectionIndex {
    // Wildcard patterns by the name they are anchored on ("example.com" for "*.example.com",
    // "**.example.com" and ".example.com"), as positions in `wildcard_hosts`. A host can only
    // match patterns anchored on itself or on one of its dot-separated suffixes.
    WildcardIndex wildcard_by_base;
    // Positions of the pattern "*", which anchors on nothing.
    std::vector<std::size_t> wildcard_any;
    // Sites with `catch_all`, in configuration order.
    std::vector<std::size_t> catch_all_sites;
};

struct Router {
    std::shared_ptr<const std::vector<Site>> sites = std::make_shared<const std::vector<Site>>();
    // Normalised lower-cased server name -> sites that list it, in configuration order.
    std::shared_ptr<const ExactHostTable> exact_hosts = std::make_shared<const ExactHostTable>();
    // Wildcard server names with their site, in configuration order.
    std::shared_ptr<const std::vector<WildcardHost>> wildcard_hosts =
        std::make_shared<const std::vector<WildcardHost>>();
    std::shared_ptr<const ListenerTable> listener_protocols = std::make_shared<const ListenerTable>();
    std::optional<std::size_t> default_site;  // first site flagged `default_site`
    std::shared_ptr<const SelectionIndex> selection = std::make_shared<const SelectionIndex>();

    // Builds the table from the site records in configuration order and the upstream blocks of
    // the main configuration. The first error ends the build (always ConfigError, or the pool
    // constructor's error). Named IP lists are read from /etc/kirvo/ip-lists.
    static core::Result<Router> from_site_configs(const std::vector<config::SiteConfig>& sites,
                                                  const std::map<std::string, config::UpstreamConfig>& upstreams);

    // See `router::normalize_host`.
    static std::string_view normalize_host(std::string_view host) noexcept { return router::normalize_host(host); }

    // The site and location serving a request: `host` as received, the request path, whether
    // the connection is TLS and the accepting endpoint's address text. Nothing when no site or
    // no location matches.
    std::optional<MatchResult> find_route(std::string_view host, std::string_view path, bool tls,
                                          std::string_view listener) const;

    // The sites a request for `host` (normalised) on an endpoint is matched against, in order:
    // the sites listening there of the first group that has one (the sites naming the host, the
    // matching wildcard names longest first, the first catch-all site, the default site); empty
    // when no group has one. The answer is remembered per thread for the last few hosts and
    // endpoints (a connection's requests nearly always name one host) and stays valid until the
    // thread's next call.
    std::span<const std::size_t> candidate_sites(std::string_view host, bool tls, std::string_view listener) const;

    // The protocols enabled on an endpoint (all false when it is not in the table).
    ListenerProtocols protocols_for(std::string_view listener, bool tls) const;

    // Positions in `wildcard_hosts` of the patterns matching `host` (normalised), longest
    // pattern first, equal lengths in list order.
    std::vector<std::size_t> wildcard_matches(std::string_view host) const;
};

// The default listen entry of a site without listen lines: "0.0.0.0:443" with TLS when it has
// certificate material, else "0.0.0.0:80"; protocols ["http1"].
std::vector<config::ListenConfig> default_listens(const config::SiteConfig& site);

// The route of one site for a path: the first exact match; else the longest prefix match when
// it has priority; else the first expression match; else the longest prefix match. Null when
// none matches.
const Route* match_site_route(const std::vector<Route>& routes, std::string_view path);

}  // namespace kirvo::router
