// Keep-alive connections between requests, which the server parks without a read buffer once
// they have waited a while: the next request is served, pipelined requests are all answered, the
// keep-alive timeout, a client that half-closes, a reload and a stop each close a parked
// connection, over plain TCP and TLS. The event log at debug level tells when a connection
// parked ("idle connection parked"), so each test goes on once the parking happened. A real
// php-fpm tells what a request served after a park knows of its connection. An HTTP/2
// connection waits idle without a read buffer whenever it has nothing to do.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "harness.hpp"
#include "support/socket_fd.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPlainPort = 8080;
constexpr std::uint16_t kTlsPort = 8443;
constexpr std::string_view kGet = "GET /index.html HTTP/1.1\r\nHost: s.test\r\n\r\n";
constexpr std::string_view kBody = "parked-body\n";
constexpr const char* kEventLog = "/var/log/kirvo/kirvo.log";

// How many times a connection parked so far.
std::size_t parks() {
    const std::string log = read_file(kEventLog);
    std::size_t n = 0;
    for (auto at = log.find("idle connection parked"); at != std::string::npos;
         at = log.find("idle connection parked", at + 1))
        ++n;
    return n;
}

bool wait_parks(std::size_t n) { return wait_until([&] { return parks() >= n; }, 60s); }

// How many descriptors a process holds open.
std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// A plain client connection that counts the answers it reads.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(kirvo::test::connect_loopback(port)) {}
    // Over a connected socket of the caller's (-1 for none).
    static std::unique_ptr<Client> over(int fd) { return std::unique_ptr<Client>(new Client(fd, 0)); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    void send(std::string_view data) { kirvo::test::send_all(fd_, data); }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    // Closes with a reset instead of an orderly end.
    void reset() {
        const linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(std::exchange(fd_, -1));
    }

    // Reads until `n` answers with the body have arrived in all; false when the connection
    // ended first (or at the limit, which only ends a failing test).
    bool read_answers(std::size_t n, std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (answers() < n) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }
    // Reads until the server ends the connection; false when it was still open at the limit.
    bool read_until_closed(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (read_some(deadline)) {
        }
        return closed_;
    }
    std::size_t answers() const {
        std::size_t n = 0;
        for (auto at = got_.find(kBody); at != std::string::npos; at = got_.find(kBody, at + 1)) ++n;
        return n;
    }
    const std::string& got() const { return got_; }

private:
    Client(int fd, int) : fd_(fd) {}

    bool read_some(std::chrono::steady_clock::time_point deadline) {
        char buf[65536];
        const long n = kirvo::test::recv_before(fd_, buf, sizeof buf, deadline);
        if (n < 0) return false;
        if (n == 0) {
            closed_ = true;
            return false;
        }
        got_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string got_;
};

// A TLS client (Python's ssl module over OpenSSL) that speaks on one connection: each step sends
// its bytes, then reads until the number of answers read so far reaches the step's count; a
// step "parked:N" instead waits until the event log tells of N parkings in all. Prints
// "answers N"; with a last argument "until-closed" it then reads until the server ends the
// connection and prints "closed".
constexpr const char* kTlsClient = R"PY(
import socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="s.test")
body = b"parked-body\n"
got = b""
steps = sys.argv[2:]
until_closed = steps[-1:] == ["until-closed"]
if until_closed:
    steps = steps[:-1]
def parks():
    try:
        with open("/var/log/kirvo/kirvo.log") as f:
            return f.read().count("idle connection parked")
    except OSError:
        return 0
i = 0
while i < len(steps):
    if steps[i].startswith("parked:"):
        while parks() < int(steps[i][7:]):
            time.sleep(0.05)
        i += 1
        continue
    s.sendall(steps[i].encode("latin-1"))
    while got.count(body) < int(steps[i + 1]):
        d = s.recv(65536)
        if not d:
            break
        got += d
    i += 2
print("answers", got.count(body))
if until_closed:
    try:
        while s.recv(65536):
            pass
    except (ssl.SSLError, OSError):
        pass
    print("closed")
)PY";

