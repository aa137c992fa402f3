#pragma once
// Support for the serving tests: a two-thread runtime, a server on an ephemeral loopback port,
// a blocking raw client and child processes run with a time limit.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "support/process.hpp"
#include "support/socket_fd.hpp"
#include "serving/services.hpp"
#include "serving/socket_options.hpp"

extern char** environ;

namespace kirvo::serving::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Two io_contexts, each run by its own thread, as in a worker.
class Runtime {
public:
    Runtime() {
        ::signal(SIGPIPE, SIG_IGN);
        for (int i = 0; i < 2; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
        }
        for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
    }
    ~Runtime() { stop(); }
    void stop() {
        guards_.clear();
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    ServiceRuntime runtime() const {
        ServiceRuntime r;
        for (auto& c : contexts_) r.executors.push_back(c->get_executor());
        return r;
    }
    asio::io_context& context(int i) { return *contexts_[i]; }

    // Runs `aw` on context `i` and waits for its result.
    template <class T>
    T run(asio::awaitable<T> aw, int i = 0) {
        return asio::co_spawn(*contexts_[i], std::move(aw), asio::use_future).get();
    }
    void run_void(asio::awaitable<void> aw, int i = 0) {
        asio::co_spawn(*contexts_[i], std::move(aw), asio::use_future).get();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// Short timeouts so that tests of them stay short.
inline ServingSettings test_settings() {
    ServingSettings s;
    s.http1_header_read_timeout = 2000ms;
    return s;
}

struct Server {
    std::unique_ptr<ActiveServices> services;
    std::uint16_t port = 0;
};

// One function under both names: the unity build joins files that use either.
using kirvo::test::local_port;

inline Server start_server(Runtime& rt, RequestHandler handler, const ServingSettings& settings = test_settings(),
                           bool http1 = true, bool http2 = true, RequestStepHandler step_handler = {}) {
    config::SocketTuningConfig tuning;
    auto fd = bind_listener("127.0.0.1:0", tuning);
    EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().display());
    Server s;
    s.port = local_port(*fd);
    ListenerPlan plan;
    plan.address = "127.0.0.1:" + std::to_string(s.port);
    plan.http1 = http1;
    plan.http2 = http2;
    plan.sites = {"test"};
    std::vector<PreboundListener> ls;
    ls.emplace_back(plan, *fd);
    auto started = start_http_services(std::move(ls), rt.runtime(), settings, std::move(handler), nullptr, {},
                                       std::move(step_handler));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    s.services = std::make_unique<ActiveServices>(std::move(started).value());
    return s;
}

// Stops a server's accept loops (connections are left alone).
inline void stop_server(Runtime& rt, Server& s) {
    if (!s.services) return;
    rt.run_void([](ActiveServices* svc) -> asio::awaitable<void> { co_await svc->stop(); }(s.services.get()));
    s.services.reset();
}

// A blocking client socket with a receive time limit.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end of stream.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    // Reads until the peer closes (or the time limit); `closed` tells which.
    std::string read_all(bool* closed = nullptr) {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (closed) *closed = n == 0 || errno == ECONNRESET;
            return out;
        }
    }
    // Reads until `out` holds `n` bytes, or until it ends with `terminator`.
    std::string read_exact(std::size_t n) {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    std::string read_until(std::string_view terminator) {
        std::string out;
        char c;
        while (out.size() < terminator.size() || out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0) {
            ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r <= 0) break;
            out.push_back(c);
        }
        return out;
    }
    // One HTTP/1.1 answer with a content-length body (head and body).
    std::string read_response() {
        std::string head = read_until("\r\n\r\n");
        std::size_t len = 0;
        auto pos = head.find("content-length: ");
        if (pos != std::string::npos) len = std::stoul(head.substr(pos + 16));
        return head + read_exact(len);
    }
    // Whether the peer has closed (waits up to `limit`).
    bool peer_closed(std::chrono::milliseconds limit = 3000ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The server's end, in this process, of the connection whose client end is `client_fd`: the
// socket whose peer is the client's address. -1 while the server has not accepted it.
inline int server_end_of(int client_fd) {
    sockaddr_in mine{};
    socklen_t ml = sizeof mine;
    if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&mine), &ml) != 0) return -1;
    for (int fd = 3; fd < 4096; ++fd) {
        if (fd == client_fd) continue;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 && peer.sin_family == AF_INET &&
            peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// What a client does right after its first answer, for the tests of the read that follows.
struct NextRequestCase {
    const char* name;
    bool send_next;      // sends a second request
    bool close_with_it;  // ends its side (after the second request, if any)
};
inline constexpr NextRequestCase kNextRequestCases[] = {
    {"next request alone", true, false},
    {"next request and the close together", true, true},
    {"close right after the answer", false, true},
};

// Polls `cond` until it holds or `limit` passes; whether it holds.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline int tcp_cork_of(int fd) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, &len);
    return v;
}

using kirvo::test::ProcessResult;
using kirvo::test::run_process;

// A temporary file removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& content, const char* suffix = "") {
        std::string tmpl = std::string("/tmp/kirvo-serving-XXXXXX") + suffix;
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        int fd = ::mkstemps(name.data(), static_cast<int>(std::strlen(suffix)));
        path_ = name.data();
        std::size_t off = 0;
        while (off < content.size()) {
            ssize_t n = ::write(fd, content.data() + off, content.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Deterministic test bytes, produced a part at a time.
class PatternGen {
public:
    std::string next(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 17;
            x_ ^= x_ << 5;
            s[i] = static_cast<char>('a' + x_ % 26);
        }
        return s;
    }

private:
    std::uint32_t x_ = 2463534242u;
};

inline std::string pattern_bytes(std::size_t n) { return PatternGen().next(n); }

}  // namespace kirvo::serving::test
