/*
 * Checks how a process gives up root for a configured account, how it is refused if root remains
 * in one of its ids, and how the parent-death signal keeps a worker tied to its master. A process
 * that has given up root cannot take it back, so tests that change identity do so in forked
 * children and send a string back to the parent for comparison. The drop itself is judged from
 * outside, by reading the paused child's kernel status, while the signal tests build a chain of
 * test process, master and worker. The suite has to start as root, since the children set
 * arbitrary ids.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "harness.hpp"
#include "lifecycle/master_link.hpp"
#include "lifecycle/privileges.hpp"
#include "logging/capture.hpp"

namespace kirvo::lifecycle {
namespace {

using testing::run_forked;

// Runs `body` in a child that then stops and waits, so the test can read the child's
// /proc/PID/status; returns the body's message ("" for success) and that status text.
struct Paused {
    std::string message;
    pid_t pid = -1;
};

// The child stays inside this function: it runs the body, reports one line through the pipe and
// then pauses. The parent returns as soon as that line is complete, with the child still alive, so
// the caller must pass the pid to end_child when it has read what it needs.
Paused fork_and_pause(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed", -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The newline marks the end of the message. The paused child keeps its write end open, so
        // the parent would wait forever if it read until end-of-file.
        const std::string message = body() + "\n";
        [[maybe_unused]] ssize_t n = ::write(fds[1], message.data(), message.size());
        // Returning here would let the child carry on with the parent's test code.
        for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string message;
    // A child that dies before writing its newline gives end-of-file, which ends the loop with
    // whatever text had arrived.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') message += c;
    ::close(fds[0]);
    return {message, pid};
}

// SIGKILL cannot be caught or blocked, so it ends the pausing child whatever identity or signal
// mask the body left behind.
void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    testing::wait_exit(pid);
}

TEST(DropPrivileges, ToAnUnprivilegedAccountByNameOrNumber) {
    // Names, plain numbers and a number with a leading plus sign must lead to the same ids, also
    // when the user and group are written in different forms.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"nobody", "nogroup"}, {"65534", "65534"}, {"+65534", "nogroup"}};
    for (const auto& [user, group] : targets) {
        SCOPED_TRACE(user + ":" + group);
        auto child = fork_and_pause([&] {
            // The capture is created in the child because the events are logged there: after the
            // fork, nothing recorded in the child's memory shows up in the parent.
            logging::EventCapture cap;
            auto r = drop_privileges_to(user, group);
            if (!r.ok()) return r.error().display();
            if (!cap.has(logging::Level::Info, "dropped privileges")) return std::string("no event");
            return std::string();
        });
        EXPECT_EQ(child.message, "");
        // The kernel lists the real, effective, saved and filesystem ids in that order. Checking
        // the four together catches a drop that changes the effective id but leaves a way back.
        EXPECT_EQ(testing::status_line(child.pid, "Uid"), "65534 65534 65534 65534");
        EXPECT_EQ(testing::status_line(child.pid, "Gid"), "65534 65534 65534 65534");
        // Root's supplementary groups must be gone too, or the process would keep their access to
        // files after the drop.
        EXPECT_EQ(testing::status_line(child.pid, "Groups"), "65534");
        // With this flag set, executing a set-user-ID program no longer grants privileges, and the
        // flag cannot be cleared again.
        EXPECT_EQ(testing::status_line(child.pid, "NoNewPrivs"), "1");
        end_child(child.pid);
    }
}

TEST(DropPrivileges, RootConfigurationSkipsTheDropAndIsThenRefused) {
    for (const char* id : {"root", "0"}) {
        SCOPED_TRACE(id);
        // Two steps are checked in one child: the drop succeeds without changing anything, then
        // the separate identity check turns the process down. The expected text is therefore the
        // error of the second step.
        EXPECT_EQ(run_forked([&] {
                      logging::EventCapture cap;
                      auto r = drop_privileges_to(id, id);
                      if (!r.ok()) return r.error().display();
                      if (!cap.has(logging::Level::Info, "running as root per configuration; privilege drop skipped"))
                          return std::string("no skip event");
                      if (::geteuid() != 0) return std::string("identity changed");
                      auto refused = refuse_root_identity();
                      return refused.ok() ? std::string("not refused") : refused.error().display();
                  }),
                  "config error: worker must not run as root after privilege drop");
    }
}

TEST(DropPrivileges, RefusalLooksAtRealEffectiveAndSavedIds) {
    struct Case {
        uid_t real, effective, saved;
        bool refused;
    };
    // An unprivileged process may switch its effective id to its real or saved one, so a single 0
    // among the three is enough to return to root. With 65534, 65534, 0 the process looks
    // unprivileged but is still refused.
    const std::vector<Case> cases = {
        {65534, 65534, 65534, false}, {0, 65534, 0, true}, {65534, 65534, 0, true}, {0, 65534, 65534, true},
        {65534, 0, 65534, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.real << " " << c.effective << " " << c.saved);
        EXPECT_EQ(run_forked([&] {
                      // The child begins as root, which is what allows it to set three unrelated
                      // ids in one call.
                      if (::setresuid(c.real, c.effective, c.saved) != 0) return std::string("setresuid failed");
                      return std::string(refuse_root_identity().ok() ? "accepted" : "refused");
                  }),
                  c.refused ? "refused" : "accepted");
    }
}

// A worker started with the configured user as its effective id but root kept as its real or
// saved id skips the drop ("already running as configured") and must still be refused.
TEST(DropPrivileges, WorkerThatKeptRootAsAnyIdIsRefused) {
    struct Case {
        uid_t real, saved;
        std::string outcome;
    };
    // The effective id is 65534 in each row, so it matches the configured user and the outcome
    // depends on the real and saved ids alone.
    const std::vector<Case> cases = {
        {0, 0, "config error: worker must not run as root after privilege drop"},
        {65534, 0, "config error: worker must not run as root after privilege drop"},
        {0, 65534, "config error: worker must not run as root after privilege drop"},
        {65534, 65534, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.real << " " << c.saved);
        EXPECT_EQ(run_forked([&] {
                      // The group ids go first: once the effective user id stops being 0, the
                      // process loses the right to change to a new group.
                      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(c.real, 65534, c.saved) != 0)
                          return std::string("setup failed");
                      auto r = drop_worker_privileges("nobody", "65534");
                      return r.ok() ? std::string() : r.error().display();
                  }),
                  c.outcome);
    }
}

TEST(DropPrivileges, AlreadyTheConfiguredIdentity) {
    EXPECT_EQ(run_forked([] {
                  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                      return std::string("setup failed");
                  logging::EventCapture cap;
                  auto r = drop_privileges_to("nobody", "65534");
                  if (!r.ok()) return r.error().display();
                  // The message and both fields must match on one event. The fields carry the
                  // configured text as written, here a name for the user and a number for the
                  // group, not the resolved ids.
                  for (const auto& e : cap.events()) {
                      if (e.message == "already running as configured user/group" && *e.field("user") == "nobody" &&
                          *e.field("group") == "65534")
                          return std::string();
                  }
                  return std::string("no event");
              }),
              "");
}

TEST(DropPrivileges, WithoutRootAnotherIdentityIsRefused) {
    EXPECT_EQ(run_forked([] {
                  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                      return std::string("setup failed");
                  // Nothing is left of root in this child, so a change from 65534 to 33 is
                  // impossible. The error must name both ids instead of letting the process go on
                  // under the wrong account.
                  auto r = drop_privileges_to("33", "www-data");
                  return r.ok() ? std::string("dropped") : r.error().display();
              }),
              "config error: cannot drop privileges from uid 65534 to 33 without root");
}

TEST(DropPrivileges, UnknownOrInvalidNames) {
    // These fail while resolving, before any identity changes, so they run in the test itself.
    struct Case {
        std::string user, group, error;
    };
    // The user is resolved before the group: when both are unknown, the error names the user.
    // 4294967296 is 2^32, one more than a 32-bit id can hold. The strings with an embedded NUL are
    // built with an explicit length, as the plain literal would be cut to "nob" or "no".
    const std::vector<Case> cases = {
        {"no-such-user-kirvo", "nogroup", "run_as_user no-such-user-kirvo not found"},
        {"no-such-user-kirvo", "no-such-group-kirvo", "run_as_user no-such-user-kirvo not found"},
        {"nobody", "no-such-group-kirvo", "run_as_group no-such-group-kirvo not found"},
        {"4294967296", "nogroup", "run_as_user 4294967296 not found"},
        {"-1", "nogroup", "run_as_user -1 not found"},
        {"", "nogroup", "run_as_user  not found"},
        {std::string("nob\0dy", 6), "nogroup", "invalid run_as_user string"},
        {"nobody", std::string("no\0group", 8), "invalid run_as_group string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = drop_privileges_to(c.user, c.group);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), "config error: " + c.error);
    }
    // The failed calls must have left the test process as root, which the tests that follow rely
    // on.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(*resolve_user_id("+33"), 33u);
    // The largest 32-bit value still resolves as a number.
    EXPECT_EQ(*resolve_group_id("4294967295"), 4294967295u);
}

// Linux forgets the parent-death signal when a process changes its effective ids, so a worker has
// to ask for it again after the drop.
TEST(ParentDeathSignal, ClearedByTheDropAndArmedAgain) {
    EXPECT_EQ(run_forked([] {
                  adopt_master_link();
                  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return std::string("prctl failed");
                  auto r = drop_privileges_to("nobody", "nogroup");
                  if (!r.ok()) return r.error().display();
                  // Starting from -1 keeps a failed query from passing for 0, the value that means
                  // no signal is set.
                  int sig = -1;
                  ::prctl(PR_GET_PDEATHSIG, &sig, 0, 0, 0);
                  if (sig != 0) return "not cleared by the drop: " + std::to_string(sig);
                  auto armed = rearm_parent_death_signal();
                  if (!armed.ok()) return armed.error().display();
                  ::prctl(PR_GET_PDEATHSIG, &sig, 0, 0, 0);
                  return sig == SIGKILL ? std::string() : "not armed: " + std::to_string(sig);
              }),
              "");
}

TEST(ParentDeathSignal, ADroppedWorkerStillDiesWithItsMaster) {
    // The worker becomes an orphan when the master is killed. Being the subreaper makes this
    // process its new parent, which is what allows its exit status to be collected below.
    testing::SubreaperScope subreaper;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t master = ::fork();
    if (master == 0) {
        const pid_t worker = ::fork();
        if (worker == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            adopt_master_link();
            const bool ok = drop_privileges_to("nobody", "nogroup").ok() && rearm_parent_death_signal().ok();
            // A failed drop or rearm is reported as -1, which the parent's check for a positive
            // pid turns into a test failure.
            const pid_t report = ok ? ::getpid() : -1;
            [[maybe_unused]] ssize_t n = ::write(fds[1], &report, sizeof report);
            // The worker does nothing to end itself, so its death can be put down to the signal
            // the kernel sends when the master goes.
            for (;;) ::pause();
        }
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t worker = 0;
    ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::close(fds[0]);
    ASSERT_GT(worker, 0);
    ::kill(master, SIGKILL);
    testing::wait_exit(master);
    const int status = testing::wait_adopted(worker);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ParentDeathSignal, RefusedWhenTheMasterIsAlreadyGone) {
    testing::SubreaperScope subreaper;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t master = ::fork();
    if (master == 0) {
        const pid_t worker = ::fork();
        if (worker == 0) {
            // The worker outlives its master before it could arm the signal again.
            adopt_master_link();
            // The pid is kept before the kill because getppid returns another process once the
            // master is dead. That change tells the worker it has been orphaned.
            const pid_t parent = ::getppid();
            ::kill(parent, SIGKILL);
            testing::eventually([&] { return ::getppid() != parent; });
            auto r = rearm_parent_death_signal();
            const std::string message = r.ok() ? "accepted" : r.error().display();
            [[maybe_unused]] ssize_t n = ::write(fds[1], message.data(), message.size());
            ::_exit(0);
        }
        for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string message;
    char buf[256];
    // Reading runs to end-of-file, which needs all copies of the write end closed: the parent has
    // closed its own, the master is killed and the worker exits.
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    testing::wait_exit(master);
    EXPECT_EQ(message, "config error: master exited before worker start-up finished");
    // Collect the orphan.
    testing::eventually([] {
        // A positive result means a child was collected and 0 means one is still running, and in
        // both cases polling goes on. ECHILD shows that no child is left to disturb later tests.
        int status;
        errno = 0;
        return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
    });
}

}  // namespace
}  // namespace kirvo::lifecycle
