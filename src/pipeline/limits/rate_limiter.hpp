#pragma once
// Per-client request rates: the token buckets of a site's `rate_limit` and the leaky-bucket
// states of the `limit_req` zones. Both tables are bounded: past MAX_ENTRIES entries a check
// first drops every idle entry (a bucket full again, a state whose excess has leaked away: a
// fresh entry would start exactly so), then, only when too few were idle, the entries that
// become idle soonest, so that the table shrinks by TRIM_SLACK at least and the cost of a
// trim spreads over that many new keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kirvo::pipeline::limits {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct TokenBucket {
    double tokens = 0.0;
    std::chrono::steady_clock::time_point last;
    // When the refill makes the bucket full again (its idle time).
    std::chrono::steady_clock::time_point idle_at;
};

struct ZoneState {
    double excess = 0.0;  // requests above the rate, leaking at the zone's rate
    std::chrono::steady_clock::time_point last;
    // When the excess has leaked away (its idle time).
    std::chrono::steady_clock::time_point idle_at;
};

template <class V>
struct LockedTable {
    std::mutex mutex;
    std::unordered_map<std::string, V> entries;

    std::size_t size() {
        std::lock_guard lock(mutex);
        return entries.size();
    }
};

// What a `limit_req` zone says about one request.
struct LimitReqVerdict {
    bool refused = false;
    // How long the request should wait before it goes on (zero for none).
    std::chrono::nanoseconds delay{0};
};

class RateLimiter {
public:
    static constexpr std::size_t MAX_ENTRIES = 100000;
    static constexpr std::size_t TRIM_SLACK = MAX_ENTRIES / 32;

    // Two empty tables reading the monotonic clock.
    RateLimiter();
    // The same with another clock (tests).
    explicit RateLimiter(MonotonicClock clock);

    // The site's token bucket for one client ("{site}:{client}"; an unknown client is the empty
    // text): a new bucket starts with rate + burst tokens; it refills at `rate` tokens a second
    // up to rate + burst; a request takes one token, and is refused when less than one is left.
    bool check(std::string_view site, std::string_view client, std::uint64_t rate, std::uint64_t burst) const;

    // One request through the `limit_req` zone state "{zone}:{key}": excess leaks at `rate`
    // requests a second and grows by one per request, refused ones included; above burst + 1
    // the request is refused, otherwise it waits (excess - 1) / rate seconds.
    LimitReqVerdict limit_req(std::string_view zone, std::string_view key, std::uint64_t rate,
                              std::uint64_t burst) const;

    std::shared_ptr<LockedTable<ZoneState>> zone_states = std::make_shared<LockedTable<ZoneState>>();
    std::shared_ptr<LockedTable<TokenBucket>> buckets = std::make_shared<LockedTable<TokenBucket>>();

private:
    MonotonicClock clock_;
};

}  // namespace kirvo::pipeline::limits
