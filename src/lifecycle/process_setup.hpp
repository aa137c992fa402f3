#pragma once
// Small start-up steps shared by the master and the workers.

#include <string_view>

#include "config/main_config.hpp"

namespace kirvo::lifecycle {

inline constexpr std::string_view MASTER_PROCESS_NAME = "kirvo-master";
inline constexpr std::string_view WORKER_PROCESS_NAME = "kirvo-worker";

// Names the calling thread (for the main thread: what process listings show). Failures are
// only logged.
void set_process_name(std::string_view name);

// Warns when the default configuration file runs the workers as root:root.
void warn_if_root_config(std::string_view config_path, const config::MainConfig& main_config);

// Marks every descriptor above standard error close-on-exec, so that whatever the process
// inherited or opened never reaches the programs it starts.
void mark_descriptors_close_on_exec();

}  // namespace kirvo::lifecycle
