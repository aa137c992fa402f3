/*
 * Checks how a control group quota and the affinity mask become a CPU count, and how that count is
 * split into worker processes and threads per worker. The quota cases build a small group tree and
 * a process table in a temporary directory and pass both paths in through CgroupSources, so the
 * expected limit does not depend on the machine. The combined count does depend on it, so its
 * expectation uses the affinity measured in the same test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "lifecycle/cpu_count.hpp"

namespace kirvo::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct QuotaCase {
    const char* name;
    const char* proc_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // path below the root -> content
    // The quota divided by its period, rounded up: 150000 over 100000 gives 2, and 1000 over
    // 100000 still gives 1. Without a value no limit applies.
    std::optional<unsigned> limit;
};

TEST(CpuCount, ControlGroupQuotaFromFixtures) {
    const std::vector<QuotaCase> cases = {
        {"v2 quota rounds up", "0::/a/b\n", {{"a/b/cpu.max", "150000 100000\n"}}, 2},
        {"v2 unlimited", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2 ancestor is smaller", "0::/a/b\n", {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}}, 1},
        {"v2 group from another namespace: the root's own", "0::/elsewhere/x\n", {{"cpu.max", "300000 100000\n"}}, 3},
        {"v2 tiny quota is one CPU", "0::/\n", {{"cpu.max", "1000 100000\n"}}, 1},
        {"v2 no files", "0::/a\n", {}, std::nullopt},
        {"v1 cpu,cpuacct", "4:cpu,cpuacct:/docker/x\n0::/\n",
         {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1 unlimited", "4:cpu,cpuacct:/\n",
         {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
        {"v1 separate cpu hierarchy wins over v2", "0::/\n2:cpuacct:/\n1:cpu:/g\n",
         {{"cpu/g/cpu.cfs_quota_us", "50000\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}, {"cpu.max", "800000 100000\n"}}, 1},
        {"v1 without the cpu controller", "3:memory:/m\n", {{"cpu.max", "200000 100000\n"}}, std::nullopt},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = dir / "cgroup";
        fs::create_directories(root);
        for (const auto& [rel, content] : c.files) {
            fs::create_directories(fs::path(root + "/" + rel).parent_path());
            write_file(root + "/" + rel, content);
        }
        write_file(dir / "self-cgroup", c.proc_cgroup);
        const CgroupSources sources{dir / "self-cgroup", root};
        EXPECT_EQ(cgroup_cpu_limit(sources), c.limit);
        const unsigned affinity = affinity_cpu_count();
        ASSERT_GT(affinity, 0u);
        // The smaller number wins: a limit of 2 with 8 usable CPUs gives 2, a limit of 3 with one
        // usable CPU gives 1.
        EXPECT_EQ(cpu_count(sources), c.limit ? std::min(affinity, *c.limit) : affinity);
    }
}

TEST(CpuCount, MissingTableMeansNoQuota) {
    EXPECT_EQ(cgroup_cpu_limit(CgroupSources{"/nonexistent/cgroup", "/nonexistent"}), std::nullopt);
    EXPECT_GE(cpu_count(), 1u);
}

TEST(CpuCount, WorkersAndThreads) {
    struct Case {
        std::optional<std::uint64_t> worker_processes;
        // Unset and 0 both mean one worker per CPU, with at least one worker even for 0 CPUs.
        // Threads are CPUs over workers, rounded up: 8 CPUs and 3 workers give 3, 8 CPUs and 16
        // workers give 1.
        std::uint64_t cpus, workers, threads;
    };
    const std::vector<Case> cases = {
        {4, 8, 4, 2}, {3, 8, 3, 3}, {std::nullopt, 8, 8, 1}, {0, 8, 8, 1},
        {std::nullopt, 0, 1, 1}, {1, 0, 1, 1}, {16, 8, 16, 1}, {1, 8, 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cpus " << c.cpus << " worker_processes "
                                          << (c.worker_processes ? std::to_string(*c.worker_processes) : "unset"));
        config::MainConfig cfg;
        cfg.worker_processes = c.worker_processes;
        const auto workers = worker_count(cfg, c.cpus);
        EXPECT_EQ(workers, c.workers);
        EXPECT_EQ(runtime_threads(c.cpus, workers), c.threads);
    }
}

}  // namespace
}  // namespace kirvo::lifecycle
