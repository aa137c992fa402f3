/*
 * Turns the command line into one role and that role's result into the exit status. main_entry
 * calls run, which parses the arguments and chooses the role, and run_mode carries it out; errors
 * travel back as a status and are printed in one place, main_entry.
 */
#include "lifecycle/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/main_config.hpp"
#include "core/paths.hpp"
#include "lifecycle/cache_clear.hpp"
#include "lifecycle/master.hpp"
#include "lifecycle/master_link.hpp"
#include "lifecycle/quic_share.hpp"
#include "lifecycle/worker.hpp"
#include "logging/event_log.hpp"

namespace kirvo::lifecycle {

core::Status run_mode(const RunMode& mode, const std::string& config_path, const std::string& cache_root) {
    // Returns before the main file is loaded below, so a cache can be cleared even when that file
    // is broken.
    if (mode.kind == RunMode::Kind::ClearCache) {
        KIRVO_TRY_VOID(clear_cache(mode.site, cache_root));
        std::fputs(("Cache cleared for " + mode.site + "\n").c_str(), stdout);
        std::fflush(stdout);
        return {};
    }
    // Before anything else, while the process has one thread.
    if (mode.kind == RunMode::Kind::Worker) {
        adopt_master_link();
        adopt_quic_share();
    }

    // The test shows every warning of every file on standard error, the main file's too, which
    // is read before the event log exists.
    if (mode.kind == RunMode::Kind::Test) logging::set_stderr_echo(true);
    KIRVO_TRY(config::MainConfig main_config,
              config::load_main_config(config_path, mode.kind == RunMode::Kind::Test));
    if (mode.kind == RunMode::Kind::Master) return master_main(config_path, main_config);
    // Worker and Test both end here; the mode passed along tells them apart.
    return worker_main(std::move(main_config), config_path, mode);
}

core::Status run(int argc, char** argv) {
    // With an argc of 0 there is no program name to skip, and the range is empty instead of ending
    // before it begins.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    KIRVO_TRY(CommandLine line, parse_command_line(args));
    if (line.help) {
        print_help();
        return {};
    }
    const RunMode mode = choose_run_mode(line, std::getenv("KIRVO_WORKER"));
    return run_mode(mode, line.config_path, std::string(core::CACHE_DIR));
}

int main_entry(int argc, char** argv) {
    const core::Status status = run(argc, argv);
    if (status.ok()) return 0;
    const std::string line = "Error: " + status.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

}  // namespace kirvo::lifecycle
