#pragma once
// A worker's permanent change of identity to the configured user and group.

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace kirvo::lifecycle {

// A decimal id (digits, optionally after "+", fitting 32 bits) or a name looked up in the user
// or group database. Errors: "invalid run_as_user string", "run_as_user {} not found" and the
// same with run_as_group.
core::Result<uid_t> resolve_user_id(const std::string& user);
core::Result<gid_t> resolve_group_id(const std::string& group);

// Switches supplementary groups, group ids and user ids (real, effective and saved) to the
// targets and sets no_new_privs. Skipped when both targets are root, or when they are the
// current effective ids. Every error is a ConfigError.
core::Status drop_privileges_to(const std::string& user, const std::string& group);

// Refuses a process whose real, effective or saved user id is still root.
core::Status refuse_root_identity();

// A worker's drop: `drop_privileges_to`, then `refuse_root_identity` (a process that kept root
// as any of its user ids could take it back), then the parent-death signal set again when the
// worker had one (changing ids clears it). Errors are those of the three steps.
core::Status drop_worker_privileges(const std::string& user, const std::string& group);

}  // namespace kirvo::lifecycle
