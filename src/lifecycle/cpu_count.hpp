#pragma once
// How many CPUs the process may run on, and the worker pool and runtime sizes drawn from it.

#include <cstdint>
#include <optional>
#include <string>

#include "config/main_config.hpp"

namespace kirvo::lifecycle {

// Where the control-group CPU quota is read from.
struct CgroupSources {
    std::string proc_self_cgroup = "/proc/self/cgroup";
    std::string cgroup_root = "/sys/fs/cgroup";
};

// The CPUs in the process's affinity mask; 0 when it cannot be read.
unsigned affinity_cpu_count();

// The CPUs a control-group CPU quota allows (quota / period rounded up, at least 1), the
// smallest along the process's group and its ancestors; none when no quota applies. Reads
// cgroup v1 (cpu.cfs_quota_us, cpu.cfs_period_us in the cpu controller's hierarchy) and v2
// (cpu.max).
std::optional<unsigned> cgroup_cpu_limit(const CgroupSources& sources);

// The affinity count limited by the quota; the online CPUs when the mask cannot be read.
unsigned cpu_count(const CgroupSources& sources);
unsigned cpu_count();

// Workers in the pool: `worker_processes` when set and above 0, else the CPU count, at least 1.
std::uint64_t worker_count(const config::MainConfig& main_config, std::uint64_t cpus);

// Runtime threads per worker: max(1, ceil(cpus / workers)).
std::uint64_t runtime_threads(std::uint64_t cpus, std::uint64_t workers);

}  // namespace kirvo::lifecycle
