#include "cache/store.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>

#include "core/async.hpp"
#include "core/paths.hpp"
#include "core/recent_table.hpp"
#include "core/text.hpp"

namespace kirvo::cache {

namespace asio = boost::asio;

namespace {

std::atomic<std::int64_t> g_reuse_window_ns{2'000'000};

// Enough for the hot entries of a busy thread; each holds at most `HELD_BODY_LIMIT` bytes.
constexpr std::size_t kRecentEntries = 64;

// Fresh entries this thread read in the last moments, with their bodies held in memory (no
// descriptor). An entry is reused only within the window, and only while it is still fresh.
core::RecentTable<CachedResponse>& recent_entries() {
    thread_local core::RecentTable<CachedResponse> table{kRecentEntries, g_reuse_window_ns};
    return table;
}

// On a file system that cannot tell whether a read would wait (an overlay, a network file
// system), an entry this thread read within the last second counts as in memory and is read
// on the thread: pages read a moment ago leave the page cache only under a memory pressure that
// makes every read wait anyway. Others are read on the pool.
std::atomic<std::int64_t> g_warm_window_ns{1'000'000'000};
constexpr std::size_t kWarmEntries = 1024;

core::RecentTable<bool>& warm_entries() {
    thread_local core::RecentTable<bool> table{kWarmEntries, g_warm_window_ns};
    return table;
}

// The store's root, the site and the key, apart: two stores never meet each other's entries.
std::string_view recent_key(const std::string& root, std::string_view site, std::string_view key) {
    thread_local std::string buf;
    buf.assign(root);
    buf.push_back('\0');
    buf.append(site);
    buf.push_back('\0');
    buf.append(key);
    return buf;
}

using files::Fd;
using files::file_error;

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return out;
}

// Whether the kernel has RESOLVE_CACHED (5.12 on); without it a lookup opens the usual way.
std::atomic<bool> g_resolve_cached{true};

// Opens an entry file for reading. Without waiting: only when every step of its path is in the
// kernel's caches (else EAGAIN), since a step that is not means reading a directory from disk.
int open_entry_file(const std::string& path, bool nowait) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    if (nowait && g_resolve_cached.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = kFlags;
        how.resolve = RESOLVE_CACHED;
        const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EINVAL)) return static_cast<int>(fd);
        g_resolve_cached.store(false, std::memory_order_relaxed);
    }
    return ::open(path.c_str(), kFlags);
}

