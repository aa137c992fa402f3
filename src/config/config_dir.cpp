/*
 * Lists a directory's entries and turns file names into block names, with one shared rule for
 * where an extension starts, so the ".conf" test and the stem always split a name at the same dot.
 */
#include "config/config_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "config/context.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

// The last dot counts unless it leads the name: "a.b.conf" gives 3, ".conf" gives nothing.
std::optional<std::size_t> extension_dot(std::string_view name) noexcept {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return dot;
}

}  // namespace

// Any failure of stat yields nothing rather than an error; entries come unsorted and unfiltered by
// type, subdirectories included.
core::Result<std::optional<std::vector<ConfigDirEntry>>> list_config_dir(const std::string& dir,
                                                                         std::string_view what) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return std::optional<std::vector<ConfigDirEntry>>{};
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int e = errno;
        return core::KirvoError::io(core::IoError::custom(
            e, fmt::format("failed to read {} directory {}: {}", what, display_path(dir),
                           core::IoError::from_errno(e).message)));
    }
    std::vector<ConfigDirEntry> out;
    while (true) {
        // A null from readdir means either the end or a failure, and only errno, cleared
        // beforehand, tells them apart.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            // Saved first, since closedir may overwrite errno.
            int e = errno;
            ::closedir(d);
            if (e != 0) return core::KirvoError::io_errno(e);
            break;
        }
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        std::string path = dir;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        out.push_back({std::move(path), std::string(name)});
    }
    return std::optional<std::vector<ConfigDirEntry>>(std::move(out));
}

bool has_conf_extension(std::string_view file_name) noexcept {
    auto dot = extension_dot(file_name);
    return dot && file_name.substr(*dot + 1) == "conf";
}

std::string file_stem_or(std::string_view file_name, std::string_view fallback) {
    std::string_view stem = file_name;
    if (auto dot = extension_dot(file_name)) stem = file_name.substr(0, *dot);
    // The fallback replaces only a stem that is not UTF-8.
    if (!core::is_valid_utf8(stem)) return std::string(fallback);
    return std::string(stem);
}

std::string block_name(std::string_view stem, std::size_t n) {
    // 0 and 1 both keep the bare stem; "site" with 2 becomes "site-2".
    if (n <= 1) return std::string(stem);
    return fmt::format("{}-{}", stem, n);
}

}  // namespace kirvo::config
