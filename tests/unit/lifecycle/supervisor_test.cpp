/*
 * Runs a real master with worker processes in a temporary directory and checks what it does on
 * SIGTERM, on SIGHUP and when workers die. Each test writes a configuration, starts the master and
 * drives it with signals, then ends it with SIGTERM and expects a clean exit. Evidence comes from
 * two sides: events logged by the master, and start, ready and signal records kept per worker pid.
 * Both accumulate over a run, so expected counts include workers that are already gone. Tests wait
 * for an event or a count before the next step, because master and workers run concurrently with
 * the test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "master_harness.hpp"

namespace kirvo::lifecycle {
namespace {

using testing::MasterRun;
using testing::TempDir;
using testing::config_text;
using testing::write_file;

// Start times in nanoseconds, oldest first. The map is ordered by pid, which need not be the order
// of starting, so the times are sorted before anyone compares neighbours. A record without a
// numeric time_ns throws and fails the test.
std::vector<std::int64_t> start_times(const std::map<pid_t, testing::Record>& starts) {
    std::vector<std::int64_t> times;
    for (const auto& [pid, r] : starts) times.push_back(std::stoll(r.at("time_ns")));
    std::sort(times.begin(), times.end());
    return times;
}

// The orderly stop: both workers exit by themselves with status 0 before the deadline, so the
// forced-exit event must be absent.
TEST(Supervisor, StopSendsSigtermAndEndsWhenAllWorkersExited) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 2));
    MasterRun master(dir);
    master.start(master.settings(), 2);
    ASSERT_TRUE(master.wait_for_ready(2));

    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    EXPECT_EQ(master.events("master received shutdown signal").size(), 1u);
    const auto exits = master.events("worker exited during shutdown");
    ASSERT_EQ(exits.size(), 2u);
    for (const auto& e : exits) EXPECT_EQ(e.fields.at("status"), "exit(0)");
    EXPECT_EQ(master.events("all workers stopped; master exiting").size(), 1u);
    EXPECT_TRUE(master.events("shutdown deadline reached; forcing exit").empty());
    // Seen from the workers' side: each of the two recorded the signal it was sent, which the
    // master's own log could not prove.
    const auto signals = master.signals();
    ASSERT_EQ(signals.size(), 2u);
    for (const auto& [pid, r] : signals) EXPECT_EQ(r.at("signal"), "TERM");
}

// Stop with workers that do not leave when asked. The grace period is cut to 300 ms so that the
// deadline is reached quickly, and the master must still exit cleanly after forcing the end.
TEST(Supervisor, WorkersStillAliveAtTheDeadlineAreKilled) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("linger", 2));
    MasterRun master(dir);
    auto settings = master.settings();
    settings.stop_grace = std::chrono::milliseconds(300);
    master.start(settings, 2);
    ASSERT_TRUE(master.wait_for_ready(2));

    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    const auto forced = master.events("shutdown deadline reached; forcing exit");
    ASSERT_EQ(forced.size(), 1u);
    // Neither worker had left, so the count at the deadline is the full pool of 2.
    EXPECT_EQ(forced[0].fields.at("remaining_workers"), "2");
    EXPECT_EQ(forced[0].level, static_cast<int>(logging::Level::Warn));
    // They were asked first; SIGKILL came only at the deadline.
    const auto signals = master.signals();
    ASSERT_EQ(signals.size(), 2u);
    for (const auto& [pid, r] : signals) EXPECT_EQ(r.at("signal"), "TERM");
    // Polled, because a killed process need not be gone at the moment the master exits. The init
    // capture copies pid, since a structured binding cannot portably be captured by name before
    // C++20.
    for (const auto& [pid, r] : master.starts())
        EXPECT_TRUE(testing::eventually([pid = pid] { return !testing::process_alive(pid); }));
}

// A worker killed from outside is replaced without delay, and the pool is back at two before the
// stop.
TEST(Supervisor, ReplacesAWorkerThatDied) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 2));
    MasterRun master(dir);
    auto settings = master.settings();
    settings.backoff.stable = std::chrono::milliseconds(0);  // every worker counts as long-lived
    master.start(settings, 2);
    ASSERT_TRUE(master.wait_for_ready(2));

    // The map's first key is just the lowest pid; either worker would do as the victim.
    const pid_t victim = master.starts().begin()->first;
    ::kill(victim, SIGKILL);
    // Ready reports add up over the run: two from the first pool and one from the replacement make
    // 3.
    ASSERT_TRUE(master.wait_for_ready(3));
    const auto exited = master.events("worker exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].fields.at("pid"), std::to_string(victim));
    EXPECT_EQ(exited[0].fields.at("status"), "signal(9)");
    EXPECT_TRUE(master.events("worker exited soon after start; restart delayed").empty());

    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    // The survivor and the replacement exit during shutdown. The victim was reported earlier as an
    // ordinary exit, and three starts in total show that the stop itself brought no further
    // replacement.
    EXPECT_EQ(master.events("worker exited during shutdown").size(), 2u);
    EXPECT_EQ(master.starts().size(), 3u);
}

// A worker that keeps failing is restarted with a delay that doubles up to a limit, and the delays
// are checked twice: as logged and as measured between starts.
TEST(Supervisor, WorkersThatExitAtOnceAreRestartedWithGrowingDelays) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("exit 3", 1));
    MasterRun master(dir);
    auto settings = master.settings();
    // Every one of these workers exits at once, however long a loaded machine takes to start it.
    settings.backoff.stable = std::chrono::minutes(4);
    master.start(settings, 1);
    // Five starts mean that four exits have each been followed by a delay, enough to see the limit
    // reached.
    ASSERT_TRUE(testing::eventually([&] { return master.starts().size() >= 5; }));
    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));

    const auto delays = master.events("worker exited soon after start; restart delayed");
    // At least four, not exactly: more workers may have come and gone before SIGTERM took effect.
    ASSERT_GE(delays.size(), 4u);
    // Doubling from 40 gives 80 and then 160; the next step would be 320 but stays at 160.
    const std::vector<std::string> expected = {"40", "80", "160", "160"};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(delays[i].fields.at("delay_ms"), expected[i]) << i;
    for (const auto& e : master.events("worker exited")) EXPECT_EQ(e.fields.at("status"), "exit(3)");

    // Each start waited at least its delay after the previous worker had started (and ended).
    const auto times = start_times(master.starts());
    const std::vector<std::int64_t> minimum_ms = {40, 80, 160, 160};
    // There may be more starts than expected delays, so both lengths bound the loop. Gaps are in
    // nanoseconds: the first must be at least 40 * 1000000 = 40000000. Only the lower bound is
    // checked, as a busy machine may add any amount.
    for (std::size_t i = 0; i + 1 < times.size() && i < minimum_ms.size(); ++i)
        EXPECT_GE(times[i + 1] - times[i], minimum_ms[i] * 1000000) << i;
}

// Makes spawning itself fail for a while by taking away the executable, then gives it back and
// expects the same master to recover.
TEST(Supervisor, AFailedStartIsRetriedAndDoesNotEndTheMaster) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 1));
    // Workers are started through a link to the running test binary. The link can be removed and
    // restored while the binary stays in place.
    const std::string exe = dir / "kirvo-bin";
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), exe);
    MasterRun master(dir);
    auto settings = master.settings();
    settings.command.executable = exe;
    // With a threshold of 0 the killed worker counts as long-lived, so its death does not count as
    // an early exit and the failed starts begin at the first delay, 40 ms.
    settings.backoff.stable = std::chrono::milliseconds(0);
    master.start(settings, 1);
    ASSERT_TRUE(master.wait_for_ready(1));

    // The link goes before the worker is killed; in the other order the master could start the
    // replacement while the executable still exists.
    std::filesystem::remove(exe);
    ::kill(master.readies().begin()->first, SIGKILL);
    const std::string failed = "failed to start worker; retrying";
    // Two failures are needed to see the delay grow from 40 to 80.
    ASSERT_TRUE(master.wait_for_event(failed, 2));
    const auto errors = master.events(failed);
    EXPECT_EQ(errors[0].level, static_cast<int>(logging::Level::Error));
    EXPECT_EQ(errors[0].fields.at("error"),
              "config error: failed to spawn worker process: No such file or directory (os error 2)");
    EXPECT_EQ(errors[0].fields.at("delay_ms"), "40");
    EXPECT_EQ(errors[1].fields.at("delay_ms"), "80");

    // No signal tells the master about the restored link; its next retry has to find it. Ready
    // count 2 is the first worker plus this replacement.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), exe);
    ASSERT_TRUE(master.wait_for_ready(2));
    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
}

// A rolling reload from two workers to three. The different sizes make it visible that the old
// pool is signalled and the new configuration is used.
TEST(Supervisor, ReloadSignalsTheOldPoolOnlyAfterTheNewOneIsReady) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 2));
    MasterRun master(dir);
    master.start(master.settings(), 2);
    ASSERT_TRUE(master.wait_for_ready(2));
    // Taken before SIGHUP, while the starts hold the first pool alone; later it separates old pids
    // from new ones.
    std::set<pid_t> old_pool;
    for (const auto& [pid, r] : master.starts()) old_pool.insert(pid);

    write_file(dir / "kirvo.conf", config_text("serve", 3));
    master.signal(SIGHUP);
    ASSERT_TRUE(master.wait_for_event("signaled old workers for graceful reload drain"));
    EXPECT_EQ(master.events("signaled old workers for graceful reload drain")[0].fields.at("old_workers"), "2");
    EXPECT_EQ(master.events("master received SIGHUP; starting rolling reload").size(), 1u);
    // The event tells that the signals were sent, not that the workers have recorded them, hence
    // the polling.
    ASSERT_TRUE(testing::eventually([&] { return master.signals().size() == 2; }));

    // The latest ready time among the new workers. No old worker may have recorded its signal
    // before this moment, or there would have been a gap in service.
    std::int64_t last_new_ready = 0;
    for (const auto& [pid, r] : master.readies())
        if (!old_pool.count(pid)) last_new_ready = std::max<std::int64_t>(last_new_ready, std::stoll(r.at("time_ns")));
    EXPECT_EQ(master.readies().size(), 5u);
    // Read before the final SIGTERM, which also reaches the new workers and would add their pids
    // and TERM to the records.
    for (const auto& [pid, r] : master.signals()) {
        EXPECT_TRUE(old_pool.count(pid));
        EXPECT_EQ(r.at("signal"), "HUP");
        EXPECT_GE(std::stoll(r.at("time_ns")), last_new_ready);
    }
    // The drained workers are not replaced.
    ASSERT_TRUE(master.wait_for_event("worker exited", 2));
    // Sent only after both old workers have exited, so they do not count as exits during shutdown:
    // 2 + 3 starts, of which 3 are left to stop.
    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    EXPECT_EQ(master.starts().size(), 5u);
    EXPECT_EQ(master.events("worker exited during shutdown").size(), 3u);
}

// A configuration that is rejected ends the reload before any worker is spawned, so the number of
// starts stays at 2.
TEST(Supervisor, ReloadWithABadConfigurationKeepsTheRunningPool) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 2));
    MasterRun master(dir);
    master.start(master.settings(), 2);
    ASSERT_TRUE(master.wait_for_ready(2));

    write_file(dir / "kirvo.conf", config_text("serve", 2, true));
    master.signal(SIGHUP);
    const std::string failed = "reload failed; keeping the running workers";
    ASSERT_TRUE(master.wait_for_event(failed));
    const auto e = master.events(failed)[0];
    EXPECT_EQ(e.level, static_cast<int>(logging::Level::Error));
    EXPECT_EQ(e.fields.at("error"), "config error: bad configuration");

    // The master is still running and the old workers got nothing but the final SIGTERM.
    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    EXPECT_EQ(master.starts().size(), 2u);
    const auto signals = master.signals();
    ASSERT_EQ(signals.size(), 2u);
    for (const auto& [pid, r] : signals) EXPECT_EQ(r.at("signal"), "TERM");
}

// The new workers start but stay silent, so the reload gives up after the 300 ms set here and the
// old pool goes on.
TEST(Supervisor, ReloadWhoseWorkersNeverReportReadyIsAbandoned) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 2));
    MasterRun master(dir);
    auto settings = master.settings();
    settings.ready_timeout = std::chrono::milliseconds(300);
    master.start(settings, 2);
    ASSERT_TRUE(master.wait_for_ready(2));

    write_file(dir / "kirvo.conf", config_text("never-ready", 2));
    master.signal(SIGHUP);
    const std::string failed = "reload failed; keeping the running workers";
    ASSERT_TRUE(master.wait_for_event(failed));
    EXPECT_EQ(master.events(failed)[0].fields.at("error"), "new workers did not report ready within 300 ms");
    // The new workers are stopped and not replaced.
    ASSERT_TRUE(master.wait_for_event("worker exited", 2));
    // The log keeps the order of spawning: entries 0 and 1 are the first pool, 2 and 3 the pool of
    // the reload. Ready records cannot identify the new workers, as these never write one.
    const auto spawned = master.events("spawned worker process");
    ASSERT_EQ(spawned.size(), 4u);
    const std::set<std::string> new_pool = {spawned[2].fields.at("pid"), spawned[3].fields.at("pid")};
    for (const auto& e : master.events("worker exited")) EXPECT_TRUE(new_pool.count(e.fields.at("pid")));

    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    EXPECT_EQ(master.events("spawned worker process").size(), 4u);
    EXPECT_TRUE(master.events("signaled old workers for graceful reload drain").empty());
    // New workers may have left a record as well, so the number is not fixed. What matters is that
    // nobody got HUP and that each worker that once reported ready, which means the old pool, was
    // stopped with TERM.
    const auto signals = master.signals();
    for (const auto& [pid, r] : signals) EXPECT_EQ(r.at("signal"), "TERM");
    for (const auto& [pid, r] : master.readies()) EXPECT_EQ(signals.count(pid), 1u) << "old worker " << pid;
}

// A new worker that exits early makes the reload fail, instead of being restarted with delays as
// in normal running: one old and one new spawn make 2.
TEST(Supervisor, ReloadFailsWhenANewWorkerExitsBeforeReporting) {
    TempDir dir;
    write_file(dir / "kirvo.conf", config_text("serve", 1));
    MasterRun master(dir);
    master.start(master.settings(), 1);
    ASSERT_TRUE(master.wait_for_ready(1));

    write_file(dir / "kirvo.conf", config_text("exit 7", 1));
    master.signal(SIGHUP);
    const std::string failed = "reload failed; keeping the running workers";
    ASSERT_TRUE(master.wait_for_event(failed));
    EXPECT_NE(master.events(failed)[0].fields.at("error").find("exited before"), std::string::npos);

    master.signal(SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(master.wait()));
    EXPECT_EQ(master.events("spawned worker process").size(), 2u);
    const auto signals = master.signals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals.begin()->second.at("signal"), "TERM");
}

}  // namespace
}  // namespace kirvo::lifecycle
