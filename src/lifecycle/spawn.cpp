#include "lifecycle/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lifecycle/master_link.hpp"
#include "lifecycle/signals.hpp"
#include "logging/log.hpp"

extern char** environ;

namespace kirvo::lifecycle {

namespace {

constexpr std::string_view WORKER_ENV = "KIRVO_WORKER";
constexpr std::string_view BINDINGS_ENV = "KIRVO_INHERITED_BINDINGS";

// What the child reports through the close-on-exec pipe when it cannot become the worker.
struct ChildFailure {
    enum Stage : int { ParentDeathSignal = 1, MasterGone = 2, Exec = 3 };
    int stage = 0;
    int error = 0;
};

// Everything the child needs, prepared before the fork: after it only system calls happen.
struct WorkerLaunch {
    const char* executable = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    pid_t master_pid = 0;
    int ready_fd = -1;
    int report_fd = -1;
    std::vector<int> inherited;  // descriptors besides the readiness one that survive the exec
    sigset_t start_mask;         // the worker's signal mask at its start
};

void configure_worker_command(WorkerLaunch& launch, pid_t master_pid) { launch.master_pid = master_pid; }

[[noreturn]] void child_fail(const WorkerLaunch& launch, int stage, int error) {
    const ChildFailure failure{stage, error};
    [[maybe_unused]] const ssize_t n = ::write(launch.report_fd, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void run_child(const WorkerLaunch& launch) {
    // The worker starts with exactly the signals it takes blocked (it blocks them again
    // itself): one sent while it starts (a SIGUSR1 forwarded, a stop) waits for it instead of
    // ending it by the default action, or being lost where the master's own starter left the
    // signal ignored.
    ::sigprocmask(SIG_SETMASK, &launch.start_mask, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(launch, ChildFailure::ParentDeathSignal, errno);
    // The master may have ended before the parent-death signal was armed.
    if (::getppid() != launch.master_pid) child_fail(launch, ChildFailure::MasterGone, 0);
    if (launch.ready_fd >= 0 && ::fcntl(launch.ready_fd, F_SETFD, 0) != 0)
        child_fail(launch, ChildFailure::Exec, errno);
    for (const int fd : launch.inherited)
        if (fd >= 0 && ::fcntl(fd, F_SETFD, 0) != 0) child_fail(launch, ChildFailure::Exec, errno);
    ::execve(launch.executable, launch.argv.data(), launch.envp.data());
    child_fail(launch, ChildFailure::Exec, errno);
}

core::Result<std::string> resolve_current_executable() {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0)
        return core::KirvoError::config("failed to resolve current executable: " +
                                        core::IoError::from_errno(errno).message);
    path.resize(static_cast<std::size_t>(n));
    return path;
}

core::KirvoError spawn_error(std::string_view text) {
    return core::KirvoError::config(fmt::format("failed to spawn worker process: {}", text));
}

// A readiness channel: [master end, worker end].
core::Result<std::pair<UniqueFd, UniqueFd>> make_readiness_channel() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return spawn_error(core::IoError::from_errno(errno).message);
    UniqueFd master_end(fds[0]);
    UniqueFd worker_end(fds[1]);
    // The master waits for signals only: readability of its end arrives as one.
    if (::fcntl(master_end.get(), F_SETOWN, ::getpid()) != 0 ||
        ::fcntl(master_end.get(), F_SETSIG, readiness_signal()) != 0 ||
        ::fcntl(master_end.get(), F_SETFL, O_NONBLOCK | O_ASYNC) != 0)
        return spawn_error(core::IoError::from_errno(errno).message);
    return std::pair{std::move(master_end), std::move(worker_end)};
}

}  // namespace

int readiness_signal() { return SIGRTMIN; }

std::vector<std::string> worker_environment(char* const* env, int ready_fd) {
    std::vector<std::string> out;
    for (char* const* p = env; p != nullptr && *p != nullptr; ++p) {
        const std::string_view entry = *p;
        const std::string_view name = entry.substr(0, entry.find('='));
        if (name == WORKER_ENV || name == BINDINGS_ENV || name == READY_FD_ENV || name == QUIC_SHARE_ENV) continue;
        out.emplace_back(entry);
    }
    out.push_back(std::string(WORKER_ENV) + "=1");
    if (ready_fd >= 0) out.push_back(fmt::format("{}={}", READY_FD_ENV, ready_fd));
    return out;
}

core::Result<SpawnedWorker> spawn_worker_process(const WorkerCommand& command, bool with_readiness,
                                                 pid_t master_pid) {
    KIRVO_TRY(std::string argv0, resolve_current_executable());

    UniqueFd ready_master, ready_worker;
    if (with_readiness) {
        KIRVO_TRY(auto channel, make_readiness_channel());
        ready_master = std::move(channel.first);
        ready_worker = std::move(channel.second);
    }

    std::string config_flag = "--config";
    std::string config_path = command.config_path;
    std::vector<std::string> env = worker_environment(environ, ready_worker.get());
    // The slot goes back to the share unless a worker was started with it.
    struct SlotHold {
        QuicShare* share = nullptr;
        std::optional<std::uint32_t> slot;
        ~SlotHold() {
            if (share && slot) share->release_slot(*slot);
        }
    } hold;
    if (command.quic) {
        hold.share = command.quic.get();
        hold.slot = command.quic->acquire_slot();
        env.push_back(command.quic->environment_entry(hold.slot));
    }

    WorkerLaunch launch;
    launch.executable = command.executable.c_str();
    launch.argv = {argv0.data(), config_flag.data(), config_path.data(), nullptr};
    for (std::string& e : env) launch.envp.push_back(e.data());
    launch.envp.push_back(nullptr);
    launch.ready_fd = ready_worker.get();
    if (command.quic) launch.inherited = command.quic->inherited_descriptors();
    ::sigemptyset(&launch.start_mask);
    for (const int sig : worker_signals()) ::sigaddset(&launch.start_mask, sig);
    configure_worker_command(launch, master_pid);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return spawn_error(core::IoError::from_errno(errno).message);
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    launch.report_fd = report_write.get();

    const pid_t pid = ::fork();
    if (pid < 0) return spawn_error(core::IoError::from_errno(errno).message);
    if (pid == 0) run_child(launch);

    report_write.reset();
    ready_worker.reset();
    // End-of-file means the exec happened; a record means the child gave up.
    ChildFailure failure;
    std::size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (failure.stage == ChildFailure::MasterGone) return spawn_error("master exited before worker exec");
        return spawn_error(core::IoError::from_errno(failure.error).message);
    }

    logging::info("kirvo", "spawned worker process", {{"pid", pid}});
    return SpawnedWorker{pid, std::move(ready_master), std::exchange(hold.slot, std::nullopt)};
}

core::Result<SpawnedWorker> spawn_worker_process(const WorkerCommand& command, bool with_readiness) {
    return spawn_worker_process(command, with_readiness, ::getpid());
}

core::Result<pid_t> spawn_worker_process(const std::string& config_path) {
    KIRVO_TRY(SpawnedWorker worker, spawn_worker_process(WorkerCommand{config_path}, false));
    return worker.pid;
}

}  // namespace kirvo::lifecycle
