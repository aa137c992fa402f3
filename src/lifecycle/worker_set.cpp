/*
 * Starts, tracks and stops worker processes through plain process ids. A pool is started all or
 * nothing, and the ids it yields can be kept in a WorkerSet, which is what signalling walks and
 * what reaping shrinks. Signalling removes nothing from a set: an id leaves only once its exit has
 * been collected.
 */
#include "lifecycle/worker_set.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace kirvo::lifecycle {

// The low seven bits hold the ending signal, zero for a normal exit, whose code sits one byte
// higher: 256 gives "exit(1)". Masking drops the core-dump bit, so 139 gives "signal(11)".
std::string decode_wait_status(int status) {
    const int low = status & 0x7F;
    if (low == 0) return fmt::format("exit({})", (status >> 8) & 0xFF);
    if (low != 0x7F) return fmt::format("signal({})", low);
    return fmt::format("status({})", status);
}

std::vector<ReapedExit> reap_exited_children() {
    std::vector<ReapedExit> out;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        // Zero means children remain but none has exited; a negative result here means there is
        // nothing to wait for. Both end the loop.
        if (pid <= 0) return out;
        out.push_back(ReapedExit{pid, status});
    }
}

std::vector<ReapedExit> reap_exited_workers(WorkerSet& workers, WorkerSet& old_workers) {
    auto reaped = reap_exited_children();
    for (const ReapedExit& e : reaped) {
        workers.erase(e.pid);
        old_workers.erase(e.pid);
    }
    return reaped;
}

void terminate_worker_set(const WorkerSet& set, int signal) {
    for (const pid_t pid : set) {
        // 0 and negative ids would address whole process groups: never sent.
        if (pid <= 0) continue;
        // errno is read only after kill has failed, since success leaves it unchanged.
        if (::kill(pid, signal) == 0 || errno == ESRCH) continue;
        logging::warn("kirvo", "failed to signal worker: " + core::IoError::from_errno(errno).message,
                      {{"pid", pid}, {"signal", signal}});
    }
}

core::Result<std::vector<SpawnedWorker>> spawn_worker_pool(const WorkerCommand& command, std::uint64_t count,
                                                           bool with_readiness) {
    std::vector<SpawnedWorker> pool;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto worker = spawn_worker_process(command, with_readiness);
        if (!worker.ok()) {
            for (const SpawnedWorker& w : pool) {
                ::kill(w.pid, SIGKILL);
                int status = 0;
                // SIGKILL cannot be caught, so this blocking wait ends; the loop only repeats
                // waits a signal interrupted.
                while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
                }
                // Released after the reap, when the process that held the slot is gone.
                if (command.quic && w.slot) command.quic->release_slot(*w.slot);
            }
            return std::move(worker).error();
        }
        pool.push_back(std::move(*worker));
    }
    return pool;
}

core::Result<WorkerSet> spawn_worker_pool(const std::string& config_path, std::uint64_t count) {
    KIRVO_TRY(auto pool, spawn_worker_pool(WorkerCommand{config_path}, count, false));
    WorkerSet set;
    for (const SpawnedWorker& w : pool) set.insert(w.pid);
    return set;
}

}  // namespace kirvo::lifecycle
