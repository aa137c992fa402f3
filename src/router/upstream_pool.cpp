/*
 * Holds a set of upstream servers and decides in which order they are tried. Selection keeps the
 * available ones and orders them by the pool's strategy; acquire_active then counts a request on
 * the chosen URL and returns a guard, whose finish() records latency and whose release() only
 * gives the slot back. Failure marks feed the availability that the next selection reads. Pool and
 * guards share one `Shared` block, and its counters are relaxed atomics, so a selection works on
 * approximate values.
 */
#include "router/upstream_pool.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kirvo::router {

namespace {

constexpr std::uint64_t FAILURE_DOWN_SECS = 10;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Both helpers test against the limit before computing, so the test itself cannot wrap; results
// beyond the range stick at U64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > U64_MAX - b ? U64_MAX : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    return (a != 0 && b > U64_MAX / a) ? U64_MAX : a * b;
}

}  // namespace

// Owned jointly by the pool and its live guards. Guards keep raw pointers into `upstreams` and
// `clock`, so neither may be replaced or resized after from_strings.
struct UpstreamPool::Shared {
    std::vector<Upstream> upstreams;
    std::unordered_map<std::string, std::size_t> index;  // URL -> last position
    // Mutable because const selection advances it. The alignment starts it on a 64-byte boundary,
    // so its frequent writes stay off the bytes of the vector and map headers before it.
    alignas(64) mutable std::atomic<std::uint64_t> round_robin{0};
    std::uint8_t strategy = 0;
    PoolClock clock;
};

// Absent and unknown names both give 0. Selection casts the code to LbStrategy, so these numbers
// and that enum must stay in step.
std::uint8_t lb_strategy_code(const std::optional<std::string>& lb) noexcept {
    if (!lb) return 0;
    if (*lb == "least_conn") return 1;
    if (*lb == "ip_hash") return 2;
    if (*lb == "hash") return 3;
    if (*lb == "least_time") return 4;
    return 0;
}

// Wall-clock seconds serve the down_until deadlines, with times before the epoch clamped to 0.
// Latency uses the steady clock, which does not jump when the system time is set.
PoolClock PoolClock::system() {
    return PoolClock{
        [] {
            auto s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
            return s > 0 ? static_cast<std::uint64_t>(s) : std::uint64_t{0};
        },
        [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count());
        }};
}

// Returns the previous state, so false means the backend has just come back.
bool Upstream::mark_healthy() const noexcept {
    failures.store(0, std::memory_order_relaxed);
    down_until.store(0, std::memory_order_relaxed);
    return healthy.exchange(true, std::memory_order_relaxed);
}

// One failed probe is enough to take a backend down, and true means it was up until now. Setting
// failures to 1 lets the very next request failure reach the threshold of 2 in
// mark_backend_failure.
bool Upstream::mark_probe_failure(std::uint64_t until) const noexcept {
    failures.store(1, std::memory_order_relaxed);
    down_until.store(until, std::memory_order_relaxed);
    return healthy.exchange(false, std::memory_order_relaxed);
}

// An expired deadline makes a backend eligible again while its healthy flag is still false: with
// down_until 110 it is skipped at 109 and tried at 110.
bool Upstream::available(std::uint64_t now) const noexcept {
    return healthy.load(std::memory_order_relaxed) || down_until.load(std::memory_order_relaxed) <= now;
}

// Takes the first 8 bytes of the SHA-256 digest, most significant first, so a key gives the same
// number in every process. A failed digest gives 0, which rotates nothing.
std::uint64_t upstream_key_hash(std::string_view key) noexcept {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return 0;
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | digest[i];
    return k;
}

// --- ActiveGuard ---

ActiveGuard::ActiveGuard(ActiveGuard&& o) noexcept
    : keep_(std::move(o.keep_)), upstream_(std::exchange(o.upstream_, nullptr)), clock_(o.clock_),
      start_ns_(o.start_ns_) {}

// The slot already held is given back before taking over the other one. The source is left with a
// null upstream, so the slot is not released twice.
ActiveGuard& ActiveGuard::operator=(ActiveGuard&& o) noexcept {
    if (this != &o) {
        release();
        keep_ = std::move(o.keep_);
        upstream_ = std::exchange(o.upstream_, nullptr);
        clock_ = o.clock_;
        start_ns_ = o.start_ns_;
    }
    return *this;
}

