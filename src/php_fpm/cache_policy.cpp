/*
 * Decides from configuration, request variables and response headers how a FastCGI answer is
 * keyed, kept and reused. Most decisions are stateless functions, some handing over to the proxy
 * cache's rules. Shared state sits in two mutex-guarded tables: use counts, which delay storing
 * until a key was asked for often enough, and running refreshes, where a mark holds its key until
 * it is destroyed.
 */
#include "php_fpm/cache_policy.hpp"

#include "cache/proxy_policy.hpp"
#include "cache/store.hpp"
#include "core/text.hpp"

namespace kirvo::php_fpm {

bool fastcgi_cache_condition(std::span<const std::string> templates, const router::VarMap& vars) {
    for (const std::string& t : templates) {
        const std::string rendered = router::render_vars(t, vars);
        const std::string_view v = core::trim_ascii(rendered);
        // Only "" and "0" count as false after trimming: " 0 " does not match, while "00" or "off"
        // does.
        if (!v.empty() && v != "0") return true;
    }
    return false;
}

std::optional<std::uint64_t> fastcgi_cache_ttl(std::span<const config::FastcgiCacheValidity> valid,
                                               std::uint16_t status) {
    if (valid.empty()) {
        if (status == 200) return 60;
        return std::nullopt;
    }
    for (const config::FastcgiCacheValidity& v : valid) {
        // Order matters: an "any" line with ttl 10 before a 404 line with ttl 60 gives a 404 the
        // ttl 10.
        if (v.any) return v.ttl;
        for (const std::uint16_t s : v.statuses)
            if (s == status) return v.ttl;
    }
    return std::nullopt;
}

bool fastcgi_cacheable(const core::HeaderMap& headers, const std::set<std::string>& ignore) {
    if (!ignore.contains("set-cookie") && headers.contains("set-cookie")) return false;
    if (!ignore.contains("cache-control") && cache::cache_control_forbids_store(headers)) return false;
    if (!ignore.contains("vary") && headers.contains("vary")) return false;
    return true;
}

std::set<std::string> fastcgi_use_stale_flags(std::span<const std::string> tokens) {
    std::set<std::string> out;
    for (const std::string& t : tokens) out.insert(core::to_ascii_lower(t));
    return out;
}

bool fastcgi_use_stale(std::span<const std::string> tokens, std::uint16_t status,
                       const std::optional<core::KirvoError>& error) {
    return cache::proxy_use_stale(tokens, status, error);
}

bool fastcgi_use_stale_updating(std::span<const std::string> tokens) {
    if (tokens.empty()) return true;
    return fastcgi_use_stale_flags(tokens).contains("updating");
}

bool fastcgi_cache_method_listed(std::span<const std::string> methods, std::string_view method) {
    // The default pair is compared exactly, so "get" matches only through a configured list.
    if (methods.empty()) return method == "GET" || method == "HEAD";
    for (const std::string& m : methods)
        if (core::iequals(m, method)) return true;
    return false;
}

std::string fastcgi_cache_key(const config::FastcgiCacheConfig& config, const router::VarMap& vars,
                              std::string_view scheme, std::string_view host, std::string_view request_uri,
                              const core::HeaderMap& headers) {
    if (config.fastcgi_cache_key) {
        std::string rendered = router::render_vars(*config.fastcgi_cache_key, vars);
        // An empty key would put unrelated requests under one entry.
        if (!rendered.empty()) return rendered;
    }
    return cache::CacheStore::request_key(scheme, host, request_uri, headers);
}

std::optional<std::uint64_t> fastcgi_stale_allowance(const config::FastcgiCacheConfig& config, std::uint64_t ttl) {
    if (config.fastcgi_cache_background_update || !config.fastcgi_cache_use_stale.empty()) return ttl;
    return std::nullopt;
}

std::uint64_t fastcgi_store_limit(const std::optional<config::BufferConfig>& buffers) {
    if (buffers && buffers->fastcgi_max_temp_file_size) return *buffers->fastcgi_max_temp_file_size;
    return cache::UNLIMITED_COLLECT_MAX;
}

// With min_uses 3, successive calls for a key return false, false, true, and the third removes it.
// Both containers hold the same keys and must change together under the lock.
bool FastcgiCacheUses::count_use(const std::string& key, std::uint32_t min_uses) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end()) {
        if (min_uses <= 1) return true;
        // With no room at all, the loop below would read the front of an empty list.
        if (max_keys_ == 0) return false;
        while (counts_.size() >= max_keys_) {
            // The map entry goes first, since its key is read from the list node that pop_front
            // destroys.
            counts_.erase(oldest_first_.front());
            oldest_first_.pop_front();
        }
        // Later uses don't move the key, so eviction follows first use, not latest. The stored
        // list iterator stays valid while other nodes come and go.
        oldest_first_.push_back(key);
        it = counts_.emplace(key, Entry{0, std::prev(oldest_first_.end())}).first;
    }
    if (++it->second.count < min_uses) return false;
    oldest_first_.erase(it->second.age);
    counts_.erase(it);
    return true;
}

std::optional<std::uint32_t> FastcgiCacheUses::count_of(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(key);
    if (it == counts_.end()) return std::nullopt;
    return it->second.count;
}

std::size_t FastcgiCacheUses::size() const {
    std::lock_guard lock(mutex_);
    return counts_.size();
}

bool should_store_fastcgi_cache(FastcgiCacheUses& uses, std::string_view site, std::string_view key,
                                std::uint32_t min_uses) {
    if (min_uses <= 1) return true;
    std::string counted;
    counted.reserve(site.size() + 1 + key.size());
    counted.append(site).append("|").append(key);
    return uses.count_use(counted, min_uses);
}

FastcgiRefreshMark::~FastcgiRefreshMark() {
    // A moved-from mark holds a null pointer, so a key is released once, by the last owner.
    if (marks_) marks_->release(key_);
}

std::optional<FastcgiRefreshMark> FastcgiRefreshMarks::try_mark(std::string key) {
    {
        std::lock_guard lock(mutex_);
        // Testing and inserting in one step under the lock lets only one of several concurrent
        // callers win. The set copies the key, which the mark then takes over.
        if (!running_.insert(key).second) return std::nullopt;
    }
    // The mark shares ownership, so the table outlives it; this object must itself be held by a
    // shared_ptr.
    return FastcgiRefreshMark(shared_from_this(), std::move(key));
}

bool FastcgiRefreshMarks::running(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return running_.contains(key);
}

void FastcgiRefreshMarks::release(const std::string& key) noexcept {
    std::lock_guard lock(mutex_);
    running_.erase(key);
}

}  // namespace kirvo::php_fpm
