// When the test binary is started again as a worker (KIRVO_WORKER=1 with a record directory in
// the environment), it plays a worker before any test runs: it records how it was started and
// then behaves as the "mode" line of its configuration file says.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "lifecycle/master_link.hpp"
#include "lifecycle/quic_share.hpp"

namespace {

using namespace kirvo::lifecycle;
using namespace kirvo::lifecycle::testing;

// A variable that is missing stays distinguishable in the record from one that is set to an empty
// text.
std::string env_or_unset(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}

std::string open_descriptors() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return "?";
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        // The directory stream has a descriptor of its own, which would otherwise show up in the
        // list although the worker did not inherit it.
        if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string out;
    for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
    return out;
}

std::string mode_of(const std::string& config_path) {
    std::istringstream in(read_file(config_path));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("mode ", 0) == 0) return line.substr(5);
    // A configuration without a \"mode \" line gives an ordinary worker.
    return "serve";
}

void record(const std::string& dir, std::string_view kind, const std::string& text) {
    // The process id at the end of the name is the key under which records() returns the file.
    write_file(dir + "/" + std::string(kind) + "-" + std::to_string(::getpid()), text);
}

std::string signal_name(int sig) {
    switch (sig) {
        case SIGHUP: return "HUP";
        case SIGTERM: return "TERM";
        case SIGINT: return "INT";
        default: return std::to_string(sig);
    }
}

[[noreturn]] void serve(const std::string& dir, bool report, bool linger) {
    // The signals are blocked before readiness is reported. One that arrives right after the
    // report then stays pending for sigwaitinfo instead of killing the process unrecorded.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    if (report) {
        // Written before the report, so whoever learns of the readiness already finds the record.
        record(dir, "ready", "time_ns=" + std::to_string(monotonic_ns()) + "\n");
        report_worker_ready();
    }
    bool recorded = false;
    for (;;) {
        const int sig = ::sigwaitinfo(&set, nullptr);
        if (sig < 0) continue;
        // Only the first signal is recorded. A lingering worker swallows later ones too, and needs
        // a signal outside the set, such as SIGKILL, to end.
        if (!recorded) {
            record(dir, "signal", "signal=" + signal_name(sig) + "\ntime_ns=" + std::to_string(monotonic_ns()) + "\n");
            recorded = true;
        }
        if (!linger) ::_exit(0);
    }
}

// Runs before main. In an ordinary test run it returns at once; as a worker it ends the process
// itself, so the test framework never starts.
__attribute__((constructor)) void play_worker(int argc, char** argv, char**) {
    const char* worker = std::getenv("KIRVO_WORKER");
    const char* dir_env = std::getenv(HELPER_DIR_ENV);
    if (worker == nullptr || std::strcmp(worker, "1") != 0 || dir_env == nullptr) return;
    const std::string dir = dir_env;
    const std::string config_path = argc > 2 ? argv[2] : "";
    const std::string mode = mode_of(config_path);

    std::string text;
    text += "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i) text += "argv" + std::to_string(i) + "=" + argv[i] + "\n";
    for (const char* name : {"KIRVO_WORKER", "KIRVO_INHERITED_BINDINGS", "KIRVO_TEST_MARKER", READY_FD_ENV, QUIC_SHARE_ENV})
        text += std::string(name) + "=" + env_or_unset(name) + "\n";
    // Mask and descriptors are recorded before adopt_master_link and serve run, so they show what
    // the starter passed on.
    text += "sigblk=" + status_line(::getpid(), "SigBlk") + "\n";
    text += "fds=" + open_descriptors() + "\n";
    text += "mode=" + mode + "\n";
    text += "time_ns=" + std::to_string(monotonic_ns()) + "\n";
    record(dir, "start", text);

    adopt_master_link();
    if (mode == "serve") serve(dir, true, false);
    if (mode == "never-ready") serve(dir, false, false);
    if (mode == "linger") serve(dir, true, true);
    // The number starts after the five characters of \"exit \": \"exit 3\" ends with status 3.
    if (mode.rfind("exit ", 0) == 0) ::_exit(std::atoi(mode.c_str() + 5));
    ::_exit(0);  // "record"
}

}  // namespace
