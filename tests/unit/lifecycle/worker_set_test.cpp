/*
 * Checks how worker exits are collected and decoded and how a set of workers is signalled, using
 * real forked children. Wait statuses are turned into text, first from made-up numbers and then
 * from actual exits. Children leave through _exit so that they do not run the test program's own
 * cleanup, and each test reaps what it forked so that no child is left for a later test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"
#include "lifecycle/worker_set.hpp"
#include "logging/capture.hpp"

namespace kirvo::lifecycle {
namespace {

// Low seven bits 0 mean a normal exit with the code in the next byte: 255 << 8 is exit(255).
// Values 1 to 126 are a signal, and bit 0x80 only marks a core dump, so 9 | 0x80 is still
// signal(9). Low bits 0x7F are neither, and the whole number is printed: 0x137F gives 4991.
TEST(WaitStatus, Decoding) {
    struct Case {
        int status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {0, "exit(0)"},        {1 << 8, "exit(1)"},      {255 << 8, "exit(255)"}, {9, "signal(9)"},
        {15, "signal(15)"},    {9 | 0x80, "signal(9)"},  {0x7E, "signal(126)"},   {0x137F, "status(4991)"},
        {0xFFFF, "status(65535)"}, {-1, "status(-1)"},   {0x1000 | 0x7F, "status(4223)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(decode_wait_status(c.status), c.text);
    }
}

TEST(WaitStatus, RealExits) {
    const pid_t exits = ::fork();
    if (exits == 0) ::_exit(1);
    const pid_t killed = ::fork();
    if (killed == 0) {
        ::pause();
        ::_exit(0);
    }
    ::kill(killed, SIGKILL);
    EXPECT_EQ(decode_wait_status(testing::wait_exit(exits)), "exit(1)");
    EXPECT_EQ(decode_wait_status(testing::wait_exit(killed)), "signal(9)");
}

// Three children cover the cases: one in the current set, one in the old set and one in neither.
TEST(WorkerSet, ReapRemovesFromBothSetsAndTakesStrangers) {
    std::vector<pid_t> pids;
    for (int code : {3, 4, 5}) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(code);
        pids.push_back(pid);
    }
    // 999999 stands for a worker that has not exited; it must stay in the set.
    WorkerSet workers{pids[0], 999999};
    WorkerSet old_workers{pids[1]};
    std::vector<ReapedExit> reaped;
    // The children exit at their own pace, so one call may return some or none of them. Results
    // are collected over the calls, because an exit is reported only once.
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& e : reap_exited_workers(workers, old_workers)) reaped.push_back(e);
        return reaped.size() == 3;
    }));
    EXPECT_EQ(workers, WorkerSet{999999});
    EXPECT_TRUE(old_workers.empty());
    std::map<pid_t, std::string> by_pid;
    for (const auto& e : reaped) by_pid[e.pid] = decode_wait_status(e.status);
    EXPECT_EQ(by_pid[pids[0]], "exit(3)");
    EXPECT_EQ(by_pid[pids[1]], "exit(4)");
    EXPECT_EQ(by_pid[pids[2]], "exit(5)");  // in neither set, still reaped
    EXPECT_TRUE(reap_exited_children().empty());
}

TEST(WorkerSet, TerminateSignalsEveryMemberAndIgnoresTheGone) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    // Reaped first: signalling a zombie succeeds, so only a reaped pid gives the error that must
    // be ignored.
    testing::wait_exit(gone);
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    logging::EventCapture cap;
    // For kill, 0 means the caller's process group and -1 every process it may signal. Both must
    // be skipped, or the test would hit itself.
    terminate_worker_set(WorkerSet{gone, live, 0, -1}, SIGTERM);
    const int status = testing::wait_exit(live);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(cap.events().empty());
}

TEST(WorkerSet, SignalFailuresAreLoggedAndTheRestStillSignalled) {
    std::vector<pid_t> live;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
        live.push_back(pid);
    }
    logging::EventCapture cap;
    // An invalid signal number fails for every member: each failure is logged.
    terminate_worker_set(WorkerSet(live.begin(), live.end()), 12345);
    const auto events = cap.events();
    ASSERT_EQ(events.size(), 2u);
    std::set<std::string> pids;
    for (const auto& e : events) {
        EXPECT_EQ(e.level, logging::Level::Warn);
        EXPECT_EQ(e.message, "failed to signal worker: Invalid argument (os error 22)");
        EXPECT_EQ(*e.field("signal"), "12345");
        pids.insert(*e.field("pid"));
    }
    EXPECT_EQ(pids, (std::set<std::string>{std::to_string(live[0]), std::to_string(live[1])}));
    // No signal was delivered above, so both children are still paused and have to be killed here.
    for (pid_t pid : live) {
        ::kill(pid, SIGKILL);
        testing::wait_exit(pid);
    }
}

}  // namespace
}  // namespace kirvo::lifecycle