// Can be called repeatedly: a null upstream skips the decrement. keep_ goes last because it may be
// the final owner of the memory upstream_ points into.
void ActiveGuard::release() noexcept {
    if (upstream_ != nullptr) upstream_->active.fetch_sub(1, std::memory_order_relaxed);
    upstream_ = nullptr;
    keep_.reset();
}

// Blends the elapsed time into the average as 7 parts old to 3 parts new: 100 ms before and 200 ms
// now give (700 + 600) / 10 = 130. On an empty or released guard it does nothing.
void ActiveGuard::finish() noexcept {
    if (upstream_ == nullptr) return;
    const std::uint64_t end = clock_->monotonic_ns();
    const std::uint64_t elapsed_ms = end > start_ns_ ? (end - start_ns_) / 1000000 : 0;
    std::uint64_t old = upstream_->latency_ms.load(std::memory_order_relaxed);
    std::uint64_t next;
    // A failed exchange reloads `old`, so the average is recomputed from the value another request
    // just stored.
    do {
        next = sat_add(sat_mul(7, old), sat_mul(3, elapsed_ms)) / 10;
    } while (!upstream_->latency_ms.compare_exchange_weak(old, next, std::memory_order_relaxed));
    release();
}

// --- UpstreamPool ---

core::Result<UpstreamPool> UpstreamPool::from_strings(const std::vector<std::string>& urls, std::uint8_t strategy,
                                                      PoolClock clock) {
    if (urls.empty()) return core::KirvoError::config("proxy route requires at least one upstream");
    auto s = std::make_shared<Shared>();
    s->upstreams = std::vector<Upstream>(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        s->upstreams[i].url = urls[i];
        // A repeated URL overwrites the earlier position, so the last one wins.
        s->index[urls[i]] = i;
    }
    s->strategy = strategy;
    s->clock = std::move(clock);
    return UpstreamPool(std::move(s));
}

const std::vector<Upstream>& UpstreamPool::upstreams() const noexcept { return s_->upstreams; }
std::uint8_t UpstreamPool::strategy() const noexcept { return s_->strategy; }
std::uint64_t UpstreamPool::round_robin() const noexcept { return s_->round_robin.load(std::memory_order_relaxed); }
std::uint64_t UpstreamPool::now() const { return s_->clock.unix_seconds(); }

const Upstream* UpstreamPool::backend_by_url(std::string_view url) const noexcept {
    // Pools are small; a linear probe avoids building a key for the hash lookup.
    if (s_->upstreams.size() <= 8) {
        // Scans from the back to agree with the index: for {a, b, a} both paths find `a` at
        // position 2.
        for (std::size_t i = s_->upstreams.size(); i-- > 0;)
            if (s_->upstreams[i].url == url) return &s_->upstreams[i];
        return nullptr;
    }
    auto it = s_->index.find(std::string(url));
    return it == s_->index.end() ? nullptr : &s_->upstreams[it->second];
}

