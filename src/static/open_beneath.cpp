#include "static/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "static/canonical_root_cache.hpp"
#include "static/open_file_cache.hpp"
#include "static/safe_join.hpp"

namespace kirvo::router {


namespace {

// Non-blocking so that a FIFO under the root cannot stall the thread; no controlling
// terminal from a device node.
constexpr int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::atomic<bool> g_beneath_enabled{true};


int retry_open(const char* path) {
    int fd;
    do {
        fd = ::open(path, OPEN_FLAGS);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int retry_openat2(int dirfd, const char* rel) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(OPEN_FLAGS);
    how.resolve = RESOLVE_BENEATH;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// `out.st` holds the status of something found: regular files and directories are opened
// with `open` (which returns a descriptor or -1 with errno set).
template <class Open>
void adopt_found(OpenedPath& out, Open open) {
    out.kind = OpenedPath::Kind::Found;
    if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) return;
    const int fd = open();
    if (fd < 0) {
        out.open_error = errno;
        return;
    }
    auto handle = std::make_shared<const core::FileHandle>(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0) out.st = st;  // the status of the file actually opened
    out.file = std::move(handle);
}

// The status of `out.path` (symbolic links followed); regular files and directories are opened.
void stat_and_open(OpenedPath& out) {
    if (::stat(out.path.c_str(), &out.st) != 0) {
        out.kind = OpenedPath::Kind::Missing;
        return;
    }
    adopt_found(out, [&] { return retry_open(out.path.c_str()); });
}

struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(-1); }
    void reset(int next) noexcept {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// Opens the canonical form of `out.path` from the canonical root's directory one component at a
// time, refusing to follow any symbolic link: what is opened is what the containment check
// proved, even when a component is replaced by a link meanwhile. Regular files and directories
// are opened; anything else is reported found with its status only.
void open_proved(std::string_view root, OpenedPath& out) {
    std::optional<std::string> canonical = canonicalize(out.path);
    if (!canonical) {
        // Missing (where its nearest existing ancestor lies decides), or unreadable.
        out.st = {};
        out.kind = contained_in_root(root, out.path) ? OpenedPath::Kind::Missing : OpenedPath::Kind::Refused;
        return;
    }
    CanonicalRootCache& cache = canonical_root_cache();
    CanonicalRootCache::Lookup found = cache.get(root);
    std::shared_ptr<const CanonicalRoot> entry = found.root;
    if (entry && !path_within(*canonical, entry->canonical) && !found.fresh) entry = cache.refresh(root);
    if (!entry || !path_within(*canonical, entry->canonical)) {
        out.kind = OpenedPath::Kind::Refused;
        return;
    }

    OwnedFd root_dir;
    int dirfd = entry->dir ? entry->dir->fd() : -1;
    if (dirfd < 0) {
        root_dir.reset(::open(entry->canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        dirfd = root_dir.fd;
        if (dirfd < 0) {
            out.kind = OpenedPath::Kind::Refused;
            return;
        }
    }
    std::string_view rest = std::string_view(*canonical).substr(entry->canonical.size());
    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view seg = rest.substr(0, slash);
        if (!seg.empty()) parts.emplace_back(seg);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    const std::string last = parts.empty() ? std::string(".") : std::move(parts.back());
    if (!parts.empty()) parts.pop_back();
    OwnedFd step;
    for (const std::string& seg : parts) {
        int fd;
        do {
            fd = ::openat(dirfd, seg.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            out.kind = errno == ENOENT ? OpenedPath::Kind::Missing : OpenedPath::Kind::Refused;
            return;
        }
        step.reset(fd);
        dirfd = fd;
    }
    if (::fstatat(dirfd, last.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.kind = errno == ENOENT ? OpenedPath::Kind::Missing : OpenedPath::Kind::Refused;
        return;
    }
    // A link here was put in place after the path was resolved.
    if (S_ISLNK(out.st.st_mode)) {
        out.kind = OpenedPath::Kind::Refused;
        return;
    }
    adopt_found(out, [&] {
        int fd;
        do {
            fd = ::openat(dirfd, last.c_str(), OPEN_FLAGS | O_NOFOLLOW);
        } while (fd < 0 && errno == EINTR);
        return fd;
    });
}

// The part of `path` below `root`, for openat2 from the root's descriptor.
std::string relative_below(std::string_view root, std::string_view path) {
    std::string_view rel = path.substr(root.size());
    while (rel.starts_with('/')) rel.remove_prefix(1);
    return rel.empty() ? std::string(".") : std::string(rel);
}

enum class Fast : std::uint8_t { Done, Missing, Slow };

// Roots this thread recently proved to resolve to their cached directory. A proof is reused
// for a couple of milliseconds only (coarse monotonic clock, no system call), so a root
// switched to another release is followed at once for every practical purpose.
struct RecentRoot {
    std::string root;
    std::shared_ptr<const CanonicalRoot> entry;
    std::int64_t checked_ns = 0;
};

std::atomic<std::int64_t> g_recheck_ns{2'000'000};

std::vector<RecentRoot>& recent_roots() {
    thread_local std::vector<RecentRoot> recent;
    return recent;
}

bool recently_checked(std::string_view root, const std::shared_ptr<const CanonicalRoot>& entry, std::int64_t now) {
    const std::int64_t window = g_recheck_ns.load(std::memory_order_relaxed);
    for (const RecentRoot& r : recent_roots()) {
        if (r.root == root) return r.entry == entry && now - r.checked_ns < window;
    }
    return false;
}

void note_checked(std::string_view root, const std::shared_ptr<const CanonicalRoot>& entry, std::int64_t now) {
    auto& recent = recent_roots();
    for (RecentRoot& r : recent) {
        if (r.root == root) {
            r.entry = entry;
            r.checked_ns = now;
            return;
        }
    }
    if (recent.size() >= 64) recent.clear();
    recent.push_back(RecentRoot{std::string(root), entry, now});
}

// `verified`, when given, carries the root entry already checked during this request.
Fast try_beneath(std::string_view root, OpenedPath& out, std::shared_ptr<const CanonicalRoot>* verified) {
    if (!g_beneath_enabled.load(std::memory_order_relaxed)) return Fast::Slow;
    // Only a path below the root text itself (not /srv/sitex for /srv/site) has a part to
    // resolve from the root's descriptor.
    if (!path_within(out.path, root)) return Fast::Slow;
    std::shared_ptr<const CanonicalRoot> entry;
    const std::int64_t now = coarse_now_ns();
    if (verified != nullptr && *verified) {
        entry = *verified;
    } else {
        CanonicalRootCache& cache = canonical_root_cache();
        entry = cache.get(root).root;
        if (!entry || !entry->dir) return Fast::Slow;
        // The descriptor stands for the root only while the root still resolves to it (a root
        // that is a symbolic link may have been switched to another release).
        if (!recently_checked(root, entry, now)) {
            struct stat rs {};
            const std::string root_text(root);
            if (::stat(root_text.c_str(), &rs) != 0) return Fast::Slow;
            if (rs.st_dev != entry->dev || rs.st_ino != entry->ino) {
                entry = cache.refresh(root);
                if (!entry || !entry->dir || rs.st_dev != entry->dev || rs.st_ino != entry->ino) return Fast::Slow;
            }
            note_checked(root, entry, now);
        }
        if (verified != nullptr) *verified = entry;
    }
    const std::string rel = relative_below(root, out.path);
    if (auto recent = recent_file(entry, rel, now)) {
        out.st = recent->st;
        out.kind = OpenedPath::Kind::Found;
        out.file = std::move(recent->file);
        return Fast::Done;
    }
    int fd = retry_openat2(entry->dir->fd(), rel.c_str());
    if (fd < 0) {
        const int err = errno;
        if (err == ENOSYS) g_beneath_enabled.store(false, std::memory_order_relaxed);
        if (err == ENOENT || err == ENOTDIR) return Fast::Missing;
        return Fast::Slow;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return Fast::Slow;
    }
    out.st = st;
    out.kind = OpenedPath::Kind::Found;
    out.file = remember_file(entry, rel, fd, st, now);
    return Fast::Done;
}

OpenedPath open_checked(std::string_view root, std::string path, MissingDetail detail,
                        std::shared_ptr<const CanonicalRoot>* verified) {
    OpenedPath out;
    out.path = std::move(path);
    if (core::has_nul(root) || core::has_nul(out.path)) {
        out.kind = OpenedPath::Kind::Refused;
        return out;
    }
    switch (try_beneath(root, out, verified)) {
        case Fast::Done: return out;
        case Fast::Missing:
            if (detail == MissingDetail::Loose) {
                out.kind = OpenedPath::Kind::Missing;
                return out;
            }
            break;
        case Fast::Slow: break;
    }
    out.st = {};
    if (detail == MissingDetail::Loose && ::stat(out.path.c_str(), &out.st) != 0) {
        out.kind = OpenedPath::Kind::Missing;
        return out;
    }
    open_proved(root, out);
    return out;
}

}  // namespace

void set_open_beneath_enabled(bool enabled) noexcept { g_beneath_enabled.store(enabled, std::memory_order_relaxed); }
bool open_beneath_enabled() noexcept { return g_beneath_enabled.load(std::memory_order_relaxed); }
void set_root_recheck_interval(std::chrono::nanoseconds interval) noexcept {
    g_recheck_ns.store(interval.count(), std::memory_order_relaxed);
}

OpenedPath open_in_root(std::string_view root, std::string path, MissingDetail detail) {
    return open_checked(root, std::move(path), detail, nullptr);
}

OpenedPath open_unconfined(std::string path) {
    OpenedPath out;
    out.path = std::move(path);
    if (core::has_nul(out.path)) return out;
    stat_and_open(out);
    return out;
}

const OpenedPath& OpenMemo::open_in_root(std::string_view root, std::string path, MissingDetail detail) {
    for (Entry& e : entries_) {
        if (e.opened.path != path) continue;
        const bool loose_miss = e.detail == MissingDetail::Loose && e.opened.kind == OpenedPath::Kind::Missing;
        if (!loose_miss || detail == MissingDetail::Loose) return e.opened;
        e.opened = open_checked(root, std::move(path), detail, &verified_root_);
        e.detail = detail;
        return e.opened;
    }
    entries_.push_front(Entry{open_checked(root, std::move(path), detail, &verified_root_), detail});
    return entries_.front().opened;
}

}  // namespace kirvo::router
