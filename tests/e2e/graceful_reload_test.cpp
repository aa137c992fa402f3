// Rolling reloads under a load generator: one after another, each as soon as the generation
// before it serves, while wrk keeps every connection busy. Neither a request already sent on a
// keep-alive connection nor a new connection may be lost, whatever net.ipv4.tcp_migrate_req
// says: zero socket errors and nothing but 2xx answers.

#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr int kReloads = 50;
constexpr const char* kMigrateReq = "/proc/sys/net/ipv4/tcp_migrate_req";
constexpr const char* kPromoted = "signaled old workers for graceful reload drain";

class MigrateReq {
public:
    explicit MigrateReq(int value) { write_file(kMigrateReq, std::to_string(value) + "\n"); }
    ~MigrateReq() { write_file(kMigrateReq, "1\n"); }
};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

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

struct Load {
    int migrate;
    bool keep_alive;
};

class ReloadsUnderWrk : public ::testing::TestWithParam<Load> {};

TEST_P(ReloadsUnderWrk, NoRequestIsLost) {
    const Load load = GetParam();
    MigrateReq setting(load.migrate);
    const std::string root = make_docroot("g", {{"index.html", "g\n"}});
    write_main_config(main_config(2));
    write_site("g", static_site("g.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    const std::string site_log = "/var/log/kirvo/kirvo-g.log";

    // The limits of wrk are generous: a busy machine answers late, never wrongly.
    std::vector<std::string> argv{"/usr/bin/wrk", "-t2", "-c32", "-d3600s", "--timeout", "60s", "-H", "Host: g.test"};
    if (!load.keep_alive) argv.insert(argv.end(), {"-H", "Connection: close"});
    argv.push_back("http://127.0.0.1:8080/");
    KirvoRun wrk;
    wrk.start_program(argv);
    // Requests flow before the first reload.
    ASSERT_TRUE(wait_until([&] { return size_of(site_log) > 0; })) << wrk.out() << wrk.err();

    for (int r = 1; r <= kReloads; ++r) {
        ::kill(m, SIGHUP);
        // The next reload once this one's workers serve and the old ones were told to drain.
        ASSERT_TRUE(wait_until([&] { return count_of(read_file("/var/log/kirvo/kirvo.log"), kPromoted) >= std::size_t(r); }))
            << "reload " << r << " never completed\n"
            << read_file("/var/log/kirvo/kirvo-error.log");
    }
    // Every old worker has drained and gone, and the last generation serves.
    EXPECT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }))
        << children_named(m, "kirvo-worker").size();
    const auto served_before = size_of(site_log);
    EXPECT_TRUE(wait_until([&] { return size_of(site_log) > served_before; }));
    const auto status = wrk.stop(SIGINT);
    ASSERT_TRUE(status.has_value());
    const std::string out = wrk.out();
    const WrkTotals t = parse_wrk(out);
    EXPECT_GT(t.requests, 0) << out;
    EXPECT_EQ(t.connect + t.read + t.write + t.timeout, 0) << out;
    EXPECT_EQ(t.non_2xx, 0) << out;
    EXPECT_EQ(exit_code(master.stop()), 0);
}

INSTANTIATE_TEST_SUITE_P(Reload, ReloadsUnderWrk,
                         ::testing::Values(Load{1, true}, Load{0, true}, Load{1, false}, Load{0, false}),
                         [](const auto& info) {
                             return std::string(info.param.keep_alive ? "KeepAlive" : "ConnectionClose") +
                                    (info.param.migrate == 1 ? "MigrationOn" : "MigrationOff");
                         });

}  // namespace