// Returns positions, best first, so that a caller can move on to the next when one fails.
std::vector<std::size_t> UpstreamPool::ordered_candidate_indices(std::optional<std::string_view> client_ip,
                                                                 std::optional<std::string_view> hash_key,
                                                                 std::string_view uri) const {
    const auto& ups = s_->upstreams;
    const std::uint64_t now = s_->clock.unix_seconds();
    std::vector<std::size_t> list;
    list.reserve(ups.size());
    for (std::size_t i = 0; i < ups.size(); ++i)
        if (ups[i].available(now)) list.push_back(i);
    // With every backend down, all are offered again rather than none.
    if (list.empty())
        for (std::size_t i = 0; i < ups.size(); ++i) list.push_back(i);
    // Returning here also leaves the round-robin counter untouched.
    if (list.size() < 2) return list;

    // Rotation picks the first choice and keeps the rest in circular order: k = 7 over {0, 1, 2}
    // gives 7 % 3 = 1 and {1, 2, 0}. The modulus is the number of candidates, so a hashed key can
    // move to another backend when one goes down.
    auto rotate_by = [&list](std::uint64_t k) {
        const std::size_t m = static_cast<std::size_t>(k % list.size());
        if (m != 0) std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(m), list.end());
    };
    auto round_robin = [&] { rotate_by(s_->round_robin.fetch_add(1, std::memory_order_relaxed)); };
    // Counters move while other requests run: sort on one snapshot, position last for a total order.
    auto sort_by = [&](bool latency_first) {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> keys;
        keys.reserve(list.size());
        for (std::size_t pos : list) {
            const std::uint64_t a = ups[pos].active.load(std::memory_order_relaxed);
            const std::uint64_t l = ups[pos].latency_ms.load(std::memory_order_relaxed);
            keys.emplace_back(latency_first ? l : a, latency_first ? a : l, pos);
        }
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i < keys.size(); ++i) list[i] = std::get<2>(keys[i]);
    };

    switch (static_cast<LbStrategy>(s_->strategy)) {
        case LbStrategy::LeastConn:
            sort_by(false);
            break;
        case LbStrategy::LeastTime:
            sort_by(true);
            break;
        case LbStrategy::IpHash:
            // Without a client address there is nothing to hash, so the turn is taken by round
            // robin.
            if (client_ip) rotate_by(upstream_key_hash(*client_ip));
            else round_robin();
            break;
        case LbStrategy::Hash:
            rotate_by(upstream_key_hash(hash_key ? *hash_key : uri));
            break;
        case LbStrategy::RoundRobin:
        default:
            round_robin();
            break;
    }
    return list;
}

std::vector<std::string> UpstreamPool::ordered_candidates(std::optional<std::string_view> client_ip,
                                                          std::optional<std::string_view> hash_key,
                                                          std::string_view uri) const {
    std::vector<std::string> urls;
    auto order = ordered_candidate_indices(client_ip, hash_key, uri);
    urls.reserve(order.size());
    for (std::size_t i : order) urls.push_back(s_->upstreams[i].url);
    return urls;
}

// Runs the full ordering and keeps only its head, so under round robin each call can use up a
// turn.
std::optional<std::string> UpstreamPool::select_backend(std::optional<std::string_view> client_ip,
                                                        std::optional<std::string_view> hash_key,
                                                        std::string_view uri) const {
    auto order = ordered_candidate_indices(client_ip, hash_key, uri);
    if (order.empty()) return std::nullopt;
    return s_->upstreams[order.front()].url;
}

// The first failure is only counted; the second, say at second 1000, sets the deadline to 1010.
// The count is not reset here, so later failures push the deadline on until mark_healthy clears
// it. True is returned only when the backend was up before.
bool UpstreamPool::mark_backend_failure(std::string_view url) const {
    const Upstream* u = backend_by_url(url);
    if (u == nullptr) return false;
    if (u->failures.fetch_add(1, std::memory_order_relaxed) + 1 < 2) return false;
    u->down_until.store(sat_add(s_->clock.unix_seconds(), FAILURE_DOWN_SECS), std::memory_order_relaxed);
    return u->healthy.exchange(false, std::memory_order_relaxed);
}

core::Result<ActiveGuard> UpstreamPool::acquire_active(std::string_view url, std::optional<std::uint64_t> limit) const {
    ActiveGuard guard;
    const Upstream* u = backend_by_url(url);
    // An unknown URL yields an empty guard, not an error; releasing it changes no counter.
    if (u == nullptr) return guard;
    // Counting first and checking the old value keeps two requests from both taking the last slot.
    // With limit 2, old values 0 and 1 pass, while 2 is undone and refused.
    const std::uint64_t before = u->active.fetch_add(1, std::memory_order_relaxed);
    if (limit && before >= *limit) {
        u->active.fetch_sub(1, std::memory_order_relaxed);
        return core::KirvoError::over_capacity(fmt::format("upstream {} over connection limit {}", url, *limit));
    }
    // Sharing ownership keeps the two raw pointers below valid even if the pool is dropped first.
    guard.keep_ = s_;
    guard.upstream_ = u;
    guard.clock_ = &s_->clock;
    guard.start_ns_ = s_->clock.monotonic_ns();
    return guard;
}

}  // namespace kirvo::router
