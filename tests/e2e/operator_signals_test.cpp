// Signals an operator (or a log rotation script) sends to the master: SIGUSR1 reopens every
// log file, stray signals that would end a process are ignored and logged, and the open-file
// limit a service manager starts kirvo with is raised to the hard limit.

#include <sys/resource.h>

#include <fstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr const char* kEventLog = "/var/log/kirvo/kirvo.log";

// The value of "Max open files" (soft, then hard) in /proc/PID/limits.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream values(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        values >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

TEST(OperatorSignals, Usr1ReopensTheLogFilesOfMasterAndWorkers) {
    const std::string root = make_docroot("l", {{"index.html", "l\n"}});
    write_main_config(main_config(2));
    write_site("l", static_site("l.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }));
    const auto workers = children_named(m, "kirvo-worker");
    const std::string site_log = "/var/log/kirvo/kirvo-l.log";
    ASSERT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: l.test", "http://127.0.0.1:8080/first"}).out, "404");
    ASSERT_TRUE(wait_until([&] { return read_file(site_log).find("/first") != std::string::npos; }));

    // A rotation: the files are moved away, then the master is told.
    for (const std::string name : {"kirvo.log", "kirvo-error.log", "kirvo-l.log"})
        std::filesystem::rename("/var/log/kirvo/" + name, "/var/log/kirvo/" + name + ".1");
    ::kill(m, SIGUSR1);
    // The master and each worker reopen their files and say so in the new file.
    EXPECT_TRUE(wait_until([&] { return count_of(read_file(kEventLog), "log files reopened") == 3; }))
        << read_file(kEventLog);
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: l.test", "http://127.0.0.1:8080/second"}).out, "404");
    EXPECT_TRUE(wait_until([&] { return read_file(site_log).find("/second") != std::string::npos; }))
        << read_file(site_log);
    EXPECT_EQ(read_file(site_log + ".1").find("/second"), std::string::npos);
    // Nothing else changed: the same processes serve.
    EXPECT_EQ(children_named(m, "kirvo-worker"), workers);
    EXPECT_EQ(exit_code(master.stop()), 0);
    EXPECT_NE(read_file(kEventLog).find("all workers stopped; master exiting"), std::string::npos);
}

TEST(OperatorSignals, StraySignalsAreIgnoredAndLogged) {
    const std::string root = make_docroot("s", {{"index.html", "s\n"}});
    write_main_config(main_config(2));
    write_site("s", static_site("s.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }));
    const auto workers = children_named(m, "kirvo-worker");

    for (const auto& [sig, name] : {std::pair{SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGPIPE, "SIGPIPE"}}) {
        SCOPED_TRACE(name);
        ::kill(m, sig);
        const std::string line = std::string("master ignored signal signal=") + name;
        EXPECT_TRUE(wait_until([&] { return read_file(kEventLog).find(line) != std::string::npos; }))
            << read_file(kEventLog);
    }
    EXPECT_EQ(process_name(m), "kirvo-master");
    EXPECT_EQ(children_named(m, "kirvo-worker"), workers);
    EXPECT_EQ(curl({"-H", "Host: s.test", "http://127.0.0.1:8080/"}).out, "s\n");
    EXPECT_EQ(exit_code(master.stop()), 0);
}

TEST(OperatorSignals, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    ASSERT_GT(limit.rlim_max, 1024u) << "the hard limit leaves nothing to raise";
    const std::string root = make_docroot("n", {{"index.html", "n\n"}});
    write_main_config(main_config(1));
    write_site("n", static_site("n.test", kPort, root));
    KirvoRun master;
    // As a service manager starts it: a soft limit of 1024 under a higher hard limit.
    master.start_program({"/usr/bin/prlimit", "--nofile=1024:" + std::to_string(limit.rlim_max), binary()});
    ASSERT_TRUE(wait_until([&] { return port_open(kPort); })) << master.err();
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 1; }));
    EXPECT_EQ(open_file_limits(m), std::make_pair(hard, hard));
    EXPECT_EQ(open_file_limits(children_named(m, "kirvo-worker").front()), std::make_pair(hard, hard));
    EXPECT_NE(read_file(kEventLog).find("open file limit raised limit=" + hard), std::string::npos)
        << read_file(kEventLog);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

}  // namespace
