#include "pipeline/limits/rate_limiter.hpp"

#include <algorithm>

#include "pipeline/limits/counter_table.hpp"

namespace kirvo::pipeline::limits {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `last` to `now` with fractions; 0 when the clock reads earlier than `last`.
double elapsed_secs(Clock::time_point last, Clock::time_point now) {
    if (now <= last) return 0.0;
    return std::chrono::duration<double>(now - last).count();
}

bool idle_long(Clock::time_point last, Clock::time_point now) {
    if (now <= last) return false;  // a last use in the future is not idle
    return std::chrono::duration_cast<std::chrono::seconds>(now - last).count() >= RateLimiter::IDLE_SECS;
}

// Drops the entries `idle` selects, then the first ones in iteration order, until at most
// MAX_ENTRIES remain. Runs only when the table has grown past the bound.
template <class V, class Idle>
void trim(std::unordered_map<std::string, V>& entries, Idle idle) {
    if (entries.size() <= RateLimiter::MAX_ENTRIES) return;
    std::erase_if(entries, [&](const auto& e) { return idle(e.second); });
    while (entries.size() > RateLimiter::MAX_ENTRIES) entries.erase(entries.begin());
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
    trim(entries, [&](const TokenBucket& b) { return idle_long(b.last, now) && b.tokens >= 1.0; });
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(std::move(key), TokenBucket{capacity, now}).first;
    TokenBucket& b = it->second;
    const double elapsed = elapsed_secs(b.last, now);
    b.last = now;
    b.tokens = std::min(b.tokens + elapsed * static_cast<double>(rate), capacity);
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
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
        trim(entries, [&](const ZoneState& s) { return idle_long(s.last, now) && s.excess <= 0.0; });
        auto it = entries.find(state_key);
        if (it == entries.end()) it = entries.emplace(std::move(state_key), ZoneState{0.0, now}).first;
        ZoneState& s = it->second;
        const double elapsed = elapsed_secs(s.last, now);
        s.last = now;
        // A refused request stays counted: a client that keeps sending too fast stays refused.
        s.excess = std::max(s.excess - elapsed * static_cast<double>(rate), 0.0) + 1.0;
        excess = s.excess;
    }
    if (excess > static_cast<double>(burst) + 1.0) return {true, {}};
    if (excess <= 1.0) return {};
    const double secs = (excess - 1.0) / static_cast<double>(rate);
    return {false, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs))};
}

}  // namespace kirvo::pipeline::limits
