// Reloads and the listening sockets that old and new workers share: connections queued on an
// old worker's listener when it closes, and an address that would turn between plain and TLS.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

// One request on a new connection: whether a whole 200 answer came back.
bool one_request() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const std::string request = "GET / HTTP/1.1\r\nHost: r.test\r\nConnection: close\r\n\r\n";
    ok = ok && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[4096];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
        if (n < 0) {
            ok = false;
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && answer.rfind("HTTP/1.1 200 ", 0) == 0 && answer.find("\r\n\r\nr\n") != std::string::npos;
}

// New connections from several clients at once while the master reloads `reloads` times; the
// requests that failed.
int failures_over_reloads(KirvoRun& master, int reloads) {
    const pid_t m = master.pid();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back([&] {
            while (!stop.load()) (one_request() ? answered : failed).fetch_add(1);
        });
    for (int r = 0; r < reloads; ++r) {
        const auto before = children_named(m, "kirvo-worker");
        const int seen = answered.load();
        EXPECT_TRUE(wait_until([&] { return answered.load() > seen + 50; }, 30s));
        ::kill(m, SIGHUP);
        // The reload is over when none of the workers before it is left.
        EXPECT_TRUE(wait_until(
            [&] {
                for (pid_t p : children_named(m, "kirvo-worker"))
                    if (std::find(before.begin(), before.end(), p) != before.end()) return false;
                return children_named(m, "kirvo-worker").size() == 2;
            },
            60s));
    }
    const int seen = answered.load();
    EXPECT_TRUE(wait_until([&] { return answered.load() > seen + 50; }, 30s));
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_GT(answered.load(), 0);
    return failed.load();
}

class ReloadUnderLoad : public ::testing::TestWithParam<int> {};

// New connections are steered to the new workers once they serve, and whatever an old
// listener still holds when it closes moves to them, whatever tcp_migrate_req says: nothing is
// lost. (Only without the steering program does the setting matter, and kirvo warns when it
// is 0; here the program runs, so there is no warning.)
TEST_P(ReloadUnderLoad, QueuedConnectionsAreServedWhenOldWorkersStop) {
    const int migrate = GetParam();
    MigrateReq setting(migrate);
    const std::string root = make_docroot("r", {{"index.html", "r\n"}});
    write_main_config(main_config(2, "reload_drain_secs 1;\n"));
    write_site("r", static_site("r.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);
    constexpr int kReloads = 3;
    EXPECT_EQ(failures_over_reloads(master, kReloads), 0);
    const std::string warning = "net.ipv4.tcp_migrate_req is 0";
    EXPECT_EQ(read_file("/var/log/kirvo/kirvo-error.log").find(warning), std::string::npos);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

INSTANTIATE_TEST_SUITE_P(Reload, ReloadUnderLoad, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param == 1 ? "MigrationOn" : "MigrationOff"; });

TEST(Reload, AnAddressCannotTurnBetweenPlainAndTlsOnReload) {
    const std::string dir = "/etc/kirvo/certs";
    const ProcessResult cert = make_certificate(dir, "r.test");
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    for (const char* f : {"key.pem", "cert.pem"}) ::chmod((dir + "/" + f).c_str(), 0644);
    const std::string root = make_docroot("r", {{"index.html", "r\n"}});
    write_main_config(main_config(2));
    write_site("r", static_site("r.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }));
    const auto workers = children_named(m, "kirvo-worker");

    write_site("r", "server {\n  listen 8080 ssl;\n  server_name r.test;\n  root " + root + ";\n  ssl_certificate " +
                        dir + "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n  location / { }\n}\n");
    ::kill(m, SIGHUP);
    const std::string error = "listener 0.0.0.0:8080 cannot change between plain and TLS on reload; restart kirvo "
                              "to change it";
    EXPECT_TRUE(wait_until([&] { return read_file("/var/log/kirvo/kirvo-error.log").find(error) != std::string::npos; }))
        << read_file("/var/log/kirvo/kirvo-error.log");
    EXPECT_TRUE(wait_until([&] {
        return read_file("/var/log/kirvo/kirvo-error.log").find("reload failed; keeping the running workers") !=
               std::string::npos;
    }));
    // The running workers stay, and the address stays plain.
    EXPECT_EQ(children_named(m, "kirvo-worker"), workers);
    const ProcessResult r = curl({"-H", "Host: r.test", "http://127.0.0.1:8080/"});
    EXPECT_EQ(r.out, "r\n") << r.err;
    EXPECT_EQ(exit_code(master.stop()), 0);
}

}  // namespace