// HTTP/2 clients that go idle between steps (tests/e2e/h2_parked.py): `count` connections
// over TLS or not, each step run on each; what they printed.
std::string parked_h2(bool tls, int count, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/e2e/h2_parked.py",
                                  std::to_string(tls ? kTlsPort : kPlainPort), tls ? "tls" : "plain",
                                  std::to_string(count), kEventLog};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const ProcessResult r = run_process(argv, 120s);
    return r.out + r.err;
}

// What h2_parked.py prints for a body: its length and its bytes added up modulo 1000003.
std::string length_and_sum(std::string_view body) {
    std::uint64_t sum = 0;
    for (unsigned char c : body) sum = (sum + c) % 1000003;
    return std::to_string(body.size()) + " " + std::to_string(sum);
}

// An HTTP/2 client (python3-h2; over TLS with ALPN when the second argument is "tls") on one
// connection. Step "get" sends one request, "pieces" one sent a byte at a time, "two" two
// requests in one write; each waits for its answers. "silent" reads without answering anything
// until the server ends the connection, "end" half-closes and reads to the end. Prints
// "answers N", then "closed" when the server ended the connection.
constexpr const char* kH2Client = R"PY(
import socket, ssl, sys, time
import h2.config, h2.connection, h2.events
port, tls, steps = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3:]
s = socket.create_connection(("127.0.0.1", port))
if tls:
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(s, server_hostname="s.test")
s.settimeout(60)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
c.initiate_connection()
s.sendall(c.data_to_send())
body = b"parked-body\n"
got = b""
ended = 0
def request():
    c.send_headers(c.get_next_available_stream_id(), [(":method", "GET"), (":path", "/index.html"),
                   (":scheme", "https" if tls else "http"), (":authority", "s.test")], end_stream=True)
    return c.data_to_send()
def read_to(n):
    global got, ended
    while ended < n:
        d = s.recv(65536)
        if not d:
            return
        for e in c.receive_data(d):
            if isinstance(e, h2.events.DataReceived):
                got += e.data
                c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                ended += 1
        s.sendall(c.data_to_send())
def closed():
    try:
        while s.recv(65536):
            pass
    except socket.timeout:
        return False
    except (ssl.SSLError, OSError):
        pass
    return True
out = []
for step in steps:
    if step == "get":
        s.sendall(request())
        read_to(ended + 1)
    elif step == "pieces":
        data = request()
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            time.sleep(0.005)
        read_to(ended + 1)
    elif step == "two":
        s.sendall(request() + request())
        read_to(ended + 2)
    elif step == "silent":
        out.append("closed" if closed() else "open")
    elif step == "end":
        s.shutdown(socket.SHUT_WR)
        out.append("closed" if closed() else "open")
print("answers", got.count(body))
for line in out:
    print(line)
)PY";

std::string h2_exchange(bool tls, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kH2Client, std::to_string(tls ? kTlsPort : kPlainPort),
                                  tls ? "tls" : "plain"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const ProcessResult r = run_process(argv, 90s);
    return r.out + r.err;
}

// A connection to `port` on the IPv6 loopback; -1 when there is none.
int connect_loopback_v6(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string tls_exchange(const std::vector<std::string>& steps) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kTlsClient, std::to_string(kTlsPort)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const ProcessResult r = run_process(argv, 60s);
    return r.out + r.err;
}

class IdleConnections : public ::testing::Test {
protected:
    // `locations`: more of the sites' locations; `files`: more files in their root.
    void start(const std::string& main_extra = "http1_header_read_timeout_secs 600;\n",
               const std::string& locations = "", std::map<std::string, std::string> files = {}) {
        const std::string extra = "log_level debug;\n" + main_extra;
        files.emplace("index.html", std::string(kBody));
        const std::string root = make_docroot("idle", files);
        const std::string dir = scratch() + "/idle-tls";
        ASSERT_EQ(make_certificate(dir, "s.test").exit_code, 0);
        write_main_config(main_config(1, extra));
        write_site("plain", "server {\n  listen 8080 http2;\n  server_name s.test;\n  root " + root +
                                ";\n  location / { }\n" + locations + "}\n");
        write_site("tls", "server {\n  listen 8443 ssl http2;\n  server_name s.test;\n  root " + root +
                              ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir +
                              "/key.pem;\n  location / { }\n" + locations + "}\n");
        start_master(master_, kPlainPort);
        ASSERT_TRUE(wait_until([&] { return port_open(kTlsPort); }));
        ASSERT_TRUE(wait_until([&] { return children_named(master_.pid(), "kirvo-worker").size() == 1; }));
    }
    void TearDown() override { master_.stop(); }

