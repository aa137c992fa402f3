/*
 * Runs master_main in forked children and judges it from outside, by its exit status, the text in
 * "result", its log files, /proc and the records its workers leave in the test directory. One run
 * goes as far as two ready workers and is then stopped with SIGTERM; the other two end before a
 * worker starts, over a missing directory or a failed configuration check. Parent and child share
 * no memory after the fork, so what the child learns comes back through files. The parent waits
 * for the child's exit before it reads "result", which is written just before that exit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "lifecycle/master.hpp"
#include "lifecycle/quic_share.hpp"
#include "master_harness.hpp"

namespace kirvo::lifecycle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Parent and child both call this with the same TempDir, so the directories a test creates are the
// ones master_main is told to use.
RequiredDirs master_dirs_in(const TempDir& dir) {
    return RequiredDirs{dir / "etc/kirvo", dir / "var/lib/kirvo", dir / "var/log/kirvo", dir / "var/lib/kirvo/cache",
                        dir / "var/lib/kirvo/client-body"};
}

// master_main in a forked child; what it returned is written to "result".
pid_t fork_master(const TempDir& dir, const config::MainConfig& cfg,
                  std::function<core::Status(const config::MainConfig&)> check = {}) {
    const pid_t pid = ::fork();
    // The child does not return from here. It leaves through _exit below, so it neither goes on
    // with the caller's test nor runs the destructors of the caller's objects. The death signal
    // set next makes the kernel kill it if the test process dies first.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ::setenv(testing::HELPER_DIR_ENV, dir.path().c_str(), 1);
    MasterOptions options;
    options.dirs = master_dirs_in(dir);
    options.supervisor.load_config = testing::load_test_config;
    options.supervisor.cpu_count = 1;
    options.check_config = std::move(check);
    auto r = master_main(dir / "kirvo.conf", cfg, std::move(options));
    testing::write_file(dir / "result", r.ok() ? "ok" : r.error().display());
    ::_exit(r.ok() ? 0 : 1);
}

TEST(MasterMain, PreparesTheProcessThenSupervises) {
    TempDir dir;
    const RequiredDirs d = master_dirs_in(dir);
    fs::create_directories(d.etc_dir);
    fs::create_directories(d.lib_dir);
    fs::create_directories(d.log_dir);
    testing::write_file(dir / "kirvo.conf", testing::config_text("serve", 2));
    config::MainConfig cfg;
    cfg.worker_processes = 2;
    cfg.user = "nobody";
    cfg.group = "nogroup";

    const pid_t master = fork_master(dir, cfg);
    // Both ready records must exist before /proc is read; until then the master may still be
    // preparing itself.
    ASSERT_TRUE(testing::eventually([&] { return testing::records(dir.path(), "ready").size() == 2; }));
    EXPECT_EQ(testing::read_file("/proc/" + std::to_string(master) + "/comm"), "kirvo-master\n");
    // The event log's threads inherit the block: the signals wait for the loop. (The main
    // thread shows them unblocked while it sits in sigwaitinfo.)
    const std::uint64_t wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) |
                                 (1ull << (SIGCHLD - 1)) | (1ull << (SIGIO - 1)) | (1ull << (SIGRTMIN - 1));
    // Counted so that the loop cannot pass by finding no thread to examine.
    std::size_t other_threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(master) + "/task")) {
        if (task.path().filename() == std::to_string(master)) continue;
        ++other_threads;
        std::istringstream status(testing::read_file(task.path().string() + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                // The mask is hexadecimal with signal n at bit n-1, so SIGTERM (15) is 0x4000.
                // Further blocked signals are allowed.
                EXPECT_EQ(std::stoull(line.substr(7), nullptr, 16) & wanted, wanted) << line;
            }
        }
    }
    EXPECT_GE(other_threads, 1u);
    // The test made log_dir but not the other two, so stat also shows that the master created
    // those. 65534 is the usual Linux id of both nobody and nogroup.
    for (const std::string* p : {&d.log_dir, &d.cache_dir, &d.client_body_dir}) {
        struct stat st {};
        ASSERT_EQ(::stat(p->c_str(), &st), 0) << *p;
        EXPECT_EQ(st.st_uid, 65534u) << *p;
        EXPECT_EQ(st.st_gid, 65534u) << *p;
    }
    // Each worker inherits only what it is handed for HTTP/3 (the server key, the table of live
    // slots, and the steering tables where the kernel allows them) and the word of FastCGI waits,
    // and each its own slot.
    std::set<std::string> slots;
    for (const auto& [pid, r] : testing::records(dir.path(), "start")) {
        const std::string share = r.at(QUIC_SHARE_ENV);
        std::vector<std::string> parts;
        // Splits at colons and keeps empty fields: a last field without a colon sets next to the
        // size, and at then passes it and ends the loop.
        for (std::size_t at = 0, next; at <= share.size(); at = next + 1) {
            next = share.find(':', at);
            if (next == std::string::npos) next = share.size();
            parts.push_back(share.substr(at, next - at));
        }
        ASSERT_EQ(parts.size(), 6u) << share;
        slots.insert(parts[0]);
        std::string fds = "0,1,2";
        std::vector<int> handed;
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (parts[i] != "-1") handed.push_back(std::stoi(parts[i]));
        // Sorted as numbers, since as text "10" would come before "9". A share of "0:7:-1:5:-1:9"
        // gives "0,1,2,5,7,9".
        std::sort(handed.begin(), handed.end());
        for (const int fd : handed) fds += "," + std::to_string(fd);
        // An exact match, so one stray inherited descriptor fails the test.
        EXPECT_EQ(r.at("fds"), fds);
    }
    EXPECT_EQ(slots, (std::set<std::string>{"0", "1"}));

    ::kill(master, SIGTERM);
    EXPECT_TRUE(testing::exited_cleanly(testing::wait_exit(master)));
    EXPECT_EQ(testing::read_file(dir / "result"), "ok");
    const std::string log = testing::read_file(d.log_dir + "/kirvo.log");
    EXPECT_NE(log.find("starting kirvo master process"), std::string::npos) << log;
    EXPECT_NE(log.find("all workers stopped; master exiting"), std::string::npos) << log;
}

TEST(MasterMain, MissingDirectoryEndsItBeforeAnyWorker) {
    TempDir dir;
    testing::write_file(dir / "kirvo.conf", testing::config_text("serve", 1));
    const pid_t master = fork_master(dir, config::MainConfig{});
    const int status = testing::wait_exit(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // None of the required directories exists here; the error names etc_dir.
    EXPECT_EQ(testing::read_file(dir / "result"),
              "config error: required directory " + master_dirs_in(dir).etc_dir + " does not exist");
    EXPECT_TRUE(testing::records(dir.path(), "start").empty());
}

TEST(MasterMain, AConfigurationThatFailsItsCheckEndsItBeforeAnyWorker) {
    TempDir dir;
    const RequiredDirs d = master_dirs_in(dir);
    // With these three in place the run gets past the directory check and reaches the
    // configuration check.
    for (const std::string* p : {&d.etc_dir, &d.lib_dir, &d.log_dir}) fs::create_directories(*p);
    testing::write_file(dir / "kirvo.conf", testing::config_text("serve", 2));
    config::MainConfig cfg;
    cfg.worker_processes = 2;
    const std::string seen = dir / "checked";
    const pid_t master = fork_master(dir, cfg, [seen](const config::MainConfig& c) -> core::Status {
        // This runs in the child, where a changed variable would be lost to the parent, so the
        // value travels in a file. A 0 would mean that no worker count arrived.
        testing::write_file(seen, std::to_string(c.worker_processes.value_or(0)));
        return core::KirvoError::config("site file broken.conf: unknown directive \"lisen\"");
    });
    const int status = testing::wait_exit(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(testing::read_file(dir / "result"), "config error: site file broken.conf: unknown directive \"lisen\"");
    EXPECT_TRUE(testing::records(dir.path(), "start").empty());
    const std::string errors = testing::read_file(d.log_dir + "/kirvo-error.log");
    EXPECT_NE(errors.find("configuration check failed; no worker started"), std::string::npos) << errors;
    const std::string log = testing::read_file(d.log_dir + "/kirvo.log");
    EXPECT_EQ(log.find("spawned worker process"), std::string::npos) << log;
    EXPECT_EQ(testing::read_file(seen), "2");  // the check saw the master's configuration
}

}  // namespace
}  // namespace kirvo::lifecycle
