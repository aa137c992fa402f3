#pragma once
// Starting one worker: the program's own executable again, in the worker role.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "lifecycle/quic_share.hpp"
#include "lifecycle/unique_fd.hpp"

namespace kirvo::lifecycle {

struct WorkerCommand {
    std::string config_path;                     // passed as "--config PATH", unchanged
    std::string executable = "/proc/self/exe";   // what is executed; argv[0] is always the
                                                 // resolved path of the running executable
    // When set, each worker gets a steering slot of its own and the shared HTTP/3 key.
    std::shared_ptr<QuicShare> quic{};
};

struct SpawnedWorker {
    pid_t pid = -1;
    // With readiness: the master's end of the channel on which the worker reports that its
    // services are started (one byte; end-of-file when it exits first). Non-blocking, and it
    // raises readiness_signal() in the master whenever it becomes readable.
    UniqueFd ready;
    // Its steering slot, taken from the command's share; the owner releases it once the
    // worker is reaped.
    std::optional<std::uint32_t> slot;
};

// The signal a readiness channel raises; the master keeps it blocked with its others.
int readiness_signal();

// Forks and executes a worker: arguments "--config" and the path, KIRVO_WORKER=1,
// KIRVO_INHERITED_BINDINGS removed, with readiness also KIRVO_READY_FD. In the child before
// the exec: a signal mask holding exactly the signals a worker takes (they wait for it to
// start), SIGKILL as parent-death signal, and a refusal to run when
// the master has already gone. Errors: "failed to resolve current executable: ..." and
// "failed to spawn worker process: ..." (ConfigError), the child's own failures included.
core::Result<SpawnedWorker> spawn_worker_process(const WorkerCommand& command, bool with_readiness = false);
core::Result<pid_t> spawn_worker_process(const std::string& config_path);

// The same with the process id the child must find as its parent.
core::Result<SpawnedWorker> spawn_worker_process(const WorkerCommand& command, bool with_readiness,
                                                 pid_t master_pid);

// The worker's environment built from `env` (a null-terminated "NAME=value" array).
// `ready_fd` < 0: no readiness descriptor.
std::vector<std::string> worker_environment(char* const* env, int ready_fd);

}  // namespace kirvo::lifecycle
