/*
 * Checks, creates and hands over the directories the program depends on. Creation goes through one
 * helper that reports plain errno values, which the callers turn into errors naming the directory
 * and its purpose. Both entry points stop at the first failure and leave in place what was already
 * created or handed over.
 */
#include "lifecycle/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "lifecycle/unique_fd.hpp"

namespace kirvo::lifecycle {

RequiredDirs RequiredDirs::fixed() {
    return RequiredDirs{std::string(core::ETC_DIR), std::string(core::LIB_DIR), std::string(core::LOG_DIR),
                        std::string(core::CACHE_DIR), std::string(core::CLIENT_BODY_DIR)};
}

namespace {

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

core::KirvoError creation_error(std::string_view what, const std::string& path, int err) {
    return core::KirvoError::io(core::IoError::custom(
        err, fmt::format("failed to create {} {}: {}", what, path, core::IoError::from_errno(err).message)));
}

}  // namespace

// For "/var/log/x" this tries "/var", "/var/log" and then the whole path. The search starts at
// index 1 to skip the root slash, and prefixes ending in a slash, as from "a//b" or a trailing
// slash, are skipped because the shorter prefix has already covered them.
int make_directories(const std::string& path) {
    if (path.empty()) return ENOENT;
    // Every prefix that ends before a "/", then the whole path.
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/') {
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                const int err = errno;
                if (err != EEXIST) return err;
                // EEXIST is fine if a directory is there, whether it was old, reached through a
                // symbolic link or just made by another process. A non-directory in the middle of
                // the path gives ENOTDIR, at its end EEXIST.
                if (!is_directory(prefix)) return pos == std::string::npos ? EEXIST : ENOTDIR;
            }
        }
        if (pos == std::string::npos) return 0;
    }
}

core::Status ensure_required_dirs() { return ensure_required_dirs(RequiredDirs::fixed()); }

core::Status ensure_required_dirs(const RequiredDirs& dirs) {
    for (const std::string* path : {&dirs.etc_dir, &dirs.lib_dir, &dirs.log_dir}) {
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0)
            return core::KirvoError::config(fmt::format("required directory {} does not exist", *path));
    }
    // The check above accepts any kind of file, so this call is what refuses a log path that is
    // not a directory.
    if (int err = make_directories(dirs.log_dir); err != 0) return creation_error("log directory", dirs.log_dir, err);
    if (int err = make_directories(dirs.cache_dir); err != 0)
        return creation_error("cache directory", dirs.cache_dir, err);
    return {};
}

core::Status prepare_worker_dirs(const RequiredDirs& dirs, uid_t uid, gid_t gid) {
    struct Entry {
        const std::string* path;
        std::string_view what;
    };
    const Entry entries[] = {{&dirs.log_dir, "log directory"},
                             {&dirs.cache_dir, "cache directory"},
                             {&dirs.client_body_dir, "client body directory"}};
    for (const Entry& e : entries) {
        if (int err = make_directories(*e.path); err != 0) return creation_error(e.what, *e.path, err);
        // Opened as a directory so that the owner change lands on what was just checked.
        UniqueFd fd(::open(e.path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid() || ::fchown(fd.get(), uid, gid) != 0) {
            // Holds the error of either open or fchown, and is saved before the formatting below
            // can change errno.
            const int err = errno;
            return core::KirvoError::io(core::IoError::custom(
                err, fmt::format("failed to hand {} {} to the worker user: {}", e.what, *e.path,
                                 core::IoError::from_errno(err).message)));
        }
    }
    return {};
}

}  // namespace kirvo::lifecycle
