/*
 * Works out how many CPUs the process can really use and sizes the worker pool and its threads
 * from that. The count starts from the affinity mask, falls back to the online CPUs when the mask
 * cannot be read, and is then lowered to the control-group quota if one is found. The quota lookup
 * parses the process's group table, picks a v1 or v2 hierarchy and walks from the group up to the
 * mount. Quota files that cannot be read or parsed count as no limit, so callers get a number
 * rather than an error.
 */
#include "lifecycle/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace kirvo::lifecycle {

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The minus sign is taken off first because the parser underneath yields an unsigned value.
// Passing INT64_MAX as its bound keeps both the cast and the negation in range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
    s = core::trim_ascii(s);
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    const auto v = core::parse_plain_u64(s, INT64_MAX);
    if (!v) return std::nullopt;
    return negative ? -static_cast<std::int64_t>(*v) : static_cast<std::int64_t>(*v);
}

// Rounds up: a quota of 150000 with a period of 100000 gives 249999 / 100000 = 2 CPUs, and 50000
// with 100000 gives 1. A value of zero or less means no limit, which also rules out dividing by
// zero.
std::optional<unsigned> cpus_of_quota(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const std::int64_t cpus = (quota + period - 1) / period;
    return static_cast<unsigned>(std::clamp<std::int64_t>(cpus, 1, UINT32_MAX));
}

// v2: "max PERIOD" or "QUOTA PERIOD".
std::optional<unsigned> read_cpu_max(const std::string& dir) {
    const auto text = read_small_file(dir + "/cpu.max");
    if (!text) return std::nullopt;
    const auto fields = core::split_unicode_ws(*text);
    if (fields.size() < 2 || fields[0] == "max") return std::nullopt;
    const auto quota = parse_i64(fields[0]);
    const auto period = parse_i64(fields[1]);
    if (!quota || !period) return std::nullopt;
    return cpus_of_quota(*quota, *period);
}

// v1: a quota of -1 means none.
std::optional<unsigned> read_cfs_quota(const std::string& dir) {
    const auto quota_text = read_small_file(dir + "/cpu.cfs_quota_us");
    const auto period_text = read_small_file(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) return std::nullopt;
    const auto quota = parse_i64(*quota_text);
    const auto period = parse_i64(*period_text);
    if (!quota || !period) return std::nullopt;
    return cpus_of_quota(*quota, *period);
}

// The smallest limit found in `mount + group` and each of its ancestors up to `mount`.
// Levels that are missing (a group path from another namespace) simply give nothing.
template <class Reader>
std::optional<unsigned> smallest_limit(const std::string& mount, std::string group, Reader read) {
    std::optional<unsigned> best;
    while (!group.empty() && group.back() == '/') group.pop_back();
    // For the group "/a/b" this reads mount/a/b, then mount/a, then the mount itself. A parent's
    // quota also binds its children, so the smallest value found is the one that counts.
    for (;;) {
        if (auto limit = read(mount + group)) best = best ? std::min(*best, *limit) : *limit;
        if (group.empty()) return best;
        const auto slash = group.rfind('/');
        group.resize(slash == std::string::npos ? 0 : slash);
    }
}

}  // namespace

unsigned affinity_cpu_count() {
    // Grow the mask until it holds every CPU the kernel knows.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return static_cast<unsigned>(count);
        }
        // Saved before CPU_FREE, which may change errno. EINVAL means the mask was too small for
        // the kernel, so the loop doubles it; another error ends the search with 0.
        const int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return 0;
    }
    return 0;
}

std::optional<unsigned> cgroup_cpu_limit(const CgroupSources& sources) {
    const auto table = read_small_file(sources.proc_self_cgroup);
    if (!table) return std::nullopt;
    std::optional<std::string> unified_path;
    std::istringstream lines(*table);
    std::string line;
    // Lines are "ID:CONTROLLERS:PATH"; v2 has ID 0 and no controllers.
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        if (first == std::string::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // The v2 path is only remembered here, because a later v1 line that names the cpu
        // controller takes precedence over it.
        if (id == "0" && controllers.empty()) {
            unified_path = path;
            continue;
        }
        std::string_view rest = controllers;
        bool has_cpu = false;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            // Whole names are compared, so "cpuset" or "cpuacct" alone does not match. Without a
            // comma, substr takes the rest of the list.
            if (rest.substr(0, comma) == "cpu") has_cpu = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (!has_cpu) continue;
        // The cpu controller is mounted under its controller list ("cpu,cpuacct"), often also
        // reachable as "cpu".
        for (const std::string& name : {controllers, std::string("cpu")}) {
            const std::string mount = sources.cgroup_root + "/" + name;
            if (::access(mount.c_str(), F_OK) == 0) return smallest_limit(mount, path, read_cfs_quota);
        }
        return std::nullopt;
    }
    if (unified_path) return smallest_limit(sources.cgroup_root, *unified_path, read_cpu_max);
    return std::nullopt;
}

unsigned cpu_count(const CgroupSources& sources) {
    unsigned cpus = affinity_cpu_count();
    // 0 stands for an unreadable mask, not for a machine without CPUs, and if sysconf fails too,
    // one CPU is assumed.
    if (cpus == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    if (const auto limit = cgroup_cpu_limit(sources)) cpus = std::min(cpus, *limit);
    return cpus;
}

unsigned cpu_count() { return cpu_count(CgroupSources{}); }

std::uint64_t worker_count(const config::MainConfig& main_config, std::uint64_t cpus) {
    if (main_config.worker_processes && *main_config.worker_processes > 0) return *main_config.worker_processes;
    return std::max<std::uint64_t>(cpus, 1);
}

std::uint64_t runtime_threads(std::uint64_t cpus, std::uint64_t workers) {
    if (workers == 0) workers = 1;
    // This is a ceiling division: 8 CPUs over 3 workers gives (7 + 3) / 3 = 3. Zero CPUs is
    // handled apart because the unsigned subtraction would wrap.
    const std::uint64_t threads = ((cpus == 0 ? 0 : cpus - 1) + workers) / workers;
    return std::max<std::uint64_t>(threads, 1);
}

}  // namespace kirvo::lifecycle
