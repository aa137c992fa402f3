#pragma once
// What the response cache of a proxy location decides: which requests may use it, which
// answers may be kept and for how long, when a kept answer may stand in for a failed backend,
// and how an entry becomes a response again. Pure apart from the clock reading of
// `stale_entry_valid`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/store.hpp"
#include "config/route_config.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"

namespace kirvo::cache {

// GET or HEAD, without Authorization and without Cookie.
bool proxy_cacheable_request(std::string_view method, const core::HeaderMap& headers);

// No Set-Cookie, no Vary, and no Cache-Control value that forbids keeping the answer.
bool proxy_cacheable_response(const core::HeaderMap& headers);

// A Cache-Control value holds "no-cache", "no-store" or "private" (any case). Every value
// counts; one that is not text forbids too, since what it says cannot be known.
bool cache_control_forbids_store(const core::HeaderMap& headers);

// Whether a kept entry may answer instead of the attempt's outcome: `status` 0 with the error
// of a failed attempt, or the backend's status without one. "off" anywhere wins.
bool proxy_use_stale(std::span<const std::string> tokens, std::uint16_t status,
                     const std::optional<core::KirvoError>& error);

// Fresh, expired without a stale window, or still before `stale_until`.
bool stale_entry_valid(const CachedResponse& entry, std::uint64_t now);
bool stale_entry_valid(const CachedResponse& entry);

// The stored status (200 when outside 100..999), the stored headers that are valid (a repeated
// name keeps its last value), the body file shared as it is.
core::Response response_from_cache(const CachedResponse& entry);

// The routing path (without its query) starts with one of the entries, byte for byte.
bool proxy_cache_bypassed(std::span<const std::string> bypass, std::string_view routing_path);

// The most bytes of an answer that may be collected for storing: the first of
// proxy_buffer_size, proxy_busy_buffers_size and proxy_buffers (count x size, saturating) that
// is set; nothing when none is.
std::optional<std::uint64_t> proxy_cache_size_limit(const std::optional<config::BufferConfig>& buffers);

// Without a limit of the location, an answer is collected up to this size and passed on
// without being stored when it is larger.
inline constexpr std::uint64_t UNLIMITED_COLLECT_MAX = 64ull * 1024 * 1024;

struct CacheLifetimes {
    std::uint64_t ttl = 60;
    std::optional<std::uint64_t> stale;
};
// ttl: proxy_cache_valid, else 60 s. The stale window: stale_secs, else the ttl when stale
// answers are configured, else none.
CacheLifetimes proxy_cache_lifetimes(const config::CacheConfig& cache);

}  // namespace kirvo::cache
