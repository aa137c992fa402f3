#pragma once
// The master role: prepares the process, starts the worker pool and supervises it.

#include <functional>
#include <string>

#include "config/main_config.hpp"
#include "core/error.hpp"
#include "lifecycle/dirs.hpp"
#include "lifecycle/supervisor.hpp"

namespace kirvo::lifecycle {

struct MasterOptions {
    RequiredDirs dirs = RequiredDirs::fixed();
    bool start_event_log = true;  // in `dirs.log_dir`
    // Loads and checks the configuration files before any worker starts; its error ends the
    // master (empty: not checked).
    std::function<core::Status(const config::MainConfig&)> check_config;
    // `command.config_path` and `load_config` are filled in when empty, `cpu_count` when 0.
    SupervisorSettings supervisor{};
};

// Runs until the workers have stopped (success) or an error ends the master.
core::Status master_main(const std::string& config_path, const config::MainConfig& main_config);
core::Status master_main(const std::string& config_path, const config::MainConfig& main_config,
                         MasterOptions options);

// For a master running as root: the log, cache and client-body directories go to the
// configuration's user and group.
core::Status hand_worker_dirs(const RequiredDirs& dirs, const config::MainConfig& main_config);

}  // namespace kirvo::lifecycle
