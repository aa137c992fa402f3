/*
 * Starts real worker processes and checks what reaches them, how readiness and failures come back,
 * and that they die with their master. The worker is this same test executable, run again with a
 * configuration whose mode line selects its behaviour. It leaves records in a temporary directory,
 * named through an environment variable, and the tests read those records by pid. That variable
 * must therefore be set before the spawn.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "harness.hpp"
#include "lifecycle/process_setup.hpp"
#include "lifecycle/spawn.hpp"
#include "lifecycle/supervisor.hpp"

namespace kirvo::lifecycle {
namespace {

using testing::TempDir;

// readlink adds no terminating NUL and returns the length, so the buffer is cut to that length. A
// failure gives an empty string.
std::string own_executable() {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

// Sets environment variables for the scope of a test.
class EnvScope {
public:
    void set(const char* name, const std::string& value) {
        // The old value has to be read before it is overwritten.
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        // A variable that did not exist before is removed, not set to an empty value, since the
        // two differ for code that tests for presence.
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        // Setting the same name twice keeps the value from before the first call, which is the one
        // to restore.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name);
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WorkerEnvironment, SetsWorkerAndDropsInheritedBindings) {
    std::string a = "PATH=/bin", b = "KIRVO_WORKER=0", c = "KIRVO_INHERITED_BINDINGS={}", d = "KIRVO_READY_FD=9",
                e = "KIRVO_WORKERS=x", f = "NOVALUE";
    char* env[] = {a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), nullptr};
    // Matching is on the whole name, so KIRVO_WORKERS survives although it begins with
    // KIRVO_WORKER, and an entry without an equals sign passes through. With -1 the inherited
    // KIRVO_READY_FD=9 is removed and nothing takes its place; with 7 a new entry is added.
    EXPECT_EQ(worker_environment(env, -1),
              (std::vector<std::string>{"PATH=/bin", "KIRVO_WORKERS=x", "NOVALUE", "KIRVO_WORKER=1"}));
    EXPECT_EQ(worker_environment(env, 7),
              (std::vector<std::string>{"PATH=/bin", "KIRVO_WORKERS=x", "NOVALUE", "KIRVO_WORKER=1", "KIRVO_READY_FD=7"}));
}

TEST(SpawnWorker, ArgumentsEnvironmentMaskDescriptorsAndReadiness) {
    TempDir dir;
    testing::write_file(dir / "kirvo.conf", "mode serve\n");
    EnvScope env;
    env.set(testing::HELPER_DIR_ENV, dir.path());
    // This value and the KIRVO_WORKER=0 below are planted to show that the spawn removes or
    // replaces them, while the marker must come through untouched.
    env.set("KIRVO_INHERITED_BINDINGS", "{\"listeners\":[],\"streams\":[]}");
    env.set("KIRVO_TEST_MARKER", "kept");
    env.set("KIRVO_WORKER", "0");

    // A descriptor opened without close-on-exec must still not reach the worker.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    mark_descriptors_close_on_exec();

    // As in the master: its signals blocked while it starts a worker.
    testing::SignalBlock block(master_signal_set());
    auto spawned = spawn_worker_process(WorkerCommand{dir / "kirvo.conf"}, true);
    ASSERT_TRUE(spawned.ok()) << spawned.error().display();
    const pid_t pid = spawned->pid;

    pollfd p{spawned->ready.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char byte = 0;
    // Readiness is a single byte. The read does not wait, because poll has already reported data.
    EXPECT_EQ(::recv(spawned->ready.get(), &byte, 1, MSG_DONTWAIT), 1);

    auto starts = testing::records(dir.path(), "start");
    ASSERT_EQ(starts.count(pid), 1u);
    auto& r = starts[pid];
    EXPECT_EQ(r["argc"], "3");
    EXPECT_EQ(r["argv0"], own_executable());
    EXPECT_EQ(r["argv1"], "--config");
    EXPECT_EQ(r["argv2"], dir / "kirvo.conf");
    EXPECT_EQ(r["KIRVO_WORKER"], "1");
    EXPECT_EQ(r["KIRVO_INHERITED_BINDINGS"], "(unset)");
    EXPECT_EQ(r["KIRVO_TEST_MARKER"], "kept");
    const std::string ready_fd = r["KIRVO_READY_FD"];
    // Exactly the signals a worker takes (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    // SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPWR) are blocked: one sent
    // while it starts waits for it.
    EXPECT_EQ(r["sigblk"], "000000002780ea07");
    // Besides the standard three, the worker holds just its end of the readiness channel. The
    // stray descriptor would show up here if it had leaked.
    EXPECT_EQ(r["fds"], "0,1,2," + ready_fd);

    // The worker's own end of the channel is closed after the report (a moment later on a
    // loaded machine): end-of-file then.
    pollfd end{spawned->ready.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&end, 1, 60000), 1);
    EXPECT_EQ(::recv(spawned->ready.get(), &byte, 1, MSG_DONTWAIT), 0);

    ::kill(pid, SIGTERM);
    const int status = testing::wait_exit(pid);
    // A normal exit with status 0 shows that the worker handled SIGTERM itself and was not killed
    // by it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(testing::records(dir.path(), "signal")[pid]["signal"], "TERM");
    ::close(stray);
}

TEST(SpawnWorker, ExecFailureIsReportedByTheChild) {
    TempDir dir;
    WorkerCommand command{dir / "kirvo.conf", dir / "no-such-executable"};
    auto spawned = spawn_worker_process(command, false);
    ASSERT_FALSE(spawned.ok());
    // The exec fails in the child after the fork, yet its errno reaches the caller as an ordinary
    // error.
    EXPECT_EQ(spawned.error().display(),
              "config error: failed to spawn worker process: No such file or directory (os error 2)");
    // The failed child was collected by the spawn itself.
    EXPECT_TRUE(reap_exited_children().empty());
}

TEST(SpawnWorker, RefusesToRunWhenTheMasterIsGone) {
    TempDir dir;
    testing::write_file(dir / "kirvo.conf", "mode record\n");
    EnvScope env;
    env.set(testing::HELPER_DIR_ENV, dir.path());
    // The child finds another parent than the master it was started for.
    auto spawned = spawn_worker_process(WorkerCommand{dir / "kirvo.conf"}, false, ::getpid() + 1);
    ASSERT_FALSE(spawned.ok());
    EXPECT_EQ(spawned.error().display(), "config error: failed to spawn worker process: master exited before worker exec");
    // No start record means the child gave up before it ran the worker program.
    EXPECT_TRUE(testing::records(dir.path(), "start").empty());
}

TEST(SpawnWorker, DiesWithItsMaster) {
    TempDir dir;
    testing::write_file(dir / "kirvo.conf", "mode serve\n");
    EnvScope env;
    env.set(testing::HELPER_DIR_ENV, dir.path());
    // Makes the orphaned worker a child of this process, so that its status can be collected.
    testing::SubreaperScope subreaper;

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t master = ::fork();
    if (master == 0) {
        auto spawned = spawn_worker_process(WorkerCommand{dir / "kirvo.conf"}, false);
        const pid_t pid = spawned.ok() ? spawned->pid : -1;
        [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t worker = -1;
    ASSERT_EQ(::read(fds[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::close(fds[0]);
    ASSERT_GT(worker, 0);
    // The master may be killed only after the worker has reported ready; otherwise the test could
    // hit a worker that is still starting.
    ASSERT_TRUE(testing::eventually([&] { return testing::records(dir.path(), "ready").count(worker) == 1; }));

    ::kill(master, SIGKILL);
    testing::wait_exit(master);
    const int status = testing::wait_adopted(worker);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // SIGKILL cannot be handled, so a recorded signal would mean the worker had been stopped in
    // some other way.
    EXPECT_TRUE(testing::records(dir.path(), "signal").empty());
}

}  // namespace
}  // namespace kirvo::lifecycle
