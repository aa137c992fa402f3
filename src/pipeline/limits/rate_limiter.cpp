#include "pipeline/limits/rate_limiter.hpp"

#include <algorithm>
#include <vector>

#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `last` to `now` with fractions; 0 when the clock reads earlier than `last`.
double elapsed_secs(Clock::time_point last, Clock::time_point now) {
    if (now <= last) return 0.0;
    return std::chrono::duration<double>(now - last).count();
}

// The time at which something that drains `amount` at `rate` a second from `from` is empty;
// never, at a rate of zero.
Clock::time_point drained_at(Clock::time_point from, double amount, double rate) {
    if (amount <= 0.0) return from;
    if (rate <= 0.0) return Clock::time_point::max();
    const double secs = amount / rate;
    // Beyond a century counts as never (and keeps the conversion in range).
    if (secs > 3.2e9) return Clock::time_point::max();
    return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// Runs only when the table has grown past the bound. Idle entries go first and all at once;
// if that does not bring the table TRIM_SLACK below the bound, those idle soonest follow.
template <class V>
void trim(std::unordered_map<std::string, V>& entries, Clock::time_point now) {
    if (entries.size() <= RateLimiter::MAX_ENTRIES) return;
    std::erase_if(entries, [&](const auto& e) { return e.second.idle_at <= now; });
    const std::size_t target = RateLimiter::MAX_ENTRIES - RateLimiter::TRIM_SLACK;
    if (entries.size() <= target) return;
    using Iter = typename std::unordered_map<std::string, V>::iterator;
    std::vector<Iter> order;
    order.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end(); ++it) order.push_back(it);
    const std::size_t drop = entries.size() - target;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end(),
                     [](Iter a, Iter b) { return a->second.idle_at < b->second.idle_at; });
    for (std::size_t i = 0; i < drop; ++i) entries.erase(order[i]);
}

}  // namespace

RateLimiter::RateLimiter() : clock_([] { return Clock::now(); }) {}
RateLimiter::RateLimiter(MonotonicClock clock) : clock_(std::move(clock)) {}

bool RateLimiter::check(std::string_view site, std::string_view client, std::uint64_t rate,
                        std::uint64_t burst) const {
    const Clock::time_point now = clock_();
    const double capacity = static_cast<double>(rate) + static_cast<double>(burst);
    std::string key = join_key(site, client);
    std::lock_guard lock(buckets->mutex);
    auto& entries = buckets->entries;
    auto it = entries.find(key);
    if (it == entries.end()) {
        trim(entries, now);
        it = entries.emplace(std::move(key), TokenBucket{capacity, now, now}).first;
    }
    TokenBucket& b = it->second;
    const double elapsed = elapsed_secs(b.last, now);
    b.last = now;
    b.tokens = std::min(b.tokens + elapsed * static_cast<double>(rate), capacity);
    const bool allowed = b.tokens >= 1.0;
    if (allowed) b.tokens -= 1.0;
    b.idle_at = drained_at(now, capacity - b.tokens, static_cast<double>(rate));
    return allowed;
}

LimitReqVerdict RateLimiter::limit_req(std::string_view zone, std::string_view key, std::uint64_t rate,
                                       std::uint64_t burst) const {
    if (rate == 0) return {};
    const Clock::time_point now = clock_();
    std::string state_key = join_key(zone, key);
    double excess = 0.0;
    {
        std::lock_guard lock(zone_states->mutex);
        auto& entries = zone_states->entries;
        auto it = entries.find(state_key);
        if (it == entries.end()) {
            trim(entries, now);
            it = entries.emplace(std::move(state_key), ZoneState{0.0, now, now}).first;
        }
        ZoneState& s = it->second;
        const double elapsed = elapsed_secs(s.last, now);
        s.last = now;
        // A refused request stays counted: a client that keeps sending too fast stays refused.
        s.excess = std::max(s.excess - elapsed * static_cast<double>(rate), 0.0) + 1.0;
        s.idle_at = drained_at(now, s.excess, static_cast<double>(rate));
        excess = s.excess;
    }
    if (excess > static_cast<double>(burst) + 1.0) return {true, {}};
    if (excess <= 1.0) return {};
    const double secs = (excess - 1.0) / static_cast<double>(rate);
    return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs))};
}

}  // namespace kirvo::pipeline::limits