    bool served() const {
        const ProcessResult r = curl({"-H", "Host: s.test", "http://127.0.0.1:8080/index.html"});
        return r.exit_code == 0 && r.out == kBody;
    }

    // A plain connection that was answered once and now waits for its next request.
    std::unique_ptr<Client> waiting_client() {
        auto c = std::make_unique<Client>(kPlainPort);
        if (!c->ok()) return c;
        c->send(kGet);
        EXPECT_TRUE(c->read_answers(1));
        return c;
    }

    KirvoRun master_;
};

TEST_F(IdleConnections, AWaitingConnectionServesItsNextRequests) {
    start();
    auto c = waiting_client();
    ASSERT_TRUE(c->ok());
    // A whole request, then one that arrives in pieces: the first piece wakes the connection,
    // the rest is read as usual.
    ASSERT_TRUE(wait_parks(1));
    c->send(kGet);
    ASSERT_TRUE(c->read_answers(2)) << c->got();
    ASSERT_TRUE(wait_parks(2));
    c->send(kGet.substr(0, 10));
    std::this_thread::sleep_for(100ms);
    c->send(kGet.substr(10));
    ASSERT_TRUE(c->read_answers(3)) << c->got();
    // A connection that parked and woke parks again.
    ASSERT_TRUE(wait_parks(3));
    c->send(kGet);
    ASSERT_TRUE(c->read_answers(4)) << c->got();
    // curl reuses its connection for the second URL.
    const ProcessResult r = curl({"-H", "Host: s.test", "-w", "%{num_connects}\n", "http://127.0.0.1:8080/index.html",
                                  "http://127.0.0.1:8080/index.html"});
    EXPECT_EQ(r.out, std::string(kBody) + "1\n" + std::string(kBody) + "0\n");
}

TEST_F(IdleConnections, PipelinedRequestsAreAllAnswered) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> sends;  // sent one after the other, without waiting
        std::size_t answers;
    };
    const std::string get(kGet);
    const std::vector<Case> cases = {
        {"three in one write", {get + get + get}, 3},
        {"the second split across writes", {get + get.substr(0, 7), get.substr(7)}, 2},
        {"a later one behind two", {get + get, get}, 3},
    };
    for (const Case& k : cases) {
        Client c(kPlainPort);
        ASSERT_TRUE(c.ok());
        for (const std::string& s : k.sends) c.send(s);
        EXPECT_TRUE(c.read_answers(k.answers)) << k.name << ": " << c.got();
        // And the connection goes on, once it parked too.
        const std::size_t before = parks();
        EXPECT_TRUE(wait_parks(before + 1)) << k.name;
        c.send(kGet);
        EXPECT_TRUE(c.read_answers(k.answers + 1)) << k.name << ": " << c.got();
    }
}

TEST_F(IdleConnections, TheKeepAliveTimeoutClosesAParkedConnection) {
    // Long enough for the connection to park first; it keeps the deadline its wait began with.
    start("http1_header_read_timeout_secs 5;\n");
    auto c = waiting_client();
    ASSERT_TRUE(c->ok());
    EXPECT_TRUE(wait_parks(1));
    EXPECT_TRUE(c->read_until_closed());
    EXPECT_EQ(c->answers(), 1u);
    EXPECT_TRUE(served());
}

TEST_F(IdleConnections, AClientThatHalfClosesWhileParkedIsClosed) {
    start();
    auto c = waiting_client();
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(wait_parks(1));
    c->shutdown_write();
    EXPECT_TRUE(c->read_until_closed());
    EXPECT_EQ(c->answers(), 1u);
    EXPECT_TRUE(served());
}

