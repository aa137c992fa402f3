#include "lifecycle/signals.hpp"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lifecycle/spawn.hpp"

namespace kirvo::lifecycle {

namespace {

// Signals with no use here whose default action ends a process. (The synchronous fault
// signals are left alone: blocking them cannot stop a fault from ending the process.)
constexpr std::array kIgnored{SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ};

}  // namespace

std::span<const int> master_signals() {
    static const auto set = [] {
        std::array<int, 8 + kIgnored.size()> s{SIGHUP,    SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGCHLD,
                                               readiness_signal(), SIGIO};
        std::copy(kIgnored.begin(), kIgnored.end(), s.begin() + 8);
        return s;
    }();
    return set;
}

MasterSignalAction master_signal_action(int sig) {
    if (sig == readiness_signal() || sig == SIGIO) return MasterSignalAction::Readiness;
    switch (sig) {
    case SIGHUP:
        return MasterSignalAction::Reload;
    case SIGTERM:
    case SIGINT:
        return MasterSignalAction::Stop;
    case SIGQUIT:
        return MasterSignalAction::GracefulStop;
    case SIGUSR1:
        return MasterSignalAction::ReopenLogs;
    case SIGCHLD:
        return MasterSignalAction::Children;
    default:
        return MasterSignalAction::Ignore;
    }
}

std::span<const int> worker_signals() {
    // SIGPIPE is ignored outright in a worker: a write to a closed connection raises it in the
    // writing thread, which no wait of the main thread would take.
    static const auto set = [] {
        std::array<int, 5 + kIgnored.size() - 1> s{SIGHUP, SIGQUIT, SIGTERM, SIGINT, SIGUSR1};
        std::copy_if(kIgnored.begin(), kIgnored.end(), s.begin() + 5, [](int sig) { return sig != SIGPIPE; });
        return s;
    }();
    return set;
}

WorkerSignalAction worker_signal_action(int sig) {
    switch (sig) {
    case SIGHUP:
    case SIGQUIT:
    case SIGTERM:
    case SIGINT:
        return WorkerSignalAction::Drain;
    case SIGUSR1:
        return WorkerSignalAction::ReopenLogs;
    default:
        return WorkerSignalAction::Ignore;
    }
}

std::string signal_name(int sig) {
    if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
    return fmt::format("signal {}", sig);
}

std::chrono::seconds reload_drain_limit(const config::MainConfig& main) {
    return std::chrono::seconds(std::min<std::uint64_t>(main.reload_drain_secs, 365ull * 24 * 3600));
}

}  // namespace kirvo::lifecycle
