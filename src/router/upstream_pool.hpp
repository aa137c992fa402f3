#pragma once
// The backends of one route (proxy, gRPC or FastCGI targets) with their shared counters, and
// the balancing that orders them for each request. A pool is built once with the routing
// table; every copy of it (routes, sites and health-check targets are copied) shares the same
// backends and counters, so balancing, passive failure marks, active health checks and
// in-flight counts all act on one state per backend. Counters are lock-free atomics.
//
// This header sits in the router layer because routes own their pools; the proxy, FastCGI and
// health-check code above it drive the pool through this interface.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kirvo::router {

// Balancing strategy codes, as derived from a route's `lb` text.
enum class LbStrategy : std::uint8_t { RoundRobin = 0, LeastConn = 1, IpHash = 2, Hash = 3, LeastTime = 4 };

// "least_conn" 1, "ip_hash" 2, "hash" 3, "least_time" 4; anything else (compared exactly,
// case-sensitively) or nothing is round robin 0.
std::uint8_t lb_strategy_code(const std::optional<std::string>& lb) noexcept;

// The clocks a pool reads. Tests inject fixed ones; the defaults read the system clock (whole
// Unix seconds, 0 before 1970) and the monotonic clock (nanoseconds).
struct PoolClock {
    std::function<std::uint64_t()> unix_seconds;
    std::function<std::uint64_t()> monotonic_ns;

    static PoolClock system();
};

// One backend. The url is fixed; the counters are changed concurrently through const
// references by every request, the health checker and background refreshes. They sit on a
// cache line of their own so that neighbouring backends never contend.
struct Upstream {
    static constexpr std::uint64_t INITIAL_LATENCY_MS = 10000;

    std::string url;  // the configured target, verbatim
    alignas(64) mutable std::atomic<std::uint64_t> active{0};  // attempts in flight
    mutable std::atomic<std::uint64_t> latency_ms{INITIAL_LATENCY_MS};  // smoothed response time
    mutable std::atomic<bool> healthy{true};
    mutable std::atomic<std::uint64_t> failures{0};  // since the last success
    mutable std::atomic<std::uint64_t> down_until{0};  // Unix seconds; 0: none

    // A success (an answer outside 500..=599, or a passing probe): healthy with no failures.
    // Returns whether it was healthy before.
    bool mark_healthy() const noexcept;
    // A failed active probe: one failure on record, out of service until `until`. Returns
    // whether it was healthy before.
    bool mark_probe_failure(std::uint64_t until) const noexcept;
    // Offered to requests: healthy, or its down time has passed.
    bool available(std::uint64_t now) const noexcept;
};

class UpstreamPool;

// Counts one attempt towards a backend in its in-flight number for as long as it lives.
// `finish()` ends the attempt normally and feeds its duration into the smoothed latency; a
// guard dropped without `finish()` (the attempt was abandoned) only gives the count back.
class ActiveGuard {
public:
    ActiveGuard() = default;  // counts nothing (a URL that is not in the pool)
    ActiveGuard(ActiveGuard&& other) noexcept;
    ActiveGuard& operator=(ActiveGuard&& other) noexcept;
    ActiveGuard(const ActiveGuard&) = delete;
    ActiveGuard& operator=(const ActiveGuard&) = delete;
    ~ActiveGuard() { release(); }

    void finish() noexcept;
    // The counted backend, or null.
    const Upstream* upstream() const noexcept { return upstream_; }

private:
    friend class UpstreamPool;
    void release() noexcept;

    std::shared_ptr<const void> keep_;  // keeps the pool's backends alive
    const Upstream* upstream_ = nullptr;
    const PoolClock* clock_ = nullptr;
    std::uint64_t start_ns_ = 0;
};

class UpstreamPool {
public:
    // One backend per URL, in order, taken verbatim. An empty list gives ConfigError
    // "proxy route requires at least one upstream".
    static core::Result<UpstreamPool> from_strings(const std::vector<std::string>& urls, std::uint8_t strategy,
                                                   PoolClock clock = PoolClock::system());

    // Backends in configuration order; never empty.
    const std::vector<Upstream>& upstreams() const noexcept;
    std::size_t size() const noexcept { return upstreams().size(); }
    std::uint8_t strategy() const noexcept;
    // The shared round-robin counter (advanced once per ordering that rotates by it).
    std::uint64_t round_robin() const noexcept;

    // The backend with exactly this URL (the last one when a URL occurs twice), or null.
    const Upstream* backend_by_url(std::string_view url) const noexcept;

    // Positions of the backends in the order to try them: the available ones (all of them when
    // none is), rotated or sorted by the strategy. `client_ip` feeds ip_hash, the rendered
    // `hash_key` (else `uri`) feeds hash.
    std::vector<std::size_t> ordered_candidate_indices(std::optional<std::string_view> client_ip,
                                                       std::optional<std::string_view> hash_key,
                                                       std::string_view uri) const;
    // The URLs in the same order.
    std::vector<std::string> ordered_candidates(std::optional<std::string_view> client_ip,
                                                std::optional<std::string_view> hash_key, std::string_view uri) const;
    // The first of them.
    std::optional<std::string> select_backend(std::optional<std::string_view> client_ip,
                                              std::optional<std::string_view> hash_key, std::string_view uri) const;

    // Records a failed attempt. From the second failure since the last success the backend is
    // out of service for 10 seconds from now; true only for the call that took a healthy
    // backend out.
    bool mark_backend_failure(std::string_view url) const;

    // Starts a counted attempt. OverCapacity "upstream {url} over connection limit {limit}" when
    // `limit` attempts already run towards the backend (nothing is counted then). A URL that is
    // not in the pool gives a guard that counts nothing.
    core::Result<ActiveGuard> acquire_active(std::string_view url, std::optional<std::uint64_t> limit) const;

    // Runs a synchronous attempt inside a counted guard and returns the attempt's own result.
    // Asynchronous callers hold the guard of `acquire_active` across their wait instead.
    template <class F>
    auto with_active(std::string_view url, std::optional<std::uint64_t> limit, F&& attempt) const
        -> std::invoke_result_t<F> {
        auto guard = acquire_active(url, limit);
        if (!guard.ok()) return std::move(guard).error();
        auto result = std::forward<F>(attempt)();
        guard->finish();
        return result;
    }

    // Now, as the pool's clock reads it.
    std::uint64_t now() const;

private:
    struct Shared;
    explicit UpstreamPool(std::shared_ptr<const Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<const Shared> s_;
};

// Upstream hash of a balancing key: the first 8 bytes of its SHA-256 digest, big-endian.
std::uint64_t upstream_key_hash(std::string_view key) noexcept;

}  // namespace kirvo::router