TEST_F(IdleConnections, AClientThatResetsWhileParkedIsForgotten) {
    // Its socket is closed and nothing of it stays: the worker holds one descriptor less than
    // while the connection was parked.
    start("http1_header_read_timeout_secs 600;\n");
    const pid_t worker = children_named(master_.pid(), "kirvo-worker").front();
    auto c = waiting_client();
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(wait_parks(1));
    const std::size_t parked = open_descriptors(worker);
    c->reset();
    EXPECT_TRUE(wait_until([&] { return open_descriptors(worker) == parked - 1; }));
    EXPECT_TRUE(served());
}

TEST_F(IdleConnections, ManyParkedConnectionsWokenAtOnceAreAllServed) {
    // More than the parking asks to park at a time, and more than it takes from its readiness
    // set in one pass; enough for it to give the memory of their requests back meanwhile.
    start();
    constexpr std::size_t kClients = 300;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(waiting_client());
        ASSERT_TRUE(clients.back()->ok());
    }
    ASSERT_TRUE(wait_parks(kClients));
    for (auto& c : clients) c->send(kGet);
    for (auto& c : clients) EXPECT_TRUE(c->read_answers(2)) << c->got();
    // Each parks again and serves once more.
    ASSERT_TRUE(wait_parks(2 * kClients));
    for (auto& c : clients) c->send(kGet);
    for (auto& c : clients) EXPECT_TRUE(c->read_answers(3)) << c->got();
}

TEST_F(IdleConnections, AReloadClosesParkedConnectionsAndTheNewWorkerServes) {
    // A drain limit far beyond the test: only closing the waiting connections ends the old
    // worker.
    start("http1_header_read_timeout_secs 600;\nreload_drain_secs 600;\n");
    const pid_t old_worker = children_named(master_.pid(), "kirvo-worker").front();
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(waiting_client());
        ASSERT_TRUE(waiting.back()->ok());
    }
    ASSERT_TRUE(wait_parks(20));
    ::kill(master_.pid(), SIGHUP);
    for (auto& c : waiting) {
        EXPECT_TRUE(c->read_until_closed());
        EXPECT_EQ(c->answers(), 1u);
    }
    EXPECT_TRUE(wait_until([&] {
        const auto now = children_named(master_.pid(), "kirvo-worker");
        return now.size() == 1 && now.front() != old_worker;
    }));
    EXPECT_TRUE(served());
}

TEST_F(IdleConnections, AStopClosesParkedConnectionsAndTheServerExits) {
    start();
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(waiting_client());
        ASSERT_TRUE(waiting.back()->ok());
    }
    ASSERT_TRUE(wait_parks(20));
    const auto status = master_.stop(SIGTERM);
    EXPECT_EQ(exit_code(status), 0);
    for (auto& c : waiting) {
        EXPECT_TRUE(c->read_until_closed());
        EXPECT_EQ(c->answers(), 1u);
    }
}

TEST_F(IdleConnections, ARequestAfterAParkKnowsItsConnectionAsBefore) {
    // Each answer names the client's address and port and the address it reached, and only the
    // site of its listener answers: the same before and after the connection parked.
    PhpFpm fpm;
    fpm.start(9000);
    if (HasFatalFailure()) return;
    const std::string root = make_docroot(
        "idle-who", {{"who.php", "<?php\necho 'who ', $_SERVER['REMOTE_ADDR'], ' ', $_SERVER['REMOTE_PORT'], ' ', "
                                 "$_SERVER['SERVER_ADDR'], ' ', $_SERVER['SERVER_PORT'], \"\\n\", '" +
                                     std::string(kBody.substr(0, kBody.size() - 1)) + "', \"\\n\";\n"}});
    for (const char* listen : {"8081", "[::1]:8082"})
        write_site(std::string("who-") + (listen[0] == '[' ? "v6" : "v4"),
                   "server {\n  listen " + std::string(listen) + ";\n  server_name who.test;\n  root " + root +
                       ";\n  location / {\n    fastcgi_pass 127.0.0.1:9000;\n  }\n}\n");
    start();
    const std::string get = "GET /who.php HTTP/1.1\r\nHost: who.test\r\n\r\n";
    struct Case {
        const char* name;
        int fd;
        std::string address;  // the client's and the server's
    };
    const Case cases[] = {
        {"IPv4", kirvo::test::connect_loopback(8081), "127.0.0.1"},
        {"IPv6", connect_loopback_v6(8082), "::1"},
    };
    for (const Case& k : cases) {
        auto c = Client::over(k.fd);
        ASSERT_TRUE(c->ok()) << k.name;
        const std::size_t before = parks();
        c->send(get);
        ASSERT_TRUE(c->read_answers(1)) << k.name << ": " << c->got();
        ASSERT_TRUE(wait_parks(before + 1)) << k.name;
        c->send(get);
        ASSERT_TRUE(c->read_answers(2)) << k.name << ": " << c->got();
        std::vector<std::string> whos;
        for (auto at = c->got().find("who "); at != std::string::npos; at = c->got().find("who ", at + 1))
            whos.push_back(c->got().substr(at, c->got().find('\n', at) - at));
        ASSERT_EQ(whos.size(), 2u) << k.name << ": " << c->got();
        EXPECT_EQ(whos[0], whos[1]) << k.name;
        std::istringstream words(whos[0]);
        std::string who, client, client_port, server;
        words >> who >> client >> client_port >> server;
        EXPECT_EQ(client, k.address) << k.name << ": " << whos[0];
        EXPECT_EQ(server, k.address) << k.name << ": " << whos[0];
    }
    fpm.stop();
}

