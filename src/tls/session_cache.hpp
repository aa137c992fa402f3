#pragma once
// The server-side session store of a TLS listener: a bounded map from session key to session
// bytes whose entries expire a fixed time after they were stored. One mutex guards it; every
// operation purges the expired entries first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kirvo::tls {

class TimedServerSessionCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `capacity` entries at least 1; entries live max(timeout, 60) seconds. `now` replaces the
    // monotonic clock in tests.
    TimedServerSessionCache(std::uint64_t capacity, std::uint64_t timeout_secs, Now now = {});

    // Stores the value (always true). At capacity one entry is evicted first, even when the key
    // is already present.
    bool put(std::string key, std::string value);
    std::optional<std::string> get(const std::string& key);
    std::optional<std::string> take(const std::string& key);
    bool can_cache() const noexcept { return true; }

    std::chrono::seconds lifetime() const noexcept { return lifetime_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::size_t size() const;

    // max(timeout, 60) seconds.
    static std::chrono::seconds lifetime_for(std::uint64_t timeout_secs) noexcept;

private:
    struct Entry {
        std::string value;
        Clock::time_point expires;
    };
    // Seeded per cache so that the order of eviction cannot be predicted from outside.
    struct SeededHash {
        std::size_t seed = 0;
        std::size_t operator()(const std::string& s) const noexcept;
    };
    using Map = std::unordered_map<std::string, Entry, SeededHash>;

    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    static void purge_expired(Map& map, Clock::time_point now);

    std::uint64_t capacity_;
    std::chrono::seconds lifetime_;
    Now now_;
    mutable std::mutex mutex_;
    Map entries_;
};

}  // namespace kirvo::tls
