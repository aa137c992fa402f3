#pragma once
// Shared helpers of the lifecycle tests: temporary directories, forked children, the records
// that helper workers leave, and events captured in a forked master.

#include "support/temp_dir.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kirvo::lifecycle::testing {

// Where a re-executed test binary acting as a worker writes its records; set in the environment
// of whoever starts it.
inline constexpr const char* HELPER_DIR_ENV = "KIRVO_LIFECYCLE_TEST_DIR";

using kirvo::test::TempDir;
using kirvo::test::read_file;

inline void write_file(const std::string& path, std::string_view text) {
    // Written aside and renamed, so a reader never sees half a file.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(tmp, path);
}

// Polls `pred` until it holds or a generous limit passes. The limit only ends a wait that will
// never succeed: a sanitizer-built worker can take many seconds to start on a loaded machine
// (five restarts once took over a minute with the load at four times the CPUs), and a passing
// wait returns at once. It stays below the test runner's own time-out of 300 s.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(240)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "key=value" lines.
using Record = std::map<std::string, std::string>;

inline Record parse_record(const std::string& text) {
    Record r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// The records of one kind ("start", "ready", "signal") by process id.
inline std::map<pid_t, Record> records(const std::string& dir, std::string_view kind) {
    std::map<pid_t, Record> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = std::string(kind) + "-";
        if (name.rfind(prefix, 0) != 0 || name.find(".tmp") != std::string::npos) continue;
        out[static_cast<pid_t>(std::stol(name.substr(prefix.size())))] = parse_record(read_file(entry.path().string()));
    }
    return out;
}

// The current state letter of a process ('Z' for a zombie), or nothing when it is gone.
inline std::optional<char> process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2];
}

inline bool process_alive(pid_t pid) {
    const auto s = process_state(pid);
    return s && *s != 'Z' && *s != 'X';
}

// The value of one "Name:" line of /proc/PID/status, tabs turned into blanks and trimmed.
inline std::string status_line(pid_t pid, std::string_view name) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string v = line.substr(prefix.size());
        for (char& c : v)
            if (c == '\t') c = ' ';
        const auto b = v.find_first_not_of(' ');
        const auto e = v.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
    }
    return {};
}

inline int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Runs `body` in a forked child and returns what it reported: an empty text means success.
// The child ends with _exit, so nothing of the test framework runs twice.
inline std::string run_forked(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string message = body();
        [[maybe_unused]] ssize_t n = ::write(fds[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    const int status = wait_exit(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) message += " (child ended abnormally)";
    return message;
}

// Blocks the given signals for the test's thread and restores the mask afterwards, taking
// whatever arrived meanwhile so that nothing is delivered on unblocking.
class SignalBlock {
public:
    explicit SignalBlock(const sigset_t& set) : set_(set) { ::pthread_sigmask(SIG_BLOCK, &set_, &old_); }
    ~SignalBlock() {
        const timespec zero{0, 0};
        while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
};

// Makes the test process adopt orphaned descendants for its lifetime, so that it can wait
// for a grandchild whose parent it killed.
class SubreaperScope {
public:
    SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
};

// Waits for a process that becomes this process's child once its parent ends.
inline int wait_adopted(pid_t pid) {
    int status = -1;
    eventually([&] {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid;
    });
    return status;
}

}  // namespace kirvo::lifecycle::testing
