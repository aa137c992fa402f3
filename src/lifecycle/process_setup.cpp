/*
 * Prepares a process at start-up: its name, its open-file limit, its inherited descriptors and two
 * warnings about risky settings. The functions share no state and do not call each other. The name
 * and the warnings never stop a start, while raising the limit reports its failure to the caller.
 */
#include "lifecycle/process_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "logging/log.hpp"

namespace kirvo::lifecycle {

void set_process_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        logging::warn("kirvo", "process name contains interior NUL; skipping", {{"requested", name}});
        return;
    }
    // prctl needs a terminated string, which a string_view does not promise. Linux keeps at most
    // 15 bytes of the name; "kirvo-master" has 12.
    const std::string text(name);
    if (::prctl(PR_SET_NAME, text.c_str(), 0, 0, 0) != 0) {
        logging::warn("kirvo", "failed to set process name: " + core::IoError::from_errno(errno).message,
                      {{"name", name}});
    }
}

void warn_if_root_config(std::string_view config_path, const config::MainConfig& main_config) {
    // Name and number may be mixed, so user "root" with group "0" warns, while user "root" with
    // group "www-data" does not.
    const auto is_root = [](const std::string& v) { return v == "root" || v == "0"; };
    if (config_path == core::MAIN_CONFIG_PATH && is_root(main_config.user) && is_root(main_config.group)) {
        logging::warn("kirvo",
                      "kirvo.conf is configured to run as root:root; consider a non-privileged user/group "
                      "(default is www-data:www-data)");
    }
}

void warn_if_listener_migration_off(const std::string& sysctl_path) {
    const int fd = ::open(sysctl_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char value = 0;
    const ssize_t n = ::read(fd, &value, 1);
    ::close(fd);
    // One byte is enough to tell: "0\n" warns, "1\n" does not, and an empty or failed read stays
    // silent.
    if (n != 1 || value != '0') return;
    logging::warn("kirvo",
                  "net.ipv4.tcp_migrate_req is 0: during a reload, connections that reach an old worker in the "
                  "instant its listeners close are reset; set it to 1 so that the kernel hands them to the new "
                  "workers");
}

core::Result<OpenFileLimit> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return core::KirvoError::io_errno(errno);
    // With nothing to raise, the current value is returned as it is. Otherwise a soft limit of
    // 1024 under a hard limit of 524288 returns 524288 and true; going up to the hard limit needs
    // no privilege.
    if (limit.rlim_cur >= limit.rlim_max) return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur), false};
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return core::KirvoError::io_errno(errno);
    return OpenFileLimit{static_cast<std::uint64_t>(limit.rlim_cur), true};
}

void mark_descriptors_close_on_exec() {
    // With this flag the call marks the range from 3 up to the highest possible number instead of
    // closing it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: walk the descriptor table.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, the three standard streams, and the
        // descriptor of this directory walk, which is closed below.
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace kirvo::lifecycle
