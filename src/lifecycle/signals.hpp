#pragma once
// Which signals the master and the workers take, and what each one means. A signal whose
// default action would end the process is never left to that action: an operator's stray
// signal (or a log rotation script's SIGUSR1) must not stop the server without a drain.

#include <chrono>
#include <span>
#include <string>

#include "config/main_config.hpp"

namespace kirvo::lifecycle {

enum class MasterSignalAction {
    Reload,        // SIGHUP: rolling reload
    Stop,          // SIGTERM, SIGINT: workers drain briefly, then stop
    GracefulStop,  // SIGQUIT: workers finish what they serve (up to the reload drain limit)
    ReopenLogs,    // SIGUSR1: every log file of the master and the workers is opened again
    Children,      // SIGCHLD: reap and replace
    Readiness,     // a new worker reported (or the queue of such reports overflowed)
    Ignore,        // logged at INFO and otherwise ignored
};

// Every signal the master blocks and takes synchronously.
std::span<const int> master_signals();
MasterSignalAction master_signal_action(int sig);

enum class WorkerSignalAction {
    Drain,       // SIGHUP, SIGQUIT, SIGTERM, SIGINT
    ReopenLogs,  // SIGUSR1 (the master forwards it)
    Ignore,
};

// Every signal a worker blocks and takes synchronously (SIGPIPE stays ignored outright).
std::span<const int> worker_signals();
WorkerSignalAction worker_signal_action(int sig);

// "SIGUSR2" and the like; "signal N" for one without a name.
std::string signal_name(int sig);

// How long a worker drains on SIGHUP or SIGQUIT: `reload_drain_secs`, at most a year.
std::chrono::seconds reload_drain_limit(const config::MainConfig& main);

}  // namespace kirvo::lifecycle
