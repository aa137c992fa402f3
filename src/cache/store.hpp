#pragma once
// The on-disk store of complete responses, shared by the proxy and FastCGI caches: one entry
// per site and cache key, two files each ({root}/{site}/{h[0..2]}/{h}.meta and .body, h the
// SHA-256 of the key), and the worker's fill locks.
//
// Entries are written to temporary files and renamed into place, body first, so a reader sees
// either the old or the new file, never a half-written one. An entry that cannot be read or
// parsed is a miss (the next fill overwrites it). File work runs on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/fill_locks.hpp"
#include "cache/metadata.hpp"
#include "core/body.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"

namespace kirvo::cache {

// How long a request waits for another one's fill before it asks the backend itself.
inline constexpr std::chrono::seconds FILL_LOCK_WAIT{5};

// Bodies up to this size are read into memory with the lookup (no descriptor kept).
inline constexpr std::uint64_t HELD_BODY_LIMIT = 16 * 1024;

// One entry as a lookup found it. The body is the open body file: its bytes never change,
// since a rewrite replaces the file instead of writing into it.
struct CachedResponse {
    CacheMetadata metadata;
    std::shared_ptr<const core::FileHandle> body;
    std::uint64_t body_size = 0;
    bool expired = false;  // now >= expires_at at the lookup
};

struct EntryPaths {
    std::string metadata;
    std::string body;
};

// Whole seconds since the Unix epoch; a clock before 1970 reads 0.
std::uint64_t unix_now() noexcept;

// The calling thread's recently read entries (see `CacheStore::lookup`): tied to its event loop so
// that an idle thread drops them, and released before the loop goes away.
void bind_recent_entries(boost::asio::any_io_executor executor);
void release_recent_entries();
// How long a fresh entry read by a thread is reused by that thread without reading it again
// (2 ms by default; 0 turns reuse off).
void set_entry_reuse_window(std::chrono::nanoseconds window) noexcept;

class CacheStore {
public:
    // The root, as given; "/var/lib/kirvo/cache" when none is. Nothing is created yet.
    explicit CacheStore(std::optional<std::string> root = std::nullopt);

    const std::string& root() const noexcept { return root_; }

    // "{first}|{second}" then "|{name}={value}" for accept, accept-language, origin and
    // x-feature-flags: the first value of each when it is text, else empty.
    static std::string cache_key_with_headers(std::string_view first, std::string_view second,
                                              const core::HeaderMap& headers);

    EntryPaths paths_for(std::string_view site, std::string_view key) const;

    // The entry as it stands at `now`: nothing when either file is missing or the entry was
    // being replaced while it was read (twice in a row); an `Io` or `Json` error when a file
    // cannot be read or the document is damaged. Runs on the calling thread.
    // Bodies up to `HELD_BODY_LIMIT` bytes are read into memory; larger ones stay an open
    // descriptor.
    core::Result<std::optional<CachedResponse>> read_entry(std::string_view site, std::string_view key,
                                                           std::uint64_t now) const;
    // Writes the entry with expires_at = now + ttl and stale_until = expires_at + stale.
    // Runs on the calling thread.
    core::Status write_entry(std::string_view site, std::string_view key, std::uint16_t status,
                             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                             std::uint64_t ttl_secs, std::optional<std::uint64_t> stale_secs, std::uint64_t now) const;

    // The entry at the current second, looked up on the calling thread: two small files opened
    // and the metadata read (page-cache work, far cheaper than a trip to the blocking pool);
    // bodies above `HELD_BODY_LIMIT` stay an open descriptor. An entry it cannot read is a miss.
    // A fresh entry with a held body that this thread read within the reuse window is reused
    // (unless this thread stored the key since).
    std::optional<CachedResponse> lookup(std::string_view site, std::string_view key) const;
    // `write_entry` on the blocking pool at the current second.
    boost::asio::awaitable<core::Status> store(boost::asio::thread_pool& pool, std::string site, std::string key,
                                               std::uint16_t status,
                                               std::vector<std::pair<std::string, std::string>> headers,
                                               std::shared_ptr<const std::string> body, std::uint64_t ttl_secs,
                                               std::optional<std::uint64_t> stale_secs) const;

    // The fill lock of `lock_key` ("{site}|{cache key}"), or nothing after `limit`.
    boost::asio::awaitable<CacheLockGuard> acquire_lock(std::string lock_key,
                                                        std::chrono::steady_clock::duration limit = FILL_LOCK_WAIT) const {
        return locks_->acquire(std::move(lock_key), limit);
    }
    const FillLockTable& locks() const noexcept { return *locks_; }

private:
    std::string root_;
    std::shared_ptr<FillLockTable> locks_ = std::make_shared<FillLockTable>();
};

}  // namespace kirvo::cache