// Reads exactly `n` bytes from the start of `fd`: 0, an errno, or -1 when the file is shorter.
// Without waiting, only from the page cache: EAGAIN when part of it is not there, EOPNOTSUPP
// when the file system cannot tell.
int read_start(int fd, char* dst, std::size_t n, bool nowait) {
    if (!nowait) return core::pread_exact(fd, dst, n, 0);
    for (std::size_t done = 0; done < n;) {
        struct iovec iov {dst + done, n - done};
        const ssize_t r = ::preadv2(fd, &iov, 1, static_cast<off_t>(done), RWF_NOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return -1;
        done += static_cast<std::size_t>(r);
    }
    return 0;
}

bool memory_file_system(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

// The read of an entry on the blocking pool (a named type: see `core::TeeWrite`).
struct ColdEntryRead {
    const CacheStore* store;
    std::string site;
    std::string key;
    core::Result<std::optional<CachedResponse>> operator()() const { return store->read_entry(site, key, unix_now()); }
};

namespace files {

void forget_recent_entry(std::string_view id) { recent_entries().erase(id); }

}  // namespace files

std::uint64_t unix_now() noexcept {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

CacheStore::CacheStore(std::optional<std::string> root) : root_(root ? std::move(*root) : std::string(core::CACHE_DIR)) {}

std::string CacheStore::cache_key_with_headers(std::string_view first, std::string_view second,
                                               const core::HeaderMap& headers) {
    std::string key;
    key.reserve(first.size() + second.size() + 96);
    key.append(first).append("|").append(second);
    for (std::string_view name : {"accept", "accept-language", "origin", "x-feature-flags"}) {
        key.append("|").append(name).append("=");
        if (auto v = headers.get_text(name)) key.append(*v);
    }
    return key;
}

EntryPaths CacheStore::paths_for(std::string_view site, std::string_view key) const {
    const std::string h = sha256_hex(key);
    std::string base = root_;
    if (base.empty() || base.back() != '/') base.push_back('/');
    base.append(site).append("/").append(h, 0, 2).append("/").append(h);
    return EntryPaths{base + ".meta", base + ".body"};
}

std::string CacheStore::request_key(std::string_view scheme, std::string_view host, std::string_view request_uri,
                                    const core::HeaderMap& headers) {
    std::string first;
    first.reserve(scheme.size() + 3 + host.size());
    first.append(scheme).append("://").append(host);
    return cache_key_with_headers(first, request_uri, headers);
}

core::Result<std::optional<CachedResponse>> CacheStore::read_entry(std::string_view site, std::string_view key,
                                                                   std::uint64_t now) const {
    bool would_block = false;
    return read_files(paths_for(site, key), now, false, would_block);
}

core::Result<std::optional<CachedResponse>> CacheStore::read_files(const EntryPaths& paths, std::uint64_t now,
                                                                   bool nowait, bool& would_block) const {
    using Found = std::optional<CachedResponse>;
    NowaitReads mode = nowait_reads_.load(std::memory_order_relaxed);
    if (nowait && mode == NowaitReads::No) {
        would_block = true;
        return Found{};
    }
    // Reads the start of a file; on a file system that cannot tell whether a read would wait,
    // settles how this store reads from then on.
    auto read = [&](int fd, char* dst, std::size_t n) -> int {
        const bool try_nowait = nowait && mode != NowaitReads::Memory;
        int err = read_start(fd, dst, n, try_nowait);
        if (try_nowait && err == EOPNOTSUPP) {
            mode = memory_file_system(fd) ? NowaitReads::Memory : NowaitReads::No;
            nowait_reads_.store(mode, std::memory_order_relaxed);
            err = mode == NowaitReads::Memory ? read_start(fd, dst, n, false) : EAGAIN;
        } else if (try_nowait && err == 0 && mode == NowaitReads::Unknown) {
            mode = NowaitReads::Yes;
            nowait_reads_.store(mode, std::memory_order_relaxed);
        }
        return err;
    };
    auto unreadable = [&](const std::string& path, int err) -> core::Result<Found> {
        if (nowait && (err == EAGAIN || err == EWOULDBLOCK)) {
            would_block = true;
            return Found{};
        }
        return file_error("failed to read cache file", path, err);
    };

    // A rewrite renames the new body into place, then the new metadata. A reader that met the
    // old metadata and the new body sees the metadata path change (or the length disagree) and
    // looks again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd meta(open_entry_file(paths.metadata, nowait));
        if (!meta.valid()) {
            if (errno == ENOENT) return Found{};
            return unreadable(paths.metadata, errno);
        }
        struct stat meta_st {};
        if (::fstat(meta.get(), &meta_st) != 0) return file_error("failed to read cache file", paths.metadata, errno);
        // Entry files are replaced, never written in place: the size is the document's.
        std::string text(static_cast<std::size_t>(meta_st.st_size), '\0');
        if (int err = read(meta.get(), text.data(), text.size()); err != 0) {
            if (err < 0) continue;
            return unreadable(paths.metadata, err);
        }

        Fd body(open_entry_file(paths.body, nowait));
        if (!body.valid()) {
            if (errno == ENOENT) return Found{};
            return unreadable(paths.body, errno);
        }
        struct stat body_st {};
        if (::fstat(body.get(), &body_st) != 0) return file_error("failed to read cache file", paths.body, errno);
        if (!S_ISREG(body_st.st_mode)) return file_error("failed to read cache file", paths.body, EISDIR);

        // The path was resolved a moment ago: its steps are in the kernel's caches.
        struct stat now_st {};
        if (::stat(paths.metadata.c_str(), &now_st) != 0 || now_st.st_ino != meta_st.st_ino ||
            now_st.st_dev != meta_st.st_dev)
            continue;

        KIRVO_TRY(CacheMetadata metadata, parse_metadata(text));
        const auto size = static_cast<std::uint64_t>(body_st.st_size);
        if (auto declared = stored_length(metadata.headers); declared && *declared != size) continue;

        std::shared_ptr<const core::FileHandle> file;
        if (size <= HELD_BODY_LIMIT) {
            std::string bytes(static_cast<std::size_t>(size), '\0');
            if (int err = read(body.get(), bytes.data(), bytes.size()); err != 0) {
                if (err < 0) continue;
                return unreadable(paths.body, err);
            }
            // Held whole: readers take the bytes from memory and never need the descriptor.
            file = std::make_shared<const core::FileHandle>(-1, std::move(bytes));
        } else {
            file = std::make_shared<const core::FileHandle>(body.take());
        }
        CachedResponse entry;
        entry.expired = now >= metadata.expires_at;
        entry.metadata = std::move(metadata);
        entry.body = std::move(file);
        entry.body_size = size;
        return Found(std::move(entry));
    }
    return Found{};
}

core::Status CacheStore::write_entry(std::string_view site, std::string_view key, std::uint16_t status,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body, std::uint64_t ttl_secs,
                                     std::optional<std::uint64_t> stale_secs, std::uint64_t now) const {
    EntryFill fill(paths_for(site, key), FillHead{status, headers, ttl_secs, stale_secs});
    if (!body.empty()) KIRVO_TRY_VOID(fill.append_bytes(body));
    return fill.commit(body.size(), now);
}

std::shared_ptr<EntryFill> CacheStore::open_fill(std::string_view site, std::string_view key, FillHead head) const {
    return std::make_shared<EntryFill>(paths_for(site, key), std::move(head),
                                       std::string(recent_key(root_, site, key)));
}

std::optional<CachedResponse> CacheStore::lookup_now(std::string_view site, std::string_view key, bool& cold) const {
    cold = false;
    const std::uint64_t now = unix_now();
    const std::int64_t now_ns = core::coarse_now_ns();
    auto& recent = recent_entries();
    const std::string_view id = recent_key(root_, site, key);
    if (CachedResponse* seen = recent.find(id, now_ns)) {
        if (now < seen->metadata.expires_at) return *seen;
        recent.erase(id);
    }
    try {
        const bool blind = nowait_reads_.load(std::memory_order_relaxed) == NowaitReads::No;
        const bool warm = blind && warm_entries().find(id, now_ns) != nullptr;
        bool would_block = false;
        core::Result<std::optional<CachedResponse>> found =
            read_files(paths_for(site, key), now, !warm, would_block);
        if (would_block) {
            cold = true;
            return std::nullopt;
        }
        if (found.ok()) {
            const std::optional<CachedResponse>& entry = found.value();
            if (entry && !entry->expired && entry->body->held_bytes(0, entry->body_size))
                recent.remember(id, *entry, now_ns);
            if (entry && warm) warm_entries().remember(id, true, now_ns);
            return std::move(found).value();
        }
    } catch (const std::exception&) {
    }
    // Unreadable or damaged: the request goes to the backend and its answer replaces the entry.
    return std::nullopt;
}

asio::awaitable<std::optional<CachedResponse>> CacheStore::lookup_cold(asio::thread_pool& pool, std::string site,
                                                                      std::string key) const {
    std::optional<CachedResponse> entry;
    // Named: g++ 12 mishandles a temporary written inside the `co_await` expression.
    ColdEntryRead read{this, site, key};
    try {
        core::Result<std::optional<CachedResponse>> found = co_await core::run_blocking(pool, std::move(read));
        if (found.ok()) entry = std::move(found).value();
    } catch (const std::exception&) {
    }
    const std::int64_t now_ns = core::coarse_now_ns();
    const std::string_view id = recent_key(root_, site, key);
    if (entry && !entry->expired && entry->body->held_bytes(0, entry->body_size))
        recent_entries().remember(id, *entry, now_ns);
    if (entry && nowait_reads_.load(std::memory_order_relaxed) == NowaitReads::No)
        warm_entries().remember(id, true, now_ns);
    co_return entry;
}

void bind_recent_entries(boost::asio::any_io_executor executor) { recent_entries().bind(std::move(executor)); }

void release_recent_entries() { recent_entries().release(); }

void set_entry_reuse_window(std::chrono::nanoseconds window) noexcept {
    g_reuse_window_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace kirvo::cache
