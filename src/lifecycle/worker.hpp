#pragma once
// The worker and configuration-test roles.

#include <string>

#include "config/main_config.hpp"
#include "core/error.hpp"
#include "lifecycle/command_line.hpp"

namespace kirvo::lifecycle {

// Worker: names the process, reports readiness and waits for SIGHUP, SIGTERM or SIGINT, then
// returns success. Test: confirms the main configuration.
core::Status worker_main(config::MainConfig main_config, const std::string& config_path, const RunMode& mode);

}  // namespace kirvo::lifecycle
