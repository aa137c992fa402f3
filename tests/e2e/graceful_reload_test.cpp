// Rolling reloads under a load generator: one after another, each as soon as the generation
// before it serves, while wrk keeps its connections busy. Neither a request already sent on a
// keep-alive connection nor a new connection may be lost, whatever net.ipv4.tcp_migrate_req
// says, in plain HTTP and over TLS: zero socket errors and nothing but 2xx answers.

#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr int kReloads = 50;
constexpr const char* kPromoted = "signaled old workers for graceful reload drain";

std::uintmax_t size_of(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// What wrk printed when it stopped.
struct WrkTotals {
    long requests = -1;
    long connect = 0, read = 0, write = 0, timeout = 0;
    long non_2xx = 0;
};

WrkTotals parse_wrk(const std::string& out) {
    WrkTotals t;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"((\d+) requests in )"))) t.requests = std::stol(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
        t.connect = std::stol(m[1]);
        t.read = std::stol(m[2]);
        t.write = std::stol(m[3]);
        t.timeout = std::stol(m[4]);
    }
    if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) t.non_2xx = std::stol(m[1]);
    return t;
}

// One wrk run in the background; its totals once stopped.
class Wrk {
public:
    // `close`: every request on a new connection. `delay_ms`: a pause between a connection's
    // answer and its next request (0: none).
    Wrk(const std::string& url, bool close, int delay_ms) {
        std::vector<std::string> argv{"/usr/bin/wrk", "-t1", "-c8", "-d3600s", "--timeout", "60s", "-H", "Host: g.test"};
        if (close) argv.insert(argv.end(), {"-H", "Connection: close"});
        if (delay_ms > 0) {
            const std::string script = scratch() + "/delay-" + std::to_string(delay_ms) + ".lua";
            write_file(script, "function delay()\n  return " + std::to_string(delay_ms) + "\nend\n");
            argv.insert(argv.end(), {"-s", script});
        }
        argv.push_back(url);
        run_.start_program(argv);
    }
    WrkTotals stop() {
        run_.stop(SIGINT);
        out_ = run_.out();
        return parse_wrk(out_);
    }
    const std::string& out() const { return out_; }

private:
    KirvoRun run_;
    std::string out_;
};

struct ReloadLoad {
    const char* name;
    int migrate_req;  // net.ipv4.tcp_migrate_req
    bool tls;
};

void PrintTo(const ReloadLoad& load, std::ostream* os) { *os << load.name; }

class ReloadsUnderWrk : public ::testing::TestWithParam<ReloadLoad> {};

// Two loads at once: keep-alive connections, and a new connection for every request. Each
// connection pauses briefly before its next request: draining workers find keep-alive
// connections both busy and between requests, and the load leaves the machine the time to
// start each reload's workers.
TEST_P(ReloadsUnderWrk, NoRequestIsLost) {
    const ReloadLoad& load = GetParam();
    MigrateReq setting(load.migrate_req);
    const std::string root = make_docroot("g", {{"index.html", "g\n"}});
    write_main_config(main_config(2));
    std::string site = static_site("g.test", kPort, root);
    std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/";
    if (load.tls) {
        const std::string dir = scratch() + "/tls";
        const ProcessResult cert = make_certificate(dir, "g.test");
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        site = static_site("g.test", kPort, root, " ssl");
        site.insert(site.find("  root "),
                    "  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n");
        url = "https://127.0.0.1:" + std::to_string(kPort) + "/";
    }
    write_site("g", site);
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    const std::string site_log = "/var/log/kirvo/kirvo-g.log";

    Wrk keep_alive(url, false, 10);
    Wrk close(url, true, 10);
    // Requests flow before the first reload.
    ASSERT_TRUE(wait_until([&] { return size_of(site_log) > 0; }));

    for (int r = 1; r <= kReloads; ++r) {
        ::kill(m, SIGHUP);
        // The next reload once this one's workers serve and the old ones were told to drain.
        ASSERT_TRUE(wait_until([&] { return count_of(read_file("/var/log/kirvo/kirvo.log"), kPromoted) >= std::size_t(r); },
                               std::chrono::minutes(2)))
            << "reload " << r << " never completed\n"
            << read_file("/var/log/kirvo/kirvo-error.log");
    }
    // Every old worker has drained and gone, and the last generation serves.
    EXPECT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }))
        << children_named(m, "kirvo-worker").size();
    const auto served_before = size_of(site_log);
    EXPECT_TRUE(wait_until([&] { return size_of(site_log) > served_before; }));
    for (Wrk* w : {&keep_alive, &close}) {
        const WrkTotals t = w->stop();
        SCOPED_TRACE(w->out());
        EXPECT_GT(t.requests, 0);
        EXPECT_EQ(t.connect + t.read + t.write + t.timeout, 0);
        EXPECT_EQ(t.non_2xx, 0);
    }
    EXPECT_EQ(exit_code(master.stop()), 0);
}

INSTANTIATE_TEST_SUITE_P(Reload, ReloadsUnderWrk,
                         ::testing::Values(ReloadLoad{"MigrationOn", 1, false}, ReloadLoad{"MigrationOff", 0, false},
                                           ReloadLoad{"TlsMigrationOn", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
