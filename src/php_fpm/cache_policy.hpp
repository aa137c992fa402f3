#pragma once
// What the FastCGI cache of a PHP location decides: whether a request skips the cache or the
// store (operator conditions), which methods use it, the key, how long an answer is kept by its
// status, which answers may be kept at all, how many uses a key needs before its answer is
// stored, and when an expired entry may still answer. Pure apart from the use counts and the
// refresh marks, which are shared by a worker's threads behind their own mutex.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "config/route_config.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "router/vars.hpp"

namespace kirvo::php_fpm {

// True when one template renders (trimmed) to something other than "" and "0"; later
// templates are not rendered.
bool fastcgi_cache_condition(std::span<const std::string> templates, const router::VarMap& vars);

// The lifetime of an answer with `status`: without lines 60 s for 200 only; otherwise the ttl
// of the first line that says "any" or lists the status; nothing when none does.
std::optional<std::uint64_t> fastcgi_cache_ttl(std::span<const config::FastcgiCacheValidity> valid,
                                               std::uint16_t status);

// No Set-Cookie, no Vary and no Cache-Control that forbids keeping, each unless `ignore` (lower
// case names) holds its name.
bool fastcgi_cacheable(const core::HeaderMap& headers, const std::set<std::string>& ignore);

// The tokens lower-cased, repeats merged.
std::set<std::string> fastcgi_use_stale_flags(std::span<const std::string> tokens);

// Whether a kept entry may answer instead of an attempt's outcome (the proxy cache's rule).
bool fastcgi_use_stale(std::span<const std::string> tokens, std::uint16_t status,
                       const std::optional<core::KirvoError>& error);

// An expired entry may answer while a refresh runs: no tokens at all, or "updating" among them.
bool fastcgi_use_stale_updating(std::span<const std::string> tokens);

// GET and HEAD with an empty list; otherwise a method the list names (any case).
bool fastcgi_cache_method_listed(std::span<const std::string> methods, std::string_view method);

// The key template rendered; the default key of the proxy cache (scheme and host, request URI,
// the headers) when no template is set or it renders empty.
std::string fastcgi_cache_key(const config::FastcgiCacheConfig& config, const router::VarMap& vars,
                              std::string_view scheme, std::string_view host, std::string_view request_uri,
                              const core::HeaderMap& headers);

// The stale window stored with an entry: its lifetime when background refresh or stale answers
// are configured, none otherwise.
std::optional<std::uint64_t> fastcgi_stale_allowance(const config::FastcgiCacheConfig& config, std::uint64_t ttl);

// The most bytes of an answer collected for storing: fastcgi_max_temp_file_size when set, else
// 64 MiB. A larger answer is passed on without being stored.
std::uint64_t fastcgi_store_limit(const std::optional<config::BufferConfig>& buffers);

// Keys that were asked for fewer times than their location's minimum, with their counts. The
// table keeps at most `max_keys` keys; when a new key would pass that, the key counted first
// is forgotten.
class FastcgiCacheUses {
public:
    static constexpr std::size_t DEFAULT_MAX_KEYS = 100'000;
    explicit FastcgiCacheUses(std::size_t max_keys = DEFAULT_MAX_KEYS) : max_keys_(max_keys) {}

    // Counts one use of `key`: true when the count reaches `min_uses` (the key then starts
    // again from nothing).
    bool count_use(const std::string& key, std::uint32_t min_uses);
    std::optional<std::uint32_t> count_of(const std::string& key) const;
    std::size_t size() const;

private:
    struct Entry {
        std::uint32_t count = 0;
        std::list<std::string>::iterator age;
    };
    std::size_t max_keys_;
    mutable std::mutex mutex_;
    std::list<std::string> oldest_first_;
    std::unordered_map<std::string, Entry> counts_;
};

// A min_uses of 0 or 1 stores at once without counting; otherwise every `min_uses`-th use of
// "{site}|{key}" is stored.
bool should_store_fastcgi_cache(FastcgiCacheUses& uses, std::string_view site, std::string_view key,
                                std::uint32_t min_uses);

class FastcgiRefreshMarks;

// One running background refresh of a key; the key is free again when the mark goes, however
// the refresh ended.
class FastcgiRefreshMark {
public:
    FastcgiRefreshMark(std::shared_ptr<FastcgiRefreshMarks> marks, std::string key)
        : marks_(std::move(marks)), key_(std::move(key)) {}
    FastcgiRefreshMark(FastcgiRefreshMark&&) noexcept = default;
    FastcgiRefreshMark& operator=(FastcgiRefreshMark&&) = delete;
    FastcgiRefreshMark(const FastcgiRefreshMark&) = delete;
    FastcgiRefreshMark& operator=(const FastcgiRefreshMark&) = delete;
    ~FastcgiRefreshMark();

private:
    std::shared_ptr<FastcgiRefreshMarks> marks_;
    std::string key_;
};

// The keys ("{site}|{cache key}") whose background refresh is running in this worker.
class FastcgiRefreshMarks : public std::enable_shared_from_this<FastcgiRefreshMarks> {
public:
    // The mark of `key`, or nothing when a refresh of it is already running.
    std::optional<FastcgiRefreshMark> try_mark(std::string key);
    bool running(const std::string& key) const;

private:
    friend class FastcgiRefreshMark;
    void release(const std::string& key) noexcept;

    mutable std::mutex mutex_;
    std::unordered_set<std::string> running_;
};

}  // namespace kirvo::php_fpm
