/*
 * Keeps session bytes in a hash map bounded in both age and number of entries. Storing, reading
 * and taking each lock the mutex, read the clock, sweep out expired entries and only then touch
 * the map, so a lookup cannot return an entry past its time. Lifetime and hash seed are fixed at
 * construction.
 */
#include "tls/session_cache.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <string_view>

namespace kirvo::tls {

namespace {

std::size_t random_seed() {
    std::size_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
        seed = static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed;
}

}  // namespace

std::size_t TimedServerSessionCache::SeededHash::operator()(const std::string& s) const noexcept {
    return std::hash<std::string_view>{}(s) ^ (seed + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Clamps to 60..INT32_MAX: 0 gives 60, 300 stays 300, 5000000000 gives 2147483647. The upper bound
// keeps `t + lifetime_` in `put` from overflowing a nanosecond clock.
std::chrono::seconds TimedServerSessionCache::lifetime_for(std::uint64_t timeout_secs) noexcept {
    return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
        std::max<std::uint64_t>(timeout_secs, 60), static_cast<std::uint64_t>(INT32_MAX))));
}

TimedServerSessionCache::TimedServerSessionCache(std::uint64_t capacity, std::uint64_t timeout_secs, Now now)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      lifetime_(lifetime_for(timeout_secs)),
      now_(std::move(now)),
      entries_(0, SeededHash{random_seed()}) {}

void TimedServerSessionCache::purge_expired(Map& map, Clock::time_point now) {
    for (auto it = map.begin(); it != map.end();) {
        // An entry stored at t for 60 s is gone at exactly t + 60.
        if (it->second.expires <= now) it = map.erase(it);
        else ++it;
    }
}

bool TimedServerSessionCache::put(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    const auto t = now();
    purge_expired(entries_, t);
    // The victim is whichever entry the hash order puts first, not the oldest.
    if (!entries_.empty() && entries_.size() >= capacity_) entries_.erase(entries_.begin());
    entries_.insert_or_assign(std::move(key), Entry{std::move(value), t + lifetime_});
    return true;
}

std::optional<std::string> TimedServerSessionCache::get(const std::string& key) {
    std::lock_guard lock(mutex_);
    purge_expired(entries_, now());
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
}

// Lookup and removal happen under one lock, so two threads taking the same key cannot both get the
// value.
std::optional<std::string> TimedServerSessionCache::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    purge_expired(entries_, now());
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::string value = std::move(it->second.value);
    entries_.erase(it);
    return value;
}

std::size_t TimedServerSessionCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kirvo::tls
