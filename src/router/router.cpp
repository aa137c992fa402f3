#include "router/router.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kirvo::router {

namespace {

// Wildcard matches of one request; a handful at most in practice, so they live on the stack.
class MatchBuffer {
public:
    void push(std::size_t v) {
        if (n_ < inline_.size()) {
            inline_[n_++] = v;
            return;
        }
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.end());
        heap_.push_back(v);
        ++n_;
    }
    std::size_t* begin() { return n_ <= inline_.size() ? inline_.data() : heap_.data(); }
    std::size_t* end() { return begin() + n_; }

private:
    std::array<std::size_t, 32> inline_{};
    std::vector<std::size_t> heap_;
    std::size_t n_ = 0;
};

// The patterns matching `h`, longest first and equal lengths in list order: the same order as
// filtering the whole list and sorting it stably by length, found through the anchor index.
void collect_wildcards(const Router& r, std::string_view h, MatchBuffer& out) {
    const auto& patterns = *r.wildcard_hosts;
    const auto& index = r.selection->wildcard_by_base;
    auto add = [&](const std::vector<std::size_t>& positions) {
        for (std::size_t pos : positions)
            if (pos < patterns.size() && host_matches(patterns[pos].pattern, h)) out.push(pos);
    };
    add(r.selection->wildcard_any);
    index.for_each_anchor(h, add);
    std::sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
        const std::size_t la = patterns[a].pattern.size(), lb = patterns[b].pattern.size();
        return la != lb ? la > lb : a < b;
    });
}

}  // namespace

std::size_t HostKeyHash::operator()(std::string_view s) const noexcept {
    std::uint64_t h = 14695981039346656037ULL;  // FNV-1a over the lower-cased bytes
    for (char c : s) {
        h ^= static_cast<unsigned char>(core::ascii_lower(c));
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
}

std::uint64_t WildcardIndex::step(std::uint64_t h, char c) noexcept {
    h ^= static_cast<unsigned char>(core::ascii_lower(c));
    return h * 1099511628211ULL;
}

std::uint64_t WildcardIndex::hash_of(std::string_view base) noexcept {
    std::uint64_t h = SEED;
    for (std::size_t i = base.size(); i-- > 0;) h = step(h, base[i]);
    return h;
}

void WildcardIndex::add(std::string_view base, std::size_t pos) {
    std::vector<Anchor>& bucket = by_hash_[hash_of(base)];
    for (Anchor& a : bucket) {
        if (HostKeyEqual{}(a.base, base)) {
            a.positions.push_back(pos);
            return;
        }
    }
    bucket.push_back(Anchor{core::to_ascii_lower(base), {pos}});
}

const std::vector<std::size_t>* WildcardIndex::find(std::string_view base) const noexcept {
    auto it = by_hash_.find(hash_of(base));
    if (it == by_hash_.end()) return nullptr;
    for (const Anchor& a : it->second)
        if (HostKeyEqual{}(a.base, base)) return &a.positions;
    return nullptr;
}

bool HostKeyEqual::operator()(std::string_view a, std::string_view b) const noexcept { return core::iequals(a, b); }

std::vector<config::ListenConfig> default_listens(const config::SiteConfig& site) {
    config::ListenConfig l;
    const bool tls = site.ssl.has_value() || !site.ssl_certificate.empty() || !site.ssl_certificate_key.empty();
    l.address = tls ? "0.0.0.0:443" : "0.0.0.0:80";
    l.ssl = tls;
    l.protocols = {"http1"};
    return {l};
}

const Route* match_site_route(const std::vector<Route>& routes, std::string_view path) {
    const Route* longest = nullptr;
    bool has_regex = false;
    for (const Route& r : routes) {
        const std::string& rp = r.matcher.path;
        switch (r.matcher.match_kind) {
            case MatchKind::Exact:
                if (path == rp) return &r;  // the first exact match beats everything
                break;
            case MatchKind::Prefix:
            case MatchKind::PrefixStrict:
                if (rp.empty()) break;
                if (rp == "/" || path.substr(0, rp.size()) == rp) {
                    if (longest == nullptr || rp.size() > longest->matcher.path.size()) longest = &r;
                }
                break;
            case MatchKind::Regex:
            case MatchKind::RegexInsensitive:
                has_regex = true;
                break;
        }
    }
    if (longest != nullptr && (longest->prefix_priority || longest->matcher.match_kind == MatchKind::PrefixStrict))
        return longest;
    // Expressions are searched only when no exact or priority prefix match already decided.
    if (has_regex) {
        for (const Route& r : routes)
            if (r.matcher.is_regex() && r.matcher.regex && r.matcher.regex->search(path)) return &r;
    }
    return longest;
}

std::optional<MatchResult> Router::find_route(std::string_view host, std::string_view path, bool tls,
                                              std::string_view listener) const {
    const std::vector<Site>& all = *sites;
    const std::string_view h = normalize_host(host);  // lookups ignore case: no lower-cased copy
    std::string storage;
    const std::string_view lis = normalized_listener(listener, storage);

    bool group_has_candidate = false;
    // A candidate that listens on the endpoint makes its group the only one tried.
    auto try_site = [&](std::size_t idx) -> std::optional<MatchResult> {
        if (idx >= all.size()) return std::nullopt;
        const Site& site = all[idx];
        if (!keys_support_listener(site.listen_keys, tls, lis)) return std::nullopt;
        group_has_candidate = true;
        const Route* route = match_site_route(site.routes, path);
        if (route == nullptr) return std::nullopt;
        return MatchResult{std::shared_ptr<const Site>(sites, &site), std::shared_ptr<const Route>(sites, route)};
    };

    if (auto it = exact_hosts->find(h); it != exact_hosts->end()) {
        for (std::size_t idx : it->second)
            if (auto m = try_site(idx)) return m;
        if (group_has_candidate) return std::nullopt;
    }

    MatchBuffer wild;
    collect_wildcards(*this, h, wild);
    for (std::size_t pos : wild)
        if (auto m = try_site((*wildcard_hosts)[pos].site)) return m;
    if (group_has_candidate) return std::nullopt;

    for (std::size_t idx : selection->catch_all_sites) {
        if (idx >= all.size() || !keys_support_listener(all[idx].listen_keys, tls, lis)) continue;
        return try_site(idx);  // only the first catch-all site that listens here
    }

    if (default_site) return try_site(*default_site);
    return std::nullopt;
}

ListenerProtocols Router::protocols_for(std::string_view listener, bool tls) const {
    std::string storage;
    auto it = listener_protocols->find(ListenerKeyRef{normalized_listener(listener, storage), tls});
    return it == listener_protocols->end() ? ListenerProtocols{} : it->second;
}

std::vector<std::size_t> Router::wildcard_matches(std::string_view host) const {
    MatchBuffer buf;
    collect_wildcards(*this, host, buf);
    return std::vector<std::size_t>(buf.begin(), buf.end());
}

}  // namespace kirvo::router
