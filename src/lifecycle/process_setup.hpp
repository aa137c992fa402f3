#pragma once
// Small start-up steps shared by the master and the workers.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/main_config.hpp"
#include "core/error.hpp"

namespace kirvo::lifecycle {

inline constexpr std::string_view MASTER_PROCESS_NAME = "kirvo-master";
inline constexpr std::string_view WORKER_PROCESS_NAME = "kirvo-worker";

// Names the calling thread (for the main thread: what process listings show). Failures are
// only logged.
void set_process_name(std::string_view name);

// Warns when the default configuration file runs the workers as root:root.
void warn_if_root_config(std::string_view config_path, const config::MainConfig& main_config);

// The kernel setting that moves connections queued on a closing listener to the other
// listeners of its port.
inline constexpr std::string_view LISTENER_MIGRATION_SYSCTL = "/proc/sys/net/ipv4/tcp_migrate_req";

// Warns once when the kernel setting at `sysctl_path` reads 0: a reload then resets the
// connections that reach an old worker's listener in the instant it closes. A missing or
// unreadable file (a kernel without the setting) says nothing.
void warn_if_listener_migration_off(const std::string& sysctl_path = std::string(LISTENER_MIGRATION_SYSCTL));

// Raises the soft limit of open files to the hard limit (service managers start programs at
// 1024, far below what a server's connections need); workers inherit it. Returns the soft
// limit in effect afterwards and whether it was raised; fails with the Io error of the system.
struct OpenFileLimit {
    std::uint64_t limit = 0;
    bool raised = false;
};
core::Result<OpenFileLimit> raise_open_file_limit();

// Marks every descriptor above standard error close-on-exec, so that whatever the process
// inherited or opened never reaches the programs it starts.
void mark_descriptors_close_on_exec();

}  // namespace kirvo::lifecycle
