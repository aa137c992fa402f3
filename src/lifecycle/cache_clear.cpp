/*
 * Deletes cached files by walking directories through open descriptors instead of full paths.
 * clear_cache picks the whole root or one site's entry; empty_directory_at and remove_tree_at then
 * call each other down the tree. The first error ends the work, and what was removed by then stays
 * removed.
 */
#include "lifecycle/cache_clear.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "lifecycle/dirs.hpp"
#include "lifecycle/unique_fd.hpp"

namespace kirvo::lifecycle {

bool is_plain_site_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

core::Status empty_directory_at(int dir_fd) {
    // The listing is taken first and the removals follow, so removing never disturbs the walk.
    std::vector<std::string> names;
    {
        // closedir closes the descriptor it was given, so a duplicate is used and `dir_fd` stays
        // open for the removals. Both share one read position, hence the rewind.
        const int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        if (list_fd < 0) return core::KirvoError::io_errno(errno);
        DIR* dir = ::fdopendir(list_fd);
        if (dir == nullptr) {
            const int err = errno;
            ::close(list_fd);
            return core::KirvoError::io_errno(err);
        }
        ::rewinddir(dir);
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            // readdir returns null both at the end and on failure; only errno tells them apart, so
            // it must be zero before each call.
            errno = 0;
        }
        const int err = errno;
        ::closedir(dir);
        if (err != 0) return core::KirvoError::io_errno(err);
    }
    for (const std::string& name : names) KIRVO_TRY_VOID(remove_tree_at(dir_fd, name.c_str()));
    return {};
}

core::Status remove_tree_at(int dir_fd, const char* name) {
    if (::unlinkat(dir_fd, name, 0) == 0) return {};
    const int unlink_err = errno;
    if (unlink_err == ENOENT) return {};
    // Linux reports EISDIR for a directory and POSIX names EPERM, which can also be a real
    // refusal.
    if (unlink_err != EISDIR && unlink_err != EPERM) return core::KirvoError::io_errno(unlink_err);
    // Perhaps a directory: O_NOFOLLOW makes sure it is one and not a link swapped in meanwhile.
    UniqueFd sub(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
        if (errno == ENOENT) return {};
        // The entry is no directory after all, so the error of the first unlink is the one to
        // report.
        if (errno == ENOTDIR || errno == ELOOP) return core::KirvoError::io_errno(unlink_err);
        return core::KirvoError::io_errno(errno);
    }
    KIRVO_TRY_VOID(empty_directory_at(sub.get()));
    sub.reset();
    // An entry that has vanished meanwhile counts as removed.
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return core::KirvoError::io_errno(errno);
    return {};
}

core::Status clear_cache(const std::string& site, const std::string& cache_root) {
    if (core::iequals(site, "all")) {
        // Emptied rather than removed and made again, so its owner and mode stay.
        struct stat st {};
        // If stat fails, emptying is skipped and make_directories creates the root or reports why
        // it cannot.
        if (::stat(cache_root.c_str(), &st) == 0) {
            UniqueFd root(::open(cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root.valid()) return core::KirvoError::io_errno(errno);
            KIRVO_TRY_VOID(empty_directory_at(root.get()));
        }
        if (int err = make_directories(cache_root); err != 0) return core::KirvoError::io_errno(err);
        return {};
    }
    // Checked before anything is opened, because a name with "/" or ".." could lead outside the
    // root.
    if (!is_plain_site_name(site))
        return core::KirvoError::config(fmt::format("invalid site name \"{}\" for -c: it must be one path component", site));
    UniqueFd root(::open(cache_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        // Without a cache root there is nothing to remove.
        if (errno == ENOENT) return {};
        return core::KirvoError::io_errno(errno);
    }
    return remove_tree_at(root.get(), site.c_str());
}

}  // namespace kirvo::lifecycle
