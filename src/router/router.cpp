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

namespace {

// The sites of `candidate_sites`, found without the memo.
void collect_candidates(const Router& r, std::string_view h, bool tls, std::string_view lis,
                        std::vector<std::size_t>& out) {
    const std::vector<Site>& all = *r.sites;
    auto listens = [&](std::size_t idx) { return idx < all.size() && keys_support_listener(all[idx].listen_keys, tls, lis); };

    if (auto it = r.exact_hosts->find(h); it != r.exact_hosts->end()) {
        for (std::size_t idx : it->second)
            if (listens(idx)) out.push_back(idx);
        if (!out.empty()) return;
    }
    MatchBuffer wild;
    collect_wildcards(r, h, wild);
    for (std::size_t pos : wild)
        if (listens((*r.wildcard_hosts)[pos].site)) out.push_back((*r.wildcard_hosts)[pos].site);
    if (!out.empty()) return;
    for (std::size_t idx : r.selection->catch_all_sites) {
        if (listens(idx)) {
            out.push_back(idx);  // only the first catch-all site that listens here
            return;
        }
    }
    if (r.default_site && listens(*r.default_site)) out.push_back(*r.default_site);
}

// One remembered answer. It holds the tables it was computed from, so that their addresses,
// which identify them, cannot be taken by a later table while it is kept.
struct CandidateMemo {
    std::shared_ptr<const std::vector<Site>> sites;
    std::shared_ptr<const ExactHostTable> exact_hosts;
    std::shared_ptr<const std::vector<WildcardHost>> wildcard_hosts;
    std::shared_ptr<const SelectionIndex> selection;
    std::optional<std::size_t> default_site;
    std::string host;
    std::string listener;
    bool tls = false;
    std::vector<std::size_t> candidates;

    bool answers(const Router& r, std::string_view h, bool t, std::string_view lis) const {
        return sites == r.sites && exact_hosts == r.exact_hosts && wildcard_hosts == r.wildcard_hosts &&
               selection == r.selection && default_site == r.default_site && tls == t && host == h &&
               listener == lis;
    }
};

constexpr std::size_t kCandidateMemos = 4;

struct CandidateMemos {
    std::array<CandidateMemo, kCandidateMemos> entries;
    std::size_t next = 0;  // the entry replaced next
};

}  // namespace

std::span<const std::size_t> Router::candidate_sites(std::string_view host, bool tls, std::string_view listener) const {
    thread_local CandidateMemos memos;
    for (const CandidateMemo& m : memos.entries)
        if (m.answers(*this, host, tls, listener)) return m.candidates;

    CandidateMemo& m = memos.entries[memos.next];
    memos.next = (memos.next + 1) % kCandidateMemos;
    m.sites = sites;
    m.exact_hosts = exact_hosts;
    m.wildcard_hosts = wildcard_hosts;
    m.selection = selection;
    m.default_site = default_site;
    m.host.assign(host);
    m.listener.assign(listener);
    m.tls = tls;
    m.candidates.clear();
    std::string storage;
    collect_candidates(*this, host, tls, normalized_listener(listener, storage), m.candidates);
    return m.candidates;
}

std::optional<MatchResult> Router::find_route(std::string_view host, std::string_view path, bool tls,
                                              std::string_view listener) const {
    // Lookups ignore case: no lower-cased copy. A candidate that listens on the endpoint makes
    // its group the only one tried.
    for (std::size_t idx : candidate_sites(normalize_host(host), tls, listener)) {
        const Site& site = (*sites)[idx];
        if (const Route* route = match_site_route(site.routes, path))
            return MatchResult{std::shared_ptr<const Site>(sites, &site), std::shared_ptr<const Route>(sites, route)};
    }
    return std::nullopt;
}

ListenerProtocols Router::protocols_for(std::string_view listener, bool tls) const {
    // Asked on every request, nearly always for the endpoint asked for last: remembered per
    // thread, with the table it came from (whose address identifies it while it is held).
    struct Last {
        std::shared_ptr<const ListenerTable> table;
        std::string listener;
        bool tls = false;
        ListenerProtocols protocols;
    };
    thread_local Last last;
    if (last.table == listener_protocols && last.tls == tls && last.listener == listener) return last.protocols;

    std::string storage;
    auto it = listener_protocols->find(ListenerKeyRef{normalized_listener(listener, storage), tls});
    const ListenerProtocols found = it == listener_protocols->end() ? ListenerProtocols{} : it->second;
    last.table = listener_protocols;
    last.listener.assign(listener);
    last.tls = tls;
    last.protocols = found;
    return found;
}

std::vector<std::size_t> Router::wildcard_matches(std::string_view host) const {
    MatchBuffer buf;
    collect_wildcards(*this, host, buf);
    return std::vector<std::size_t>(buf.begin(), buf.end());
}

}  // namespace kirvo::router
