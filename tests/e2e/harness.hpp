#pragma once
// Driving the real binary inside the test's private namespace: configuration files in
// /etc/kirvo, a master started and stopped, processes looked up in /proc.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace kirvo::e2e {

using namespace std::chrono_literals;
using kirvo::test::ProcessResult;
using kirvo::test::run_process;

inline std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}
inline std::string binary() { return env_or("KIRVO_BINARY", KIRVO_E2E_BINARY); }
inline std::string scratch() { return env_or("KIRVO_NS_SCRATCH", "/tmp"); }
inline std::string source_dir() { return env_or("KIRVO_SOURCE_DIR", KIRVO_E2E_SOURCE_DIR); }

inline void write_file(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How many times `what` stands in `text`.
inline std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++n;
    return n;
}

// Sets the namespace's net.ipv4.tcp_migrate_req for the life of the object (the namespace
// starts at 1).
class MigrateReq {
public:
    explicit MigrateReq(int value) { write_file(kPath, std::to_string(value) + "\n"); }
    ~MigrateReq() { write_file(kPath, "1\n"); }
    MigrateReq(const MigrateReq&) = delete;
    MigrateReq& operator=(const MigrateReq&) = delete;

private:
    static constexpr const char* kPath = "/proc/sys/net/ipv4/tcp_migrate_req";
};

// A document root in the scratch space that the unprivileged workers can read.
inline std::string make_docroot(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string root = scratch() + "/www/" + name;
    for (const auto& [rel, body] : files) write_file(root + "/" + rel, body);
    for (auto& e : std::filesystem::recursive_directory_iterator(scratch() + "/www"))
        ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod((scratch() + "/www").c_str(), 0755);
    return root;
}

// The main file, and the page templates of the example configuration.
inline void write_main_config(const std::string& text) {
    write_file("/etc/kirvo/kirvo.conf", text);
    for (const char* page : {"error.html", "default.html", "autoindex.html"})
        write_file(std::string("/etc/kirvo/pages/") + page, read_file(source_dir() + "/examples/pages/" + page));
}
inline void write_site(const std::string& name, const std::string& text) {
    write_file("/etc/kirvo/sites-enabled/" + name + ".conf", text);
}

inline bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// Polls `cond` until it holds. The limit only ends a test that fails; it is generous, since a
// busy machine may take long for what is normally quick.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

// The processes whose name (comm) is `name`, in this namespace's view of /proc.
inline std::vector<pid_t> pids_named(const std::string& name) {
    std::vector<pid_t> out;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string id = e.path().filename();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = read_file("/proc/" + id + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) out.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return out;
}

// The children of `parent` named `name`. Other tests run their own masters at the same time,
// and /proc shows them all: a test only counts its own master's children.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name);

// A field of /proc/PID/status ("Uid", "Gid", "PPid"): its first value.
inline std::string status_field(pid_t pid, const std::string& field) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream values(line.substr(field.size() + 1));
        std::string first;
        values >> first;
        return first;
    }
    return {};
}

inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t p : pids_named(name))
        if (status_field(p, "PPid") == std::to_string(parent)) out.push_back(p);
    return out;
}

inline std::string process_name(pid_t pid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// One run of the binary (a master, a worker or a one-shot command) with its output in files.
class KirvoRun {
public:
    KirvoRun() = default;
    KirvoRun(const KirvoRun&) = delete;
    KirvoRun& operator=(const KirvoRun&) = delete;
    ~KirvoRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the binary with `args`; `env` adds or replaces environment entries.
    void start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv{binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        start_program(argv, env);
    }

    // Starts any program (argv[0] is its path).
    void start_program(const std::vector<std::string>& argv_s, const std::map<std::string, std::string>& env = {}) {
        static int counter = 0;
        const std::string base = scratch() + "/run-" + std::to_string(++counter);
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv = *e;
            const auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) vars[k] = v;
        std::vector<std::string> env_s;
        for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(rc, 0) << "cannot start " << argv_s[0];
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

    // Sends `sig` (unless 0) and waits up to `limit` for the exit; the wait status, or nothing
    // when the process is still running at the limit.
    std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds limit = 60s) {
        if (pid_ <= 0) return std::nullopt;
        if (sig != 0) ::kill(pid_, sig);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    pid_t pid_ = -1;
    std::string out_path_;
    std::string err_path_;
};

inline int exit_code(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The main configuration of most tests: unprivileged workers.
inline std::string main_config(int workers, const std::string& extra = "") {
    return "worker_processes " + std::to_string(workers) + ";\nuser nobody nogroup;\n" + extra;
}

// A static site on `port` serving `root`.
inline std::string static_site(const std::string& name, std::uint16_t port, const std::string& root,
                               const std::string& listen_extra = "") {
    return "server {\n  listen " + std::to_string(port) + listen_extra + ";\n  server_name " + name +
           ";\n  root " + root + ";\n  location / { }\n}\n";
}

// Starts a master with the files already written and waits until `port` accepts.
inline void start_master(KirvoRun& run, std::uint16_t port) {
    run.start();
    ASSERT_TRUE(wait_until([&] { return port_open(port); }))
        << "port " << port << " never opened\nstderr:\n"
        << run.err() << "\nevent log:\n"
        << read_file("/var/log/kirvo/kirvo.log");
}

// A self-signed P-256 certificate and key for `cn` as DIR/cert.pem and DIR/key.pem.
inline ProcessResult make_certificate(const std::string& dir, const std::string& cn,
                                      const std::vector<std::string>& extra = {}) {
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2",
                                  "-subj", "/CN=" + cn};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv);
}