TEST_F(IdleConnections, TheKeepAliveTimeoutClosesAParkedTlsConnection) {
    start("http1_header_read_timeout_secs 5;\n");
    EXPECT_EQ(tls_exchange({std::string(kGet), "1", "parked:1", "until-closed"}), "answers 1\nclosed\n");
}

TEST_F(IdleConnections, TlsConnectionsServeTheirNextAndPipelinedRequests) {
    start();
    const std::string get(kGet);
    // One request and its answer, then the next on the parked connection, then two at once
    // once it parked again.
    EXPECT_EQ(tls_exchange({get, "1", "parked:1", get, "2", "parked:2", get + get, "4"}), "answers 4\n");
    // curl over TLS reuses its connection too.
    const ProcessResult r = curl({"-sk", "--http1.1", "-H", "Host: s.test", "-w", "%{num_connects}\n",
                                  "https://127.0.0.1:8443/index.html", "https://127.0.0.1:8443/index.html"});
    EXPECT_EQ(r.out, std::string(kBody) + "1\n" + std::string(kBody) + "0\n");
}

// An HTTP/2 connection with nothing to do holds no read buffer: each request after an answer
// finds it waiting idle, whether the request comes whole, a byte at a time or with another.
TEST_F(IdleConnections, Http2ConnectionsServeWhatArrivesAfterTheyWentIdle) {
    start();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        EXPECT_EQ(h2_exchange(tls, {"get", "pieces", "two", "get", "end"}), "answers 5\nclosed\n");
    }
}

// The keep-alive ping still guards an idle HTTP/2 connection: unanswered, it ends the
// connection.
TEST_F(IdleConnections, AnUnansweredPingEndsAnIdleHttp2Connection) {
    start("http2_keep_alive_interval_secs 1;\nhttp2_keep_alive_timeout_secs 1;\n");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        EXPECT_EQ(h2_exchange(tls, {"get", "silent"}), "answers 1\nclosed\n");
    }
}

// An idle HTTP/2 connection parks without its session, which is built again when the client
// speaks: a request whose fields refer to the client's compression table as it stood before the
// park, and a PING, each wake it and are answered, and it parks again after each.
TEST_F(IdleConnections, ParkedHttp2ConnectionsWakeForRequestsAndPings) {
    start();
    const std::string get = "get /index.html 200 " + length_and_sum(kBody) + "\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        EXPECT_EQ(parked_h2(tls, 1,
                            {"get", "/index.html", "park", "get", "/index.html", "park", "ping", "park", "get",
                             "/index.html", "get", "/index.html"}),
                  get + "parked\n" + get + "parked\nping answered\nparked\n" + get + get);
    }
}

