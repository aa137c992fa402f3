#pragma once
// The worker and configuration-test roles.

#include <string>

#include "config/main_config.hpp"
#include "core/error.hpp"
#include "lifecycle/command_line.hpp"

namespace kirvo::lifecycle {

// Loads and checks the configuration files as a worker would before it binds anything (the
// configuration test's steps); what was built is dropped. The master runs it before it starts
// any worker, so that a configuration no worker could serve ends the master at once.
core::Status check_configuration(const config::MainConfig& main);

// Worker: names the process, reports readiness and waits for SIGHUP, SIGTERM or SIGINT, then
// returns success. Test: confirms the main configuration.
core::Status worker_main(config::MainConfig main_config, const std::string& config_path, const RunMode& mode);

}  // namespace kirvo::lifecycle
