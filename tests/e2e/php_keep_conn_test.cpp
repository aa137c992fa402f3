// `fastcgi_keep_conn on` keeps the connections to a real php-fpm for the next requests, also
// under concurrent load up to php-fpm's children; more requests than children never wait on a
// connection no child accepts; and a php-fpm that ends its children after a few requests
// (`pm.max_requests`) costs no request. Nor do the connections one worker keeps starve another
// worker's requests.

#include <set>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr std::uint16_t kFpmPort = 9031;

// The local ports of the established connections to php-fpm (kirvo's side of each).
std::set<std::string> connections_to_fpm() {
    const ProcessResult r =
        run_process({"ss", "-Htn", "state", "established", "dport", "=", ":" + std::to_string(kFpmPort)});
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string recv_q, send_q, local;
        if (fields >> recv_q >> send_q >> local) out.insert(local);
    }
    return out;
}

// TCP connections opened from this network namespace so far.
std::uint64_t active_opens() {
    std::istringstream lines(read_file("/proc/self/net/snmp"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Tcp:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        if (names.empty()) {
            names = row;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
            if (names[i] == "ActiveOpens") return std::stoull(row[i]);
    }
    ADD_FAILURE() << "no ActiveOpens in /proc/self/net/snmp";
    return 0;
}

class PhpKeepConn : public ::testing::Test {
protected:
    void start(int max_requests, int children = 4, int workers = 1, const std::string& kept_extra = "") {
        root_ = make_docroot("keep", {{"pid.php", "<?php echo 'pid ', getmypid(), \"\\n\";\n"},
                                      // Answers, then goes on working for a while: a child that
                                      // ends after it closes the connection only then.
                                      {"linger.php", "<?php echo 'pid ', getmypid(), \"\\n\";\n"
                                                     "fastcgi_finish_request(); usleep(400000);\n"}});
        const std::string dir = scratch() + "/fpm-keep";
        std::filesystem::create_directories(dir);
        write_file(dir + "/fpm.conf",
                   "[global]\npid = " + dir + "/fpm.pid\nerror_log = " + dir + "/fpm.log\ndaemonize = no\n\n"
                   "[keep]\nuser = nobody\ngroup = nogroup\nlisten = 127.0.0.1:" + std::to_string(kFpmPort) +
                   "\npm = static\npm.max_children = " + std::to_string(children) + "\npm.max_requests = " + std::to_string(max_requests) + "\n");
        fpm_.start_program({"/usr/sbin/php-fpm8.2", "-F", "-y", dir + "/fpm.conf"});
        ASSERT_TRUE(wait_until([] { return port_open(kFpmPort); })) << read_file(dir + "/fpm.log");
        const std::string pass = "    fastcgi_pass 127.0.0.1:" + std::to_string(kFpmPort) + ";\n    strip_prefix on;\n";
        write_main_config(main_config(workers));
        write_site("keep", "server {\n  listen 8080;\n  server_name keep.test;\n  root " + root_ +
                               ";\n  location ^~ /kept/ {\n" + pass + "    fastcgi_keep_conn on;\n" + kept_extra + "  }\n"
                               "  location ^~ /closed/ {\n" + pass + "  }\n}\n");
        // On one CPU a worker runs one runtime thread: every client connection of a worker, and
        // so every request it takes, meets the same kept connections.
        master_.start_program({"/usr/bin/taskset", "-c", "0", binary()});
        ASSERT_TRUE(wait_until([] { return port_open(kPort); }, 90s)) << master_.err();
    }
    void TearDown() override {
        master_.stop();
        fpm_.stop(SIGQUIT);
    }

    // `count` requests for `path` on one client connection: the status codes and bodies.
    static ProcessResult requests(const std::string& path, int count) {
        std::vector<std::string> args{"-H", "Host: keep.test", "-w", "code %{http_code}\n"};
        for (int i = 0; i < count; ++i) args.push_back("http://127.0.0.1:8080" + path);
        return curl(args);
    }

    // `clients` client connections at once, `each` requests for `path` on each.
    static std::vector<ProcessResult> concurrent(const std::string& path, std::size_t clients, int each) {
        std::vector<std::thread> threads;
        std::vector<ProcessResult> results(clients);
        for (std::size_t c = 0; c < clients; ++c)
            threads.emplace_back([&results, &path, c, each] { results[c] = requests(path, each); });
        for (auto& t : threads) t.join();
        return results;
    }

    static std::size_t occurrences(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string root_;
    KirvoRun fpm_;
    KirvoRun master_;
};

TEST_F(PhpKeepConn, KeptConnectionServesTheNextRequests) {
    start(0);
    if (HasFatalFailure()) return;
    // Without the directive no connection outlives its request, as before.
    const ProcessResult closed = requests("/closed/pid.php", 10);
    EXPECT_EQ(occurrences(closed.out, "code 200"), 10u) << closed.out << closed.err;
    EXPECT_TRUE(wait_until([] { return connections_to_fpm().empty(); }));

    // With it, the requests of one client connection (one thread) share one connection, which
    // stays open between them and serves the next batch.
    const ProcessResult first = requests("/kept/pid.php", 20);
    EXPECT_EQ(occurrences(first.out, "code 200"), 20u) << first.out << first.err;
    EXPECT_EQ(occurrences(first.out, "pid "), 20u) << first.out;
    const std::set<std::string> kept = connections_to_fpm();
    EXPECT_EQ(kept.size(), 1u) << read_file("/var/log/kirvo/kirvo.log");
    const ProcessResult second = requests("/kept/pid.php", 20);
    EXPECT_EQ(occurrences(second.out, "code 200"), 20u) << second.out << second.err;
    EXPECT_EQ(connections_to_fpm(), kept);
}

TEST_F(PhpKeepConn, ChildrenEndedByMaxRequestsCostNoRequest) {
    // Every child ends after its second request: every other reuse meets a connection that php-fpm
    // closes around the moment it is taken again.
    start(2);
    if (HasFatalFailure()) return;
    const std::vector<ProcessResult> results = concurrent("/kept/pid.php", 4, 30);
    std::set<std::string> pids;
    for (const ProcessResult& r : results) {
        EXPECT_EQ(occurrences(r.out, "code 200"), 30u) << r.out << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("pid ", 0) == 0) pids.insert(line);
    }
    // Children were replaced along the way: 120 requests, at most two per child.
    EXPECT_GE(pids.size(), 60u);

    // A child that ends after its answer closes the connection a moment later: the next request
    // has already taken the kept connection and sent itself, and meets the close before any
    // byte of its answer. It goes once more, on a new connection.
    const ProcessResult lingering = requests("/kept/linger.php", 6);
    EXPECT_EQ(occurrences(lingering.out, "code 200"), 6u) << lingering.out << lingering.err;
    EXPECT_EQ(read_file("/var/log/kirvo/kirvo.log").find("fastcgi response ended"), std::string::npos)
        << read_file("/var/log/kirvo/kirvo.log");
}

TEST_F(PhpKeepConn, KeptConnectionsNeverStarveANewOne) {
    // php-fpm's only child serves the kept connection and waits on it for a next request: a
    // request of another location, on a new connection, is served once the kept one is let go.
    start(0, 1);
    if (HasFatalFailure()) return;
    const ProcessResult kept = requests("/kept/pid.php", 3);
    EXPECT_EQ(occurrences(kept.out, "code 200"), 3u) << kept.out << kept.err;
    ASSERT_EQ(connections_to_fpm().size(), 1u);
    const ProcessResult other = requests("/closed/pid.php", 1);
    EXPECT_EQ(occurrences(other.out, "code 200"), 1u) << other.out << other.err;
}

TEST_F(PhpKeepConn, ConcurrentRequestsUpToTheChildrenReuseTheirConnections) {
    // As many clients as php-fpm has children, each sending its requests one after another: the
    // connections kept serve them all, instead of each being closed because another request was
    // waiting on a new one at that moment.
    start(0, 4);
    if (HasFatalFailure()) return;
    constexpr std::size_t kClients = 4;
    constexpr int kEach = 30;
    const std::uint64_t before = active_opens();
    const std::vector<ProcessResult> results = concurrent("/kept/pid.php", kClients, kEach);
    const std::uint64_t opened = active_opens() - before;
    for (const ProcessResult& r : results) EXPECT_EQ(occurrences(r.out, "code 200"), std::size_t(kEach)) << r.out << r.err;
    // One connection for each client (curl's), and to php-fpm about one per child: never more
    // than four are open at once, and one is closed only while a request waits on a new one
    // beyond what php-fpm was seen to serve, which ends once it has been seen to serve four.
    ASSERT_GE(opened, kClients);
    EXPECT_LE(opened - kClients, 2 * kClients) << "connections to php-fpm for " << kClients * kEach << " requests";
    EXPECT_LE(connections_to_fpm().size(), kClients);
}

TEST_F(PhpKeepConn, MoreClientsThanChildrenAreAllServed) {
    // Twice as many clients as children: kept connections would hold both children while the
    // other requests wait on new ones no child accepts. Every request is answered, none after
    // php-fpm's read timeout (that would be an error status).
    start(0, 2);
    if (HasFatalFailure()) return;
    const std::vector<ProcessResult> results = concurrent("/kept/pid.php", 4, 25);
    for (const ProcessResult& r : results) EXPECT_EQ(occurrences(r.out, "code 200"), 25u) << r.out << r.err;
    // Afterwards both children may be held by kept connections: a request of the location that
    // keeps none is still served.
    const ProcessResult other = requests("/closed/pid.php", 1);
    EXPECT_EQ(occurrences(other.out, "code 200"), 1u) << other.out << other.err;
}

TEST_F(PhpKeepConn, ConnectionsOneWorkerKeepsNeverStarveAnother) {
    // Two workers, one child: the worker that served last keeps the connection that holds the
    // child. A request another worker takes waits on a new connection that no child accepts
    // until the first worker lets its connection go: at its next sweep, not once the idle time
    // has run out (past the read timeout set here, which would give an error status).
    start(0, 1, 2, "    fastcgi_read_timeout 20s;\n");
    if (HasFatalFailure()) return;
    const ProcessResult first = requests("/kept/pid.php", 1);
    EXPECT_EQ(occurrences(first.out, "code 200"), 1u) << first.out << first.err;
    const std::set<std::string> held = connections_to_fpm();
    ASSERT_EQ(held.size(), 1u);
    // A new client connection for each request, until one of them reached the other worker: the
    // connection held is let go for it. (The kernel spreads new connections over the workers.)
    bool let_go = false;
    for (int i = 0; i < 40 && !let_go; ++i) {
        const ProcessResult r = requests("/kept/pid.php", 1);
        ASSERT_EQ(occurrences(r.out, "code 200"), 1u) << r.out << r.err << read_file("/var/log/kirvo/kirvo.log");
        let_go = !connections_to_fpm().contains(*held.begin());
    }
    EXPECT_TRUE(let_go) << "no request reached the other worker";
}

}  // namespace
