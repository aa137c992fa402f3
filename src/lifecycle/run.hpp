#pragma once
// The process entry: the command line, the role and the exit status.

#include <string>

#include "core/error.hpp"
#include "lifecycle/command_line.hpp"

namespace kirvo::lifecycle {

// Reads the command line and the environment, picks the role and runs it to its end.
core::Status run(int argc, char** argv);

// Runs one role; `cache_root` is where -c clears.
core::Status run_mode(const RunMode& mode, const std::string& config_path, const std::string& cache_root);

// `run`, then "Error: " and the error's text on standard error for a failure: exit status 1.
int main_entry(int argc, char** argv);

}  // namespace kirvo::lifecycle
