#pragma once
// Support for the proxy client tests: a runtime thread with a blocking pool, real peers started
// in the background (python3 backends, nghttpd, haproxy) and a local CA made with openssl.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "core/async.hpp"
#include "core/body.hpp"
#include "proxy/proxy_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace kirvo::proxy::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string source_dir() {
    const char* d = std::getenv("KIRVO_SOURCE_DIR");
    return d ? d : ".";
}

// One runtime thread (as a worker's) and a blocking pool for name lookups.
class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(ctx_)), blocking_(2) {
        ::signal(SIGPIPE, SIG_IGN);
        thread_ = std::thread([this] { ctx_.run(); });
    }
    ~Runtime() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        // The thread's clients (and their pooled connections) go with the thread, before the
        // event loop does.
        guard_.reset();
        ctx_.stop();
        thread_.join();
        blocking_.join();
    }
    template <class T>
    T run(asio::awaitable<T> aw) {
        return asio::co_spawn(ctx_, std::move(aw), asio::use_future).get();
    }
    asio::io_context& context() { return ctx_; }
    asio::thread_pool& blocking() { return blocking_; }

private:
    asio::io_context ctx_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::thread_pool blocking_;
    std::thread thread_;
};

// A program running in the background for the test's life, killed at the end.
class Peer {
public:
    explicit Peer(const std::vector<std::string>& argv, const std::string& log_path = "/dev/null") {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until a file exists and returns its contents.
inline std::string wait_for_file(const std::string& path, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(path)) return kirvo::test::read_file(path);
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

inline bool can_connect(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ::close(fd);
    return ok;
}

// Waits (bounded) until something listens on the port.
inline bool wait_listening(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit = 15000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (can_connect(host, port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A port that was free a moment ago (for peers that cannot report an ephemeral one).
inline std::uint16_t free_port(const std::string& host = "127.0.0.1") {
    const bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin6_port);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ::close(fd);
    return port;
}

// The scripted HTTP/1.1 backend (backend.py).
class PyBackend {
public:
    explicit PyBackend(const kirvo::test::TempDir& dir, std::vector<std::string> extra = {},
                       const std::string& name = "backend")
        : port_file_(dir / (name + ".port")), log_(dir / (name + ".log")) {
        std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/tests/unit/proxy/backend.py",
                                         "--port-file", port_file_, "--log", log_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<Peer>(argv, dir / (name + ".out"));
        const std::string p = wait_for_file(port_file_);
        port_ = p.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(p));
    }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_);
    }
    // The requests the backend has read, as "METHOD TARGET", in order.
    std::vector<std::string> requests() const {
        std::istringstream in(kirvo::test::read_file(log_));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("request ")) out.push_back(line.substr(8));
        return out;
    }
    // How many connections the backend has seen closed.
    std::size_t closed() const {
        std::istringstream in(kirvo::test::read_file(log_));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.starts_with("closed") ? 1 : 0;
        return n;
    }
    // How many log lines are exactly `line`.
    std::size_t count(const std::string& line) const {
        std::istringstream in(kirvo::test::read_file(log_));
        std::size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l == line ? 1 : 0;
        return n;
    }
    // Waits (bounded) until at least `n` log lines are exactly `line`.
    bool wait_for(const std::string& line, std::size_t n, std::chrono::milliseconds limit = 10000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(line) >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits (bounded) until at least `n` connections were closed.
    bool wait_closed(std::size_t n, std::chrono::milliseconds limit = 10000ms) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (closed() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::string port_file_;
    std::string log_;
    std::unique_ptr<Peer> peer_;
    std::uint16_t port_ = 0;
};

// A local CA and server certificates signed by it, made with the openssl command line.
class LocalCa {
public:
    explicit LocalCa(const kirvo::test::TempDir& dir) : dir_(dir.path()) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kirvo-test-ca"
            " -keyout " + dir_ + "/ca.key -out " + dir_ + "/ca.crt -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign");
    }
    std::string ca_file() const { return dir_ + "/ca.crt"; }
    // A server certificate for the DNS name (and the address 127.0.0.1 unless `with_ip` is off);
    // files {name}.crt, {name}.key.
    void issue(const std::string& name, const std::string& dns, bool with_ip = true) const {
        std::ofstream ext(dir_ + "/" + name + ".ext");
        ext << "subjectAltName=DNS:" << dns << (with_ip ? ",IP:127.0.0.1" : "") << "\nbasicConstraints=CA:FALSE\n";
        ext.close();
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + dns + " -keyout " + key(name) +
            " -out " + dir_ + "/" + name + ".csr");
        run("openssl x509 -req -in " + dir_ + "/" + name + ".csr -CA " + ca_file() + " -CAkey " + dir_ +
            "/ca.key -CAcreateserial -days 2 -out " + crt(name) + " -extfile " + dir_ + "/" + name + ".ext");
    }
    // A self-signed certificate (no CA) for the name.
    void self_signed(const std::string& name, const std::string& dns) const {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + dns +
            " -addext subjectAltName=DNS:" + dns + " -keyout " + key(name) + " -out " + crt(name));
    }
    std::string crt(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }

