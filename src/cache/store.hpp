#pragma once
// The on-disk store of complete responses, shared by the proxy and FastCGI caches: one entry
// per site and cache key, two files each ({root}/{site}/{h[0..2]}/{h}.meta and .body, h the
// SHA-256 of the key), and the worker's fill locks.
//
// Entries are written to temporary files and renamed into place, body first, so a reader sees
// either the old or the new file, never a half-written one (`EntryFill`). An entry that cannot
// be read or parsed is a miss (the next fill overwrites it). A lookup reads on the request's
// thread only what the kernel already holds in memory; the rest of the file work runs on the
// blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/entry_fill.hpp"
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
    // The default key of a request: `cache_key_with_headers` with "{scheme}://{host}" first, so
    // that an answer made for https (the backend saw it) never answers http, and the request's
    // path and query second.
    static std::string request_key(std::string_view scheme, std::string_view host, std::string_view request_uri,
                                   const core::HeaderMap& headers);

    EntryPaths paths_for(std::string_view site, std::string_view key) const;

    // The entry as it stands at `now`: nothing when either file is missing or the entry was
    // being replaced while it was read (twice in a row); an `Io` or `Json` error when a file
    // cannot be read or the document is damaged. Runs on the calling thread and may wait for
    // the disk. Bodies up to `HELD_BODY_LIMIT` bytes are read into memory; larger ones stay an
    // open descriptor.
    core::Result<std::optional<CachedResponse>> read_entry(std::string_view site, std::string_view key,
                                                           std::uint64_t now) const;
    // Writes the entry with expires_at = now + ttl and stale_until = expires_at + stale, on the
    // calling thread (an `EntryFill` given the whole body).
    core::Status write_entry(std::string_view site, std::string_view key, std::uint16_t status,
                             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                             std::uint64_t ttl_secs, std::optional<std::uint64_t> stale_secs, std::uint64_t now) const;

    // The entry at the current second, looked up on the calling thread without ever waiting for
    // the disk: the files are opened only when their path is in the kernel's caches and read
    // only from the page cache (on a file system that cannot tell, only when this thread read
    // the entry within the last second). When that is not so, `cold` is set and the lookup must
    // be made with `lookup_cold`. An entry that cannot be read is a
    // miss. A fresh entry with a held body that this thread read within the reuse window is
    // reused (unless this thread stored the key since).
    std::optional<CachedResponse> lookup_now(std::string_view site, std::string_view key, bool& cold) const;
    // The same lookup with its file work on the blocking pool.
    boost::asio::awaitable<std::optional<CachedResponse>> lookup_cold(boost::asio::thread_pool& pool, std::string site,
                                                                      std::string key) const;

    // A fill of the entry (see `EntryFill`); nothing is written until it is given bytes.
    std::shared_ptr<EntryFill> open_fill(std::string_view site, std::string_view key, FillHead head) const;

    // The fill lock of `lock_key` ("{site}|{cache key}"), or nothing after `limit`.
    boost::asio::awaitable<CacheLockGuard> acquire_lock(std::string lock_key,
                                                        std::chrono::steady_clock::duration limit = FILL_LOCK_WAIT) const {
        return locks_->acquire(std::move(lock_key), limit);
    }
    const FillLockTable& locks() const noexcept { return *locks_; }

    // Whether reads of the cache's file system can be tried without waiting: unknown until the
    // first lookup, then yes (the kernel tells), memory (a memory file system: reads never
    // wait), or no (the kernel cannot tell: every lookup goes to the pool).
    enum class NowaitReads { Unknown, Yes, Memory, No };

private:
    core::Result<std::optional<CachedResponse>> read_files(const EntryPaths& paths, std::uint64_t now, bool nowait,
                                                           bool& would_block) const;
    std::string root_;
    mutable std::atomic<NowaitReads> nowait_reads_{NowaitReads::Unknown};
    std::shared_ptr<FillLockTable> locks_ = std::make_shared<FillLockTable>();
};

}  // namespace kirvo::cache
