#pragma once
// A worker's ties to the master that started it: the parent-death signal and the readiness
// report that lets a rolling reload wait until the new workers serve.

#include <sys/types.h>

#include "core/error.hpp"

namespace kirvo::lifecycle {

// The environment variable naming the descriptor on which a worker reports readiness.
inline constexpr const char* READY_FD_ENV = "KIRVO_READY_FD";

// Run first in the worker role, while the process has one thread: remembers the parent as the
// master and takes the readiness descriptor (if any) out of the environment, marking it
// close-on-exec so nothing the worker starts inherits it.
void adopt_master_link();

// The master's process id as remembered by adopt_master_link (0 before).
pid_t remembered_master_pid();

// Tells the master that this worker's services are started: writes one byte on the readiness
// descriptor and closes it. Does nothing when there is none or after the first call.
void report_worker_ready();

// A change of user or group ids clears the parent-death signal: sets it again and fails when
// the master is already gone.
core::Status rearm_parent_death_signal();

}  // namespace kirvo::lifecycle
