#pragma once
// The fixed directories every process checks or creates before it starts its event log.

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace kirvo::lifecycle {

struct RequiredDirs {
    std::string etc_dir;          // configuration
    std::string lib_dir;          // state
    std::string log_dir;          // process and site logs
    std::string cache_dir;        // default response cache root
    std::string client_body_dir;  // default directory of buffered request bodies

    // The program's fixed places.
    static RequiredDirs fixed();
};

// Creates `path` and its missing parents with mode 0777 reduced by the umask. An existing
// directory is accepted. Returns 0 or the errno value of the failure (EEXIST when `path` is
// something other than a directory).
int make_directories(const std::string& path);

// The configuration, state and log directories must exist (following symbolic links, of any
// kind); then the log and cache directories are created when missing.
core::Status ensure_required_dirs();
core::Status ensure_required_dirs(const RequiredDirs& dirs);

// For a master running as root: creates the log, cache and client-body directories and gives
// these three (not what lies below them) to the user and group the workers run as, so that
// workers can write there after their privilege drop.
core::Status prepare_worker_dirs(const RequiredDirs& dirs, uid_t uid, gid_t gid);

}  // namespace kirvo::lifecycle
