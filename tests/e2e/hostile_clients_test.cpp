// Clients that try to hurt the real binary: slow heads and bodies, crowds of idle connections,
// request smuggling, oversized heads, HTTP/2 floods and header bombs. Each must end with the
// client refused or closed, and the worker alive (the same process), serving, and holding no
// more descriptors than before.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <cstring>
#include <utility>

#include "harness.hpp"
#include "support/socket_fd.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

// A raw client socket.
class RawConn {
public:
    explicit RawConn(std::uint16_t port) : fd_(kirvo::test::connect_loopback(port)) {}
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    RawConn(RawConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~RawConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(std::string_view data) { kirvo::test::send_all(fd_, data); }

    // Reads until the peer ends the connection (EOF or reset); false when it was still open at
    // the limit, which only ends a failing test.
    bool read_until_closed(std::string& out, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            const long n = kirvo::test::recv_before(fd_, buf, sizeof buf, deadline);
            if (n < 0) return false;
            if (n == 0) return true;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

std::size_t fd_count(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// What a process's descriptors are, and the states of the TCP sockets: shown when descriptors
// stay behind.
std::string describe_fds(pid_t pid) {
    std::map<std::string, int> kinds;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string target = std::filesystem::read_symlink(it->path(), ec).string();
        ++kinds[target.substr(0, target.find('['))];
    }
    std::string out;
    for (const auto& [kind, n] : kinds) out += kind + " " + std::to_string(n) + "\n";
    return out + run_process({"ss", "-tan"}).out.substr(0, 3000);
}

std::size_t rss_kib(pid_t pid) {
    const std::string v = status_field(pid, "VmRSS");
    return v.empty() ? 0 : std::stoul(v);
}

class HostileClients : public ::testing::Test {
protected:
    // One worker, so that "the worker" is one process whose descriptors can be counted.
    void start(const std::string& main_extra = "http1_header_read_timeout_secs 1;\n") {
        backend_ = backend("hostile-backend");
        const std::string root = make_docroot("s", {{"index.html", "hello\n"}});
        write_main_config(main_config(1, main_extra));
        write_site("s", "server {\n  listen 8080 http2;\n  server_name s.test;\n  root " + root +
                            ";\n  client_body_timeout 1s;\n  location / { }\n  location /up/ { proxy_pass http://127.0.0.1:" +
                            std::to_string(backend_->port()) + "/; }\n}\n");
        start_master(master_, kPort);
        ASSERT_TRUE(wait_until([&] { return children_named(master_.pid(), "kirvo-worker").size() == 1; }));
        worker_ = children_named(master_.pid(), "kirvo-worker").front();
        // Whatever the first requests open for good (log files the log writer opens on its
        // own timer, cached descriptors) is part of the baseline.
        ASSERT_TRUE(served());
        ASSERT_TRUE(served());
        ASSERT_TRUE(wait_until([&] {
            const std::size_t a = fd_count(worker_);
            std::this_thread::sleep_for(1s);
            return a == fd_count(worker_);
        }));
        baseline_fds_ = fd_count(worker_);
    }
    void TearDown() override { master_.stop(); }

    ProcessResult fetch() const { return curl({"-H", "Host: s.test", "http://127.0.0.1:8080/"}); }
    static bool is_page(const ProcessResult& r) { return r.exit_code == 0 && r.out == "hello\n"; }
    bool served() const { return is_page(fetch()); }

    // The worker is the same process, serves the next client, and its descriptors come back to
    // what they were.
    void expect_worker_unharmed() {
        EXPECT_EQ(children_named(master_.pid(), "kirvo-worker"), std::vector<pid_t>{worker_});
        const ProcessResult r = fetch();
        EXPECT_TRUE(is_page(r)) << "curl exit " << r.exit_code << "\nout: " << r.out << "\nerr: " << r.err;
        EXPECT_TRUE(wait_until([&] { return fd_count(worker_) <= baseline_fds_; }))
            << fd_count(worker_) << " descriptors, " << baseline_fds_ << " before\n"
            << describe_fds(worker_);
    }

    KirvoRun master_;
    std::unique_ptr<Peer> backend_;
    pid_t worker_ = -1;
    std::size_t baseline_fds_ = 0;
};

struct Http1Case {
    const char* name;
    std::string request;
    // The status line the answer starts with; none where the head was sound and was already
    // on its way (a broken chunked body is found while it streams to the backend): then the
    // connection closes with no answer, or an error answer.
    const char* status;
};

// Each request is refused and its connection closed: nothing after it is read as a second
// request, so a smuggled one is never answered.
TEST_F(HostileClients, MalformedHttp1RequestsAreRefusedAndClosed) {
    start();
    const std::string post = "POST /up/upload HTTP/1.1\r\nHost: s.test\r\n";
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: s.test\r\n\r\n";
    std::string many_fields = "GET / HTTP/1.1\r\nHost: s.test\r\n";
    for (int i = 0; i < 20000; ++i) many_fields += "x-f" + std::to_string(i) + ": v\r\n";
    const std::vector<Http1Case> cases = {
        {"content-length and transfer-encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"transfer-encoding and content-length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, "HTTP/1.1 400"},
        {"duplicate content-length", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400"},
        {"content-length list", post + "Content-Length: 5, 6\r\n\r\nhello" + smuggled, "HTTP/1.1 400"},
        {"signed content-length", post + "Content-Length: +5\r\n\r\nhello" + smuggled, "HTTP/1.1 400"},
        // A folded line is unfolded (RFC 9112 5.2): a folded Transfer-Encoding is still seen.
        {"folded transfer-encoding", post + "Content-Length: 5\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"bare LF", "GET / HTTP/1.1\nHost: s.test\n\n" + smuggled, "HTTP/1.1 505"},
        {"space before colon", "GET / HTTP/1.1\r\nHost: s.test\r\nContent-Length : 5\r\n\r\nhello" + smuggled,
         "HTTP/1.1 400"},
        {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" + smuggled,
         nullptr},
        {"negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\nhello\r\n0\r\n\r\n" + smuggled,
         nullptr},
        {"chunk size overflow",
         post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n0\r\n\r\n" + smuggled, nullptr},
        {"chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" + smuggled,
         nullptr},
        {"oversized head", "GET / HTTP/1.1\r\nHost: s.test\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"too many header fields", many_fields + "\r\n", "HTTP/1.1 431"},
    };
    for (const Http1Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConn conn(kPort);
        ASSERT_TRUE(conn.ok());
        conn.send(c.request);
        std::string answer;
        ASSERT_TRUE(conn.read_until_closed(answer)) << "still open after:\n" << answer.substr(0, 300);
        if (c.status) {
            EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 300);
            EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer.substr(0, 600);
        } else {
            EXPECT_LE(count_of(answer, "HTTP/1.1 "), 1u) << answer.substr(0, 600);
            EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos) << answer.substr(0, 600);
        }
    }
    expect_worker_unharmed();
}

// A client that sends its head or its body slower than the timeouts allow is closed; others are
// served meanwhile.
TEST_F(HostileClients, SlowHeadsAndBodiesAreClosedByTheTimeouts) {
    start();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"slow head", "GET / HTTP/1.1\r\nHost: s.test\r\nX-Slow: "},
        // Large enough to be read in full before it goes to the backend: the reading that the
        // body timeout bounds.
        {"slow body", "POST /up/upload HTTP/1.1\r\nHost: s.test\r\nContent-Length: 1000000\r\n\r\n0123456789"},
        {"nothing at all", ""},
    };
    for (const auto& [name, start_bytes] : cases) {
        SCOPED_TRACE(name);
        RawConn conn(kPort);
        ASSERT_TRUE(conn.ok());
        conn.send(start_bytes);
        EXPECT_TRUE(served());
        std::string answer;
        ASSERT_TRUE(conn.read_until_closed(answer)) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos) << answer;
    }
    expect_worker_unharmed();
}

// Ten thousand connections that never send a byte: every one is accepted, other clients are
// still served, memory grows by a bounded amount per connection, and closing them gives every
// descriptor back.
TEST_F(HostileClients, TenThousandIdleConnections) {
    constexpr std::size_t kIdle = 10000;
    // The test and the server it starts both hold one descriptor per connection.
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    constexpr rlim_t kWanted = kIdle + 2000;
    lim.rlim_cur = kWanted;
    lim.rlim_max = std::max<rlim_t>(lim.rlim_max, kWanted);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        GTEST_SKIP() << "cannot raise the descriptor limit to " << kWanted << ": " << std::strerror(errno);
    }
    struct Restore {
        rlimit r;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
    } restore{saved};
    // Idle connections are kept until the (long) head timeout: what is measured is the crowd.
    start("http1_header_read_timeout_secs 600;\n");
    const std::size_t rss_before = rss_kib(worker_);

    std::vector<RawConn> idle;
    idle.reserve(kIdle);
    // In batches that the worker has accepted before the next: a burst past the listen backlog
    // would leave handshakes the kernel drops silently, which says nothing about the server.
    constexpr std::size_t kBatch = 250;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.emplace_back(kPort);
        ASSERT_TRUE(idle.back().ok()) << "connection " << i << ": " << std::strerror(errno);
        if ((i + 1) % kBatch == 0) {
            ASSERT_TRUE(wait_until([&] { return fd_count(worker_) >= baseline_fds_ + i + 1; }, 120s))
                << fd_count(worker_) << " descriptors with " << i + 1 << " connections\n"
                << describe_fds(worker_);
        }
    }
    EXPECT_TRUE(served());
    const std::size_t rss_during = rss_kib(worker_);
    RecordProperty("rss_before_kib", std::to_string(rss_before));
    RecordProperty("rss_with_idle_kib", std::to_string(rss_during));
    // A generous bound: an idle connection must cost kilobytes, not a buffer per byte it might
    // send (the build under test carries the sanitizers' own overhead).
    EXPECT_LT(rss_during, rss_before + kIdle * 64) << "RSS " << rss_before << " KiB before, " << rss_during
                                                   << " KiB with " << kIdle << " idle connections";

