#pragma once
// Sets of worker processes: starting a pool, reaping exits, signalling.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "lifecycle/spawn.hpp"

namespace kirvo::lifecycle {

using WorkerSet = std::set<pid_t>;

// One reaped child: its process id and raw wait status.
struct ReapedExit {
    pid_t pid = 0;
    int status = 0;
    bool operator==(const ReapedExit&) const = default;
};

// "exit(N)", "signal(N)" or "status(N)" for a raw wait status.
std::string decode_wait_status(int status);

// Reaps every exited child without blocking, in the order reaped.
std::vector<ReapedExit> reap_exited_children();

// The same, removing each reaped process id from both sets (it may be in neither).
std::vector<ReapedExit> reap_exited_workers(WorkerSet& workers, WorkerSet& old_workers);

// Sends `signal` to every member; a process already gone is ignored, other failures are logged
// ("failed to signal worker: ...") and the rest are still signalled.
void terminate_worker_set(const WorkerSet& set, int signal);

// Starts `count` workers one after another. When one fails, those already started are killed
// and reaped before the error is returned, so no untracked worker is left behind.
core::Result<std::vector<SpawnedWorker>> spawn_worker_pool(const WorkerCommand& command, std::uint64_t count,
                                                           bool with_readiness = false);
core::Result<WorkerSet> spawn_worker_pool(const std::string& config_path, std::uint64_t count);

}  // namespace kirvo::lifecycle
