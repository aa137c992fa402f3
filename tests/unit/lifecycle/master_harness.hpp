/*
 * Lets a test drive a real master process through signals and files. MasterRun::start forks, and
 * the child runs the Supervisor while appending each log event as a text line to a file in the
 * temporary directory. The parent parses that file again on each query, and the waiting methods
 * repeat such queries until enough events or ready records exist. Call start first, then signal
 * and query, then wait for the status; without wait, the destructor kills and reaps the child.
 */
#pragma once
// A supervising master run in a forked child of the test, with helper workers (the test binary
// started again) and its events written to a file the test reads.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.hpp"
#include "lifecycle/supervisor.hpp"
#include "logging/capture.hpp"

namespace kirvo::lifecycle::testing {

struct Event {
    int level = 0;
    std::string message;
    Record fields;
};

// The configuration file both the master's loader and the helper workers read:
// "mode M", "workers N", and "bad" for a file that does not load.
inline std::string config_text(const std::string& mode, int workers, bool bad = false) {
    return "mode " + mode + "\nworkers " + std::to_string(workers) + "\n" + (bad ? "bad\n" : "");
}

// A "bad" line fails the load wherever it stands. The mode line is ignored here, and without a
// workers line the default count stays.
inline core::Result<config::MainConfig> load_test_config(const std::string& path) {
    std::istringstream in(read_file(path));
    std::string line;
    config::MainConfig cfg;
    while (std::getline(in, line)) {
        if (line == "bad") return core::KirvoError::config("bad configuration");
        if (line.rfind("workers ", 0) == 0) cfg.worker_processes = std::stoull(line.substr(8));
    }
    return cfg;
}

class MasterRun {
public:
    explicit MasterRun(const TempDir& dir) : dir_(dir) {}
    ~MasterRun() {
        // After wait() the pid has been reaped and may belong to another process, so it must not
        // be signalled again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(pid_);
        }
    }
    // Two copies would both kill and reap the same child.
    MasterRun(const MasterRun&) = delete;
    MasterRun& operator=(const MasterRun&) = delete;

    std::string config_path() const { return dir_ / "kirvo.conf"; }

    // Settings with short timings; tests change what they need.
    SupervisorSettings settings() const {
        SupervisorSettings s;
        s.command.config_path = config_path();
        s.load_config = load_test_config;
        s.cpu_count = 1;
        s.ready_timeout = std::chrono::seconds(20);
        s.stop_grace = std::chrono::seconds(20);
        s.backoff = RestartBackoff::Settings{std::chrono::milliseconds(40), std::chrono::milliseconds(160),
                                             std::chrono::seconds(10)};
        return s;
    }

    // Only the parent returns. The child leaves through _exit on each path, so it never runs the
    // test's destructors or the remaining tests. Its status tells the stage: 3 for signal
    // blocking, 2 for start, 1 for run.
    void start(SupervisorSettings settings, std::uint64_t workers) {
        const std::string events = dir_ / "events";
        const std::string dir = dir_.path();
        pid_ = ::fork();
        if (pid_ != 0) return;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        ::setenv(HELPER_DIR_ENV, dir.c_str(), 1);
        // Append mode puts each write at the end of the file, and close-on-exec keeps the
        // descriptor out of programs the master starts.
        const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // An event becomes "level|message|key=value"; messages and fields must not contain a bar
        // or a newline, as events() splits on them.
        logging::set_capture([fd](const logging::CapturedEvent& e) {
            std::string line = std::to_string(static_cast<int>(e.level)) + "|" + e.message;
            for (const auto& [k, v] : e.fields) line += "|" + k + "=" + v;
            line += "\n";
            [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
        });
        if (!block_master_signals().ok()) ::_exit(3);
        Supervisor supervisor(std::move(settings));
        if (!supervisor.start(workers).ok()) ::_exit(2);
        ::_exit(supervisor.run().ok() ? 0 : 1);
    }

    pid_t pid() const { return pid_; }
    // Needs a live child, so use it after start and before wait.
    void signal(int sig) const { ::kill(pid_, sig); }

    // The master's raw exit status.
    int wait() {
        exited_ = true;
        return wait_exit(pid_);
    }

    std::vector<Event> events() const {
        std::vector<Event> out;
        std::istringstream in(read_file(dir_ / "events"));
        std::string line;
        while (std::getline(in, line)) {
            Event e;
            std::size_t pos = line.find('|');
            e.level = std::stoi(line.substr(0, pos));
            std::vector<std::string> parts;
            // Each pass takes the text between two bars: "4|up|n=2" gives the parts "up" and
            // "n=2".
            while (pos != std::string::npos) {
                const std::size_t next = line.find('|', pos + 1);
                parts.push_back(line.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
                pos = next;
            }
            e.message = parts.empty() ? "" : parts[0];
            for (std::size_t i = 1; i < parts.size(); ++i) {
                // Splits at the first equals sign, so a value may contain more of them.
                const auto eq = parts[i].find('=');
                e.fields[parts[i].substr(0, eq)] = parts[i].substr(eq + 1);
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    std::vector<Event> events(std::string_view message) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.message == message) out.push_back(std::move(e));
        return out;
    }

    // Counts from the beginning of the run: to await a second occurrence, pass 2.
    bool wait_for_event(std::string_view message, std::size_t count = 1) const {
        return eventually([&] { return events(message).size() >= count; });
    }

    std::map<pid_t, Record> starts() const { return records(dir_.path(), "start"); }
    std::map<pid_t, Record> readies() const { return records(dir_.path(), "ready"); }
    std::map<pid_t, Record> signals() const { return records(dir_.path(), "signal"); }

    // The map is keyed by pid, so this counts distinct processes, not records.
    bool wait_for_ready(std::size_t count) const {
        return eventually([&] { return readies().size() >= count; });
    }

private:
    // Held by reference, so the directory must outlive this object.
    const TempDir& dir_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The exit code has meaning only after a normal exit, so death by a signal yields false.
inline bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace kirvo::lifecycle::testing
