// What each signal means to the master and to a worker: none whose default action ends a
// process is left to that action.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "lifecycle/signals.hpp"
#include "lifecycle/spawn.hpp"

namespace kirvo::lifecycle {
namespace {

// Searches linearly, which is enough for sets of under twenty signals.
bool among(std::span<const int> set, int sig) { return std::find(set.begin(), set.end(), sig) != set.end(); }

TEST(MasterSignals, EachSignalHasItsAction) {
    struct Case {
        int sig;
        MasterSignalAction action;
    };
    // Reload, the two kinds of stop and log reopening are told apart here, while both the signal
    // from readiness_signal() and SIGIO lead to Readiness. The ignored ones are listed too,
    // because an ignored signal must still be in the master's set.
    const Case cases[] = {
        {SIGHUP, MasterSignalAction::Reload},
        {SIGTERM, MasterSignalAction::Stop},
        {SIGINT, MasterSignalAction::Stop},
        {SIGQUIT, MasterSignalAction::GracefulStop},
        {SIGUSR1, MasterSignalAction::ReopenLogs},
        {SIGCHLD, MasterSignalAction::Children},
        {readiness_signal(), MasterSignalAction::Readiness},
        {SIGIO, MasterSignalAction::Readiness},
        {SIGUSR2, MasterSignalAction::Ignore},
        {SIGALRM, MasterSignalAction::Ignore},
        {SIGPIPE, MasterSignalAction::Ignore},
        {SIGVTALRM, MasterSignalAction::Ignore},
        {SIGPROF, MasterSignalAction::Ignore},
        {SIGPWR, MasterSignalAction::Ignore},
        {SIGSTKFLT, MasterSignalAction::Ignore},
        {SIGXCPU, MasterSignalAction::Ignore},
        {SIGXFSZ, MasterSignalAction::Ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(signal_name(c.sig));
        EXPECT_EQ(master_signal_action(c.sig), c.action);
        // Each is taken by the master's wait, never by its default action.
        EXPECT_TRUE(among(master_signals(), c.sig));
    }
    // The loop shows that the listed signals are in the set, and the equal count shows that
    // nothing else is. A signal added to the set therefore needs a row here.
    EXPECT_EQ(master_signals().size(), std::size(cases));
}

TEST(WorkerSignals, EachSignalHasItsAction) {
    struct Case {
        int sig;
        WorkerSignalAction action;
    };
    // A worker treats SIGHUP, SIGQUIT, SIGTERM and SIGINT alike and drains, whereas the master
    // gives SIGHUP and SIGQUIT meanings of their own.
    const Case cases[] = {
        {SIGHUP, WorkerSignalAction::Drain},     {SIGQUIT, WorkerSignalAction::Drain},
        {SIGTERM, WorkerSignalAction::Drain},    {SIGINT, WorkerSignalAction::Drain},
        {SIGUSR1, WorkerSignalAction::ReopenLogs}, {SIGUSR2, WorkerSignalAction::Ignore},
        {SIGALRM, WorkerSignalAction::Ignore},   {SIGVTALRM, WorkerSignalAction::Ignore},
        {SIGPROF, WorkerSignalAction::Ignore},   {SIGPWR, WorkerSignalAction::Ignore},
        {SIGSTKFLT, WorkerSignalAction::Ignore}, {SIGXCPU, WorkerSignalAction::Ignore},
        {SIGXFSZ, WorkerSignalAction::Ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(signal_name(c.sig));
        EXPECT_EQ(worker_signal_action(c.sig), c.action);
        EXPECT_TRUE(among(worker_signals(), c.sig));
    }
    // As for the master, this count catches a signal added to the set without a row above.
    EXPECT_EQ(worker_signals().size(), std::size(cases));
    // A write to a closed connection raises SIGPIPE in the writing thread: it is ignored
    // outright, not waited for.
    EXPECT_FALSE(among(worker_signals(), SIGPIPE));
}

TEST(SignalNames, NamedAsOperatorsKnowThem) {
    EXPECT_EQ(signal_name(SIGUSR2), "SIGUSR2");
    EXPECT_EQ(signal_name(SIGALRM), "SIGALRM");
    EXPECT_EQ(signal_name(SIGPIPE), "SIGPIPE");
}

TEST(DrainLimits, ReloadAndGracefulStopDrainForTheConfiguredTime) {
    config::MainConfig main;
    // Thirty seconds is the default when nothing is configured.
    EXPECT_EQ(reload_drain_limit(main), std::chrono::seconds(30));
    main.reload_drain_secs = 0;
    // Zero is passed on as zero and not replaced by the default.
    EXPECT_EQ(reload_drain_limit(main), std::chrono::seconds(0));
    main.reload_drain_secs = UINT64_MAX;
    // UINT64_MAX does not fit the signed count of a duration and would turn negative if converted
    // directly. The limit is capped at 365 days, which is 31,536,000 seconds.
    EXPECT_EQ(reload_drain_limit(main), std::chrono::seconds(365LL * 24 * 3600));
}

}  // namespace
}  // namespace kirvo::lifecycle
