/*
 * Holds the decisions around caching proxied answers: which requests and responses qualify, when
 * an old entry may stand in for a failure, how long entries live and how large they may get. The
 * functions keep no state and work on headers, configuration and entries passed in.
 * response_from_cache goes the other way and rebuilds a response from a stored entry.
 */
#include "cache/proxy_policy.hpp"

#include <set>

#include "core/text.hpp"

namespace kirvo::cache {

bool proxy_cacheable_request(std::string_view method, const core::HeaderMap& headers) {
    // The comparison is case-sensitive, so a method spelled get does not qualify.
    if (method != "GET" && method != "HEAD") return false;
    return !headers.contains("authorization") && !headers.contains("cookie");
}

bool proxy_cacheable_response(const core::HeaderMap& headers) {
    if (headers.contains("set-cookie") || headers.contains("vary")) return false;
    return !cache_control_forbids_store(headers);
}

bool cache_control_forbids_store(const core::HeaderMap& headers) {
    for (std::string_view value : headers.get_all("cache-control")) {
        // A value that cannot be read as visible text counts as forbidding storage.
        if (!core::is_visible_header_value(value)) return true;
        // Matches anywhere in the value, whatever the case: both "max-age=60, Private" and a
        // directive with an argument such as no-cache="x" forbid storing.
        for (std::string_view word : {"no-cache", "no-store", "private"})
            if (core::icontains(value, word)) return true;
    }
    return false;
}

bool proxy_use_stale(std::span<const std::string> tokens, std::uint16_t status,
                     const std::optional<core::KirvoError>& error) {
    if (tokens.empty()) return false;
    std::set<std::string> set;
    for (const std::string& t : tokens) set.insert(core::to_ascii_lower(t));
    // off wins over the other tokens, wherever it stands in the list.
    if (set.contains("off")) return false;
    // timeout is recognised by the error's text, while error covers every failure. If neither
    // applies, the status below still decides.
    if (error) {
        if (set.contains("timeout") && core::icontains(error->display(), "timeout")) return true;
        if (set.contains("error")) return true;
    }
    switch (status) {
    case 403: case 404: case 500: case 502: case 503: case 504:
        // Status 502 needs the token http_502. A status outside the cases above is refused even if
        // a token names it.
        return set.contains("http_" + std::to_string(status));
    default:
        return false;
    }
}

bool stale_entry_valid(const CachedResponse& entry, std::uint64_t now) {
    if (!entry.expired || !entry.metadata.stale_until) return true;
    // The bound is exclusive: with stale_until 1090 an expired entry is usable at 1089 and no
    // longer at 1090.
    return now < *entry.metadata.stale_until;
}

bool stale_entry_valid(const CachedResponse& entry) { return stale_entry_valid(entry, unix_now()); }

namespace {

bool storable_value(std::string_view v) {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

core::Response response_from_cache(const CachedResponse& entry) {
    core::Response r;
    const std::uint16_t status = entry.metadata.status;
    // A stored status such as 42 is no valid three-digit code and is answered as 200.
    r.status = status >= 100 && status <= 999 ? status : 200;
    // Pairs with a malformed name or with control bytes other than tab in the value are left out,
    // so that a damaged entry cannot break up the response head.
    for (const auto& [name, value] : entry.metadata.headers)
        if (core::is_token(name) && storable_value(value)) r.headers.set(name, value);
    if (entry.body) r.body = core::Body(core::FileRange{entry.body, 0, entry.body_size});
    return r;
}

bool proxy_cache_bypassed(std::span<const std::string> bypass, std::string_view routing_path) {
    const std::string_view path = routing_path.substr(0, routing_path.find('?'));
    // A plain prefix test without regard to segments: /api also covers /apis, and an empty prefix
    // covers every path.
    for (const std::string& prefix : bypass)
        if (path.starts_with(prefix)) return true;
    return false;
}

std::optional<std::uint64_t> proxy_cache_size_limit(const std::optional<config::BufferConfig>& buffers) {
    if (!buffers) return std::nullopt;
    if (buffers->proxy_buffer_size) return buffers->proxy_buffer_size;
    if (buffers->proxy_busy_buffers_size) return buffers->proxy_busy_buffers_size;
    if (const auto& b = buffers->proxy_buffers) {
        // The division detects an overflow before multiplying and needs a size other than 0. 8
        // buffers of 4096 give a limit of 32768.
        if (b->size != 0 && b->count > UINT64_MAX / b->size) return UINT64_MAX;
        return b->count * b->size;
    }
    return std::nullopt;
}

CacheLifetimes proxy_cache_lifetimes(const config::CacheConfig& cache) {
    CacheLifetimes out;
    out.ttl = cache.proxy_cache_valid.value_or(60);
    // An explicit stale time wins, even over an empty use_stale list. Otherwise a list that is set
    // makes entries stale for as long as they were fresh: 60 and 60 by default.
    if (cache.stale_secs)
        out.stale = cache.stale_secs;
    else if (!cache.proxy_cache_use_stale.empty())
        out.stale = out.ttl;
    return out;
}

}  // namespace kirvo::cache
