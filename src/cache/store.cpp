#include "cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int take() noexcept { return std::exchange(fd_, -1); }
    bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

core::KirvoError file_error(std::string_view what, const std::string& path, int err) {
    return core::KirvoError::io(core::IoError::custom(
        err, fmt::format("{} {}: {}", what, path, core::IoError::from_errno(err).message)));
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Reads what is left of the open file; an errno on failure.
int read_all(int fd, std::string& out) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Creates `dir` and its missing ancestors, private to the worker user.
int make_private_dirs(const std::string& dir) {
    for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string prefix = pos == std::string::npos ? dir : dir.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0700) != 0) {
            const int err = errno;
            struct stat st {};
            if (err != EEXIST) return err;
            if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
        }
        if (pos == std::string::npos) return 0;
    }
}

// Writes `bytes` to a new file beside `path` and renames it into place, so that readers find
// either the file that was there or the complete new one. The temporary file is removed when
// anything fails.
core::Status replace_file(const std::string& path, std::string_view bytes) {
    static std::atomic<std::uint64_t> counter{0};
    const std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), counter.fetch_add(1));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return file_error("failed to create cache file", tmp, errno);
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && err == 0;) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            err = errno;
        else if (n == 0)
            err = EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::close(fd.take()) != 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return file_error("failed to write cache file", path, err);
    }
    return {};
}

std::optional<std::uint64_t> stored_length(const CacheMetadata& m) {
    for (const auto& [name, value] : m.headers)
        if (core::iequals(name, "content-length")) return core::parse_plain_u64(core::trim_ascii(value));
    return std::nullopt;
}

std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [n, v] : headers)
        if (core::iequals(n, name)) return v;
    return std::nullopt;
}

}  // namespace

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

core::Result<std::optional<CachedResponse>> CacheStore::read_entry(std::string_view site, std::string_view key,
                                                                   std::uint64_t now) const {
    const EntryPaths paths = paths_for(site, key);
    // A rewrite renames the new body into place, then the new metadata. A reader that met the
    // old metadata and the new body sees the metadata path change (or the length disagree) and
    // looks again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd meta(::open(paths.metadata.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!meta.valid()) {
            if (errno == ENOENT) return std::optional<CachedResponse>{};
            return file_error("failed to read cache file", paths.metadata, errno);
        }
        struct stat meta_st {};
        if (::fstat(meta.get(), &meta_st) != 0) return file_error("failed to read cache file", paths.metadata, errno);
        std::string text;
        if (int err = read_all(meta.get(), text); err != 0)
            return file_error("failed to read cache file", paths.metadata, err);

        Fd body(::open(paths.body.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!body.valid()) {
            if (errno == ENOENT) return std::optional<CachedResponse>{};
            return file_error("failed to read cache file", paths.body, errno);
        }
        struct stat body_st {};
        if (::fstat(body.get(), &body_st) != 0) return file_error("failed to read cache file", paths.body, errno);
        if (!S_ISREG(body_st.st_mode)) return file_error("failed to read cache file", paths.body, EISDIR);

        struct stat now_st {};
        if (::stat(paths.metadata.c_str(), &now_st) != 0 || now_st.st_ino != meta_st.st_ino ||
            now_st.st_dev != meta_st.st_dev)
            continue;

        KIRVO_TRY(CacheMetadata metadata, parse_metadata(text));
        const auto size = static_cast<std::uint64_t>(body_st.st_size);
        if (auto declared = stored_length(metadata); declared && *declared != size) continue;

        std::shared_ptr<const core::FileHandle> file;
        if (size <= HELD_BODY_LIMIT) {
            std::string bytes(static_cast<std::size_t>(size), '\0');
            if (int err = core::pread_exact(body.get(), bytes.data(), bytes.size(), 0); err != 0)
                return file_error("failed to read cache file", paths.body, err < 0 ? EIO : err);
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
        return std::optional<CachedResponse>(std::move(entry));
    }
    return std::optional<CachedResponse>{};
}

core::Status CacheStore::write_entry(std::string_view site, std::string_view key, std::uint16_t status,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body, std::uint64_t ttl_secs,
                                     std::optional<std::uint64_t> stale_secs, std::uint64_t now) const {
    const EntryPaths paths = paths_for(site, key);
    const std::string dir = paths.metadata.substr(0, paths.metadata.rfind('/'));
    if (int err = make_private_dirs(dir); err != 0) return file_error("failed to create cache directory", dir, err);

    CacheMetadata m;
    m.status = status;
    m.headers = headers;
    m.expires_at = now + ttl_secs < now ? UINT64_MAX : now + ttl_secs;
    if (stale_secs) m.stale_until = m.expires_at + *stale_secs < m.expires_at ? UINT64_MAX : m.expires_at + *stale_secs;
    m.etag = first_value(headers, "etag");
    m.last_modified = first_value(headers, "last-modified");
    const std::string document = write_metadata(m);

    KIRVO_TRY_VOID(replace_file(paths.body, body));
    return replace_file(paths.metadata, document);
}

std::optional<CachedResponse> CacheStore::lookup(std::string_view site, std::string_view key) const {
    const std::uint64_t now = unix_now();
    const std::int64_t now_ns = core::coarse_now_ns();
    auto& recent = recent_entries();
    const std::string_view id = recent_key(root_, site, key);
    if (CachedResponse* seen = recent.find(id, now_ns)) {
        if (now < seen->metadata.expires_at) return *seen;
        recent.erase(id);
    }
    try {
        core::Result<std::optional<CachedResponse>> found = read_entry(site, key, now);
        if (found.ok()) {
            const std::optional<CachedResponse>& entry = found.value();
            if (entry && !entry->expired && entry->body->held_bytes(0, entry->body_size))
                recent.remember(id, *entry, now_ns);
            return std::move(found).value();
        }
    } catch (const std::exception&) {
    }
    // Unreadable or damaged: the request goes to the backend and its answer replaces the entry.
    return std::nullopt;
}

asio::awaitable<core::Status> CacheStore::store(asio::thread_pool& pool, std::string site, std::string key,
                                                std::uint16_t status,
                                                std::vector<std::pair<std::string, std::string>> headers,
                                                std::shared_ptr<const std::string> body, std::uint64_t ttl_secs,
                                                std::optional<std::uint64_t> stale_secs) const {
    const std::string recent_id(recent_key(root_, site, key));
    auto job = [this, site = std::move(site), key = std::move(key), status, headers = std::move(headers),
                body = std::move(body), ttl_secs, stale_secs] {
        return write_entry(site, key, status, headers, *body, ttl_secs, stale_secs, unix_now());
    };
    core::Status stored = core::KirvoError::io(core::IoError::custom(EIO, "background task failed"));
    try {
        stored = co_await core::run_blocking(pool, std::move(job));
    } catch (const std::exception&) {
    }
    // This thread's next lookup reads what was just written (other threads within their window).
    recent_entries().erase(recent_id);
    co_return stored;
}

void bind_recent_entries(boost::asio::any_io_executor executor) { recent_entries().bind(std::move(executor)); }

void release_recent_entries() { recent_entries().release(); }

void set_entry_reuse_window(std::chrono::nanoseconds window) noexcept {
    g_reuse_window_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace kirvo::cache