private:
    static void run(const std::string& line) {
        std::vector<std::string> argv;
        std::istringstream words(line);
        for (std::string w; words >> w;) argv.push_back(w);
        auto r = kirvo::test::run_process(argv, 30000ms);
        ASSERT_EQ(r.exit_code, 0) << line << "\n" << r.err;
    }
    std::string dir_;
};

// A client table on the runtime's blocking pool, one thread.
inline std::unique_ptr<ProxyClientTable> make_table(Runtime& rt) {
    ProxyClientSettings s;
    s.cpus = 1;
    s.runtime_threads = 1;
    s.blocking = &rt.blocking();
    return std::make_unique<ProxyClientTable>(s);
}

// A whole response body as text, or the error's display text prefixed with "ERROR: ".
inline asio::awaitable<std::string> read_all(core::Body& body) {
    if (const std::string* b = body.bytes()) co_return *b;
    if (body.is_empty()) co_return std::string();
    auto r = co_await core::read_body_to_string(**body.stream(), 1u << 30);
    if (!r.ok()) co_return "ERROR: " + r.error().display();
    co_return *r;
}

// Yields its bytes in pieces, with no length known in advance (a streamed upload).
class PieceStream final : public core::BodyStream {
public:
    PieceStream(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    asio::awaitable<core::Result<std::optional<core::BodyChunk>>> next() override {
        if (off_ >= data_.size()) co_return std::optional<core::BodyChunk>{};
        const std::size_t n = std::min(piece_, data_.size() - off_);
        std::string part = data_.substr(off_, n);
        off_ += n;
        co_return std::optional<core::BodyChunk>{core::BodyChunk{std::move(part)}};
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t off_ = 0;
};

// What one forward gave: the head, the whole body (or its error) and the trailers.
struct Got {
    std::uint16_t status = 0;
    core::HeaderMap headers;
    std::string body;
    core::HeaderMap trailers;
    std::optional<std::string> error;
};

// Forwards through the calling thread's client for `key` and reads the whole answer.
inline asio::awaitable<Got> fetch(ProxyClientTable& table, router::ForwardRequest in, router::ProxyClientKey key = {}) {
    auto client = table.client_for(key);
    auto r = co_await client.forward(std::move(in));
    Got g;
    if (!r.ok()) {
        g.error = r.error().display();
        co_return g;
    }
    g.status = r->status;
    g.headers = r->headers;
    g.body = co_await read_all(r->body);
    if (const auto* s = r->body.stream(); s && *s && (*s)->trailers()) g.trailers = *(*s)->trailers();
    co_return g;
}

inline core::Request get_request(std::string target, core::HeaderMap headers = {{"host", "example.test"}}) {
    core::Request r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = std::move(headers);
    return r;
}

// The same pattern the backend makes.
inline std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>('a' + x % 26);
    }
    return s;
}

// The SHA-256 of `bytes` in lower-case hexadecimal, as the backend reports it.
inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace kirvo::proxy::test
