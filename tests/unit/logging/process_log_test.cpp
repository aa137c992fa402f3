// The process-wide entry points. `init_tracing` can run once per process, so the tests that
// need it run in a forked child and report through files and the exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/capture.hpp"
#include "logging/event_log.hpp"
#include "logging/log.hpp"
#include "logging/site_log.hpp"
#include "temp_dir.hpp"

namespace kirvo::logging {
namespace {

using testing::read_file;
using testing::TempDir;

// Runs `body` in a child process; its return value is the child's exit status.
int in_child(const std::function<int()>& body) {
    // Unflushed stdio output is copied into the child by the fork, where a later flush would print
    // it a second time, so the buffers are emptied first.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // `_exit` keeps the child from returning into the test runner, which would go on to run the
    // remaining tests there, and it skips the exit handlers. The status keeps just the low eight
    // bits of the body's result.
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, for example 139 for a
    // segmentation fault (11), which can't be confused with the codes 10 to 16 that the bodies
    // return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Holds in the test process because the other tests initialize logging in forked children only.
TEST(ProcessLog, NothingBeforeInit) {
    ASSERT_EQ(log_handles(), nullptr);
    // Nothing is enabled, so a disabled event costs only the level load.
    EXPECT_FALSE(enabled(Level::Error, "kirvo::config"));
    // The counter is shared by the whole process, so the test compares it with its earlier value
    // rather than with zero.
    const auto before = DROPPED_SITE_LOG_LINES.load();
    for (int i = 0; i < 70000; ++i) write_site_log_line("blog", "x");  // more than the queue holds
    EXPECT_EQ(DROPPED_SITE_LOG_LINES.load(), before);
    auto st = reopen_logs();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "logging not initialized");
    close_site_logs();  // harmless
}

TEST(ProcessLog, CaptureSeesEveryEvent) {
    // No log is installed here, so it is the capture alone that lets even a trace event through.
    EventCapture cap;
    trace("kirvo::router", "a trace event", {{"n", 1}});
    log_alert("example");
    EXPECT_TRUE(cap.has(Level::Trace, "a trace event"));
    ASSERT_TRUE(cap.has(Level::Warn, "alert: example"));
    for (const auto& e : cap.events()) {
        if (e.message != "alert: example") continue;
        EXPECT_EQ(e.target, "kirvo::logging");
        EXPECT_TRUE(e.fields.empty());
    }
}

TEST(ProcessLog, InitWritesByLevelAndStartsSiteLogs) {
    TempDir dir;
    const std::string logs = dir / "var/log/kirvo";
    const int rc = in_child([&] {
        // The filter sets info as the general level and debug for the router target, so the same
        // debug call is hidden for one target and written for the other.
        if (!init_tracing_in(logs, "info,kirvo::router=debug").ok()) return 10;
        if (!log_handles()) return 11;
        if (enabled(Level::Debug, "kirvo::config")) return 12;
        if (!enabled(Level::Debug, "kirvo::router")) return 13;
        info("kirvo::lifecycle", "starting kirvo master process", {{"workers", 4}});
        debug("kirvo::config", "hidden debug");
        debug("kirvo::router", "router debug");
        trace("kirvo::router", "hidden trace");
        log_alert("example");
        error("kirvo::serving", "listener failed", {{"addr", "0.0.0.0:80"}});
        {
            // A capture still sees everything while installed; the files keep their filter.
            EventCapture cap;
            debug("kirvo::config", "captured debug");
            if (!cap.has(Level::Debug, "captured debug")) return 14;
        }
        // Once the capture is gone the level must drop back to the filter's, which hides debug for
        // this target.
        if (enabled(Level::Debug, "kirvo::config")) return 15;
        write_site_log_line("blog", "https blog / 200 ip=- req=1");
        close_site_logs();
        write_site_log_line("blog", "after close");
        auto st = reopen_logs();
        // A closed site log gives a different error from one that was never initialized.
        if (st.ok() || st.error().text() != "site log worker stopped") return 16;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    const std::string main = read_file(logs + "/kirvo.log");
    const std::string err = read_file(logs + "/kirvo-error.log");
    auto bodies = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t nl = text.find('\n', start);
            out.push_back(text.substr(start + 28, nl - start - 28));  // after the time stamp and its blank
            start = nl + 1;
        }
        return out;
    };
    // Level names are padded to five characters, hence the blank before INFO. Info and debug go to
    // this file, warnings and errors to the other, and the event seen by the capture is in
    // neither.
    EXPECT_EQ(bodies(main), (std::vector<std::string>{" INFO starting kirvo master process workers=4",
                                                      "DEBUG router debug"}));
    EXPECT_EQ(bodies(err), (std::vector<std::string>{" WARN alert: example",
                                                     "ERROR listener failed addr=0.0.0.0:80"}));
    EXPECT_EQ(read_file(logs + "/kirvo-blog.log"), "https blog / 200 ip=- req=1\n");
}

TEST(ProcessLog, EmptyLevelTextWritesNothing) {
    TempDir dir;
    const int rc = in_child([&] {
        if (!init_tracing_in(dir.path(), "").ok()) return 10;
        if (enabled(Level::Error, "kirvo::config")) return 11;
        error("kirvo::config", "not written");
        info("kirvo::config", "not written");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(dir / "kirvo.log"), "");
    EXPECT_EQ(read_file(dir / "kirvo-error.log"), "");
}

// The configuration test's echo: warnings and errors reach standard error before the event
// log exists and whatever its filter says, and still reach the event log once it does.
TEST(ProcessLog, StderrEchoOfWarnings) {
    TempDir dir;
    const std::string err_file = dir / "stderr.txt";
    const int rc = in_child([&] {
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 10;
        // Neither the echo nor a log exists yet, so this warning is lost and must be missing from
        // the file compared below.
        warn("kirvo::config", "before the echo");
        set_stderr_echo(true);
        // The echo by itself enables warnings and errors, but not info.
        if (!enabled(Level::Warn, "kirvo::config") || enabled(Level::Info, "kirvo::config")) return 11;
        warn("kirvo::config", "unsupported directive ignored", {{"scope", "main"}, {"file", "/k.conf"}, {"line", 3}});
        info("kirvo::config", "not echoed");
        // With the log filter at error, the next warning reaches standard error alone, while the
        // error after it reaches both.
        if (!init_tracing_in(dir / "logs", "error").ok()) return 12;
        warn("kirvo::router", "after the log, below its filter");
        error("kirvo", "an error");
        set_stderr_echo(false);
        warn("kirvo", "after the echo");
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(err_file),
              "kirvo: warning: unsupported directive ignored scope=main file=/k.conf line=3\n"
              "kirvo: warning: after the log, below its filter\n"
              "kirvo: error: an error\n");
    const std::string log = read_file(dir / "logs/kirvo-error.log");
    EXPECT_EQ(log.find("below its filter"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR an error"), std::string::npos) << log;
}

TEST(ProcessLog, InitFailuresInstallNothing) {
    TempDir dir;
    testing::write_file(dir / "plain", "x");
    // Runs in a child even though a failure is expected, because an unexpected success would
    // initialize logging for the whole test process.
    const int rc = in_child([&] {
        // The parent of the requested directory is a regular file, so creating the directory fails
        // with error 20.
        auto st = init_tracing_in(dir / "plain/kirvo", "info");
        if (st.ok()) return 10;
        if (st.error().text() != "failed to create log directory " + (dir / "plain/kirvo") +
                                     ": Not a directory (os error 20)")
            return 11;
        if (log_handles() || enabled(Level::Error, "kirvo")) return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kirvo::logging