// A php-fpm of the test's own, started inside its namespace: the pool "tcp" on
// 127.0.0.1:`tcp_port` and, when `unix_socket` is not empty, the pool "unix" on that socket.
// Its error output goes to STDERR records (error_log() reaches the FastCGI client). The pools
// run as `user` and its group (packaged applications keep their data as www-data).
class PhpFpm {
public:
    void start(std::uint16_t tcp_port, const std::string& unix_socket = "", const std::string& user = "nobody") {
        dir_ = scratch() + "/fpm-" + std::to_string(tcp_port);
        std::filesystem::create_directories(dir_);
        ::chmod(dir_.c_str(), 0755);
        const std::string group = user == "nobody" ? "nogroup" : user;
        const std::string common =
            "user = " + user + "\ngroup = " + group + "\npm = static\nrequest_terminate_timeout = 60\n";
        std::string conf = "[global]\npid = " + dir_ + "/fpm.pid\nerror_log = " + dir_ + "/fpm.log\ndaemonize = no\n\n" +
                           "[tcp]\nlisten = 127.0.0.1:" + std::to_string(tcp_port) + "\npm.max_children = 4\n" + common;
        if (!unix_socket.empty())
            conf += "\n[unix]\nlisten = " + unix_socket + "\nlisten.mode = 0666\npm.max_children = 2\n" + common;
        write_file(dir_ + "/fpm.conf", conf);
        write_file(dir_ + "/php.ini",
                   "fastcgi.logging = 1\npost_max_size = 64M\nupload_max_filesize = 64M\nlog_errors = On\n"
                   "display_errors = Off\nerror_reporting = E_ALL\nrequest_order = \"GP\"\n");
        run_.start_program({"/usr/sbin/php-fpm8.2", "-F", "-y", dir_ + "/fpm.conf", "-c", dir_ + "/php.ini"});
        ASSERT_TRUE(wait_until([&] { return port_open(tcp_port); })) << log();
        if (!unix_socket.empty()) {
            ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(unix_socket); })) << log();
        }
    }
    void stop() { run_.stop(SIGQUIT); }
    std::string log() const { return read_file(dir_ + "/fpm.log") + run_.err(); }

private:
    std::string dir_;
    KirvoRun run_;
};

// The metadata files of the response-cache entries under `dir` (one site's cache directory).
inline std::vector<std::string> cache_meta_files(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().extension() == ".meta") out.push_back(e.path());
    return out;
}

// Makes every entry under `dir` expired (its stale window kept), as if its lifetime had passed.
inline void expire_cache_entries(const std::string& dir) {
    for (const std::string& path : cache_meta_files(dir)) {
        const std::string text = read_file(path);
        write_file(path, std::regex_replace(text, std::regex("\"expires_at\":[0-9]+"), "\"expires_at\":1"));
    }
}

inline ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60"});
    return run_process(args, 70s);
}

// The body of an answer printed with -i: everything after the first blank line.
inline std::string response_body(const ProcessResult& r) {
    const auto at = r.out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : r.out.substr(at + 4);
}

// How a scripted backend sends: each write as one, or cut into random pieces with short random
// pauses between them (tests/e2e/fragmenting.py), as real backends' answers arrive.
enum class Sending { Whole, Fragmented };

inline std::string sending_name(Sending s) { return s == Sending::Fragmented ? "Fragmented" : "Whole"; }

// A backend program that writes its port to a file; killed with the test. A python3 script
// (argv[0] /usr/bin/python3, argv[1] the script) may run `Fragmented`.
class Peer {
public:
    Peer(const std::string& name, std::vector<std::string> argv, std::size_t port_file_index,
         Sending sending = Sending::Whole) {
        port_file_ = scratch() + "/" + name + ".port";
        log_ = scratch() + "/" + name + ".log";
        std::filesystem::remove(port_file_);
        std::filesystem::remove(log_);
        argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(port_file_index), port_file_);
        if (sending == Sending::Fragmented && argv.size() >= 2) {
            // The number of the cuts is in the peer's error output (and in a failing test's message).
            cuts_ = std::random_device{}();
            argv.insert(argv.begin() + 1, {source_dir() + "/tests/e2e/fragmenting.py", std::to_string(cuts_)});
        }
        run_.start_program(argv);
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(port_file_); }, 15s)) << name << run_.err();
        if (std::filesystem::exists(port_file_)) port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file_)));
    }
    ~Peer() { run_.stop(SIGKILL); }
    std::uint16_t port() const { return port_; }
    const std::string& log() const { return log_; }
    // The number that draws a fragmenting peer's cuts and pauses (0 for one that writes whole).
    unsigned cuts() const { return cuts_; }

private:
    std::string port_file_;
    std::string log_;
    std::uint16_t port_ = 0;
    unsigned cuts_ = 0;
    KirvoRun run_;
};

// The scripted HTTP/1.1 backend of the proxy tests (tests/unit/proxy/backend.py); `extra`
// arguments go before its port file.
inline std::unique_ptr<Peer> backend(const std::string& name, Sending sending = Sending::Whole,
                                     const std::vector<std::string>& extra = {}) {
    const std::string log = scratch() + "/" + name + ".log";
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/unit/proxy/backend.py", "--name", name,
                                  "--log", log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("--port-file");
    const std::size_t port_file_index = argv.size();
    return std::make_unique<Peer>(name, std::move(argv), port_file_index, sending);
}

}  // namespace kirvo::e2e