// Flow control stands where it stood: after a park, a new initial window, then a download far
// larger than any window; an upload far larger than the server's windows, before and after a
// park (one that grew the server's window first); a small initial window after a park.
TEST_F(IdleConnections, ParkedHttp2ConnectionsKeepTheirFlowControl) {
    auto up = backend("idle-upload");
    std::string big(3'000'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    start("http1_header_read_timeout_secs 600;\n",
          "  location /p/ {\n    proxy_pass http://127.0.0.1:" + std::to_string(up->port()) + "/;\n  }\n",
          {{"big.bin", big}});
    std::string upload_body;
    {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < 4'000'000; ++i) sum += i % 251;
        upload_body = "upload /p/upload 200 len=4000000 sum=" + std::to_string(sum % 1000003) + "\n";
    }
    const std::string small = "get /index.html 200 " + length_and_sum(kBody) + "\n";
    const std::string large = "get /big.bin 200 " + length_and_sum(big) + "\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        EXPECT_EQ(parked_h2(tls, 1,
                            {"get", "/index.html", "park", "window", "1048576", "get", "/big.bin", "park", "upload",
                             "/p/upload", "4000000", "park", "upload", "/p/upload", "4000000", "park", "window",
                             "1000", "get", "/big.bin", "park", "get", "/index.html"}),
                  small + "parked\nsettings acknowledged\n" + large + "parked\n" + upload_body + "parked\n" +
                      upload_body + "parked\nsettings acknowledged\n" + large + "parked\n" + small);
    }
}

// A client's GOAWAY, or its close, ends a parked HTTP/2 connection: the worker lets go of it.
TEST_F(IdleConnections, AParkedHttp2ConnectionEndsWithItsClient) {
    start();
    const pid_t worker = children_named(master_.pid(), "kirvo-worker").front();
    int round = 0;
    for (bool tls : {false, true}) {
        for (bool goaway : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (goaway ? ", GOAWAY" : ", close"));
            const std::string go = scratch() + "/go-" + std::to_string(++round);
            std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/e2e/h2_parked.py",
                                          std::to_string(tls ? kTlsPort : kPlainPort), tls ? "tls" : "plain", "1",
                                          kEventLog, "get", "/index.html", "park", "until", go};
            if (goaway) argv.insert(argv.end(), {"goaway", "hold"});
            KirvoRun client;
            client.start_program(argv);
            ASSERT_TRUE(wait_until([&] { return client.out().find("parked\n") != std::string::npos; }))
                << client.out() << client.err();
            const std::size_t parked = open_descriptors(worker);
            write_file(go, "");
            if (goaway) {
                EXPECT_TRUE(wait_until([&] { return client.out().find("closed\n") != std::string::npos; }));
            }
            EXPECT_TRUE(wait_until([&] { return open_descriptors(worker) == parked - 1; }))
                << open_descriptors(worker) << " " << parked;
            client.stop(SIGKILL);
            EXPECT_TRUE(served());
        }
    }
}

// A reload while HTTP/2 connections are parked: each gets its GOAWAY and is closed cleanly, a
// request sent just before the signal is still answered (and counted in the GOAWAY), and the
// old worker ends although its drain could have lasted far longer.
TEST_F(IdleConnections, AReloadSendsParkedHttp2ConnectionsTheirGoaway) {
    start("http1_header_read_timeout_secs 600;\nreload_drain_secs 600;\n");
    constexpr int kConnections = 5;
    const std::string get = "get /index.html 200 " + length_and_sum(kBody) + "\n";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const pid_t old_worker = children_named(master_.pid(), "kirvo-worker").front();
        std::string want;
        for (int i = 0; i < kConnections; ++i) want += get;
        want += "parked\n";
        for (int i = 0; i < kConnections; ++i) want += get;
        for (int i = 0; i < kConnections; ++i) want += "goaway 3 closed\n";
        EXPECT_EQ(parked_h2(tls, kConnections,
                            {"get", "/index.html", "park", "get-hup", "/index.html",
                             std::to_string(master_.pid()), "drained"}),
                  want);
        EXPECT_TRUE(wait_until([&] {
            const auto now = children_named(master_.pid(), "kirvo-worker");
            return now.size() == 1 && now.front() != old_worker;
        }));
        EXPECT_TRUE(served());
    }
}

}  // namespace