    idle.clear();
    expect_worker_unharmed();
}

struct H2Case {
    const char* name;
    std::vector<std::string> codes;  // the error codes a GOAWAY, when one is seen, may carry
    std::vector<std::string> lines;  // what the client must see
    bool goaway = false;             // exactly one GOAWAY must be seen (never more than one is)
};

// HTTP/2 abuse ends the connection with an error (or, for a client that does not read, a close),
// or refuses the streams that carry it.
TEST_F(HostileClients, Http2AbuseIsRefused) {
    start();
    std::vector<std::string> bomb_resets;
    for (int id = 1; id <= 15; id += 2) bomb_resets.push_back("RST_STREAM " + std::to_string(id) + " INTERNAL_ERROR");
    const std::vector<H2Case> cases = {
        // nghttp2's reset rate limit answers INTERNAL_ERROR; ours, within one read,
        // ENHANCE_YOUR_CALM: whichever comes first is the connection's one GOAWAY.
        {"rapid_reset", {"ENHANCE_YOUR_CALM", "INTERNAL_ERROR"}, {"CLOSED"}, true},
        {"continuation_flood", {"ENHANCE_YOUR_CALM"}, {"GOAWAY ENHANCE_YOUR_CALM", "CLOSED"}},
        // The GOAWAY of these two may be lost behind the acknowledgements the client never read.
        {"settings_flood", {"ENHANCE_YOUR_CALM"}, {"CLOSED"}},
        {"ping_flood", {"ENHANCE_YOUR_CALM"}, {"CLOSED"}},
        {"connection_window_overflow", {"FLOW_CONTROL_ERROR"}, {"GOAWAY FLOW_CONTROL_ERROR", "CLOSED"}},
        // Every stream whose header list grows past the advertised limit is reset; the
        // connection goes on.
        {"hpack_bomb", {}, bomb_resets},
    };
    for (const H2Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run_process({"/usr/bin/python3", source_dir() + "/tests/e2e/h2_frames.py",
                                             "127.0.0.1:" + std::to_string(kPort), c.name},
                                            std::chrono::minutes(3));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> seen;
        std::size_t goaways = 0;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            seen.push_back(line);
            if (line.rfind("GOAWAY ", 0) == 0) {
                ++goaways;
                EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), line.substr(7)), c.codes.end()) << r.out;
            }
        }
        EXPECT_LE(goaways, 1u) << r.out;
        if (c.goaway) {
            EXPECT_EQ(goaways, 1u) << r.out;
        }
        for (const std::string& want : c.lines) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << "missing " << want << " in:\n" << r.out;
        }
    }
    expect_worker_unharmed();
}

}  // namespace
