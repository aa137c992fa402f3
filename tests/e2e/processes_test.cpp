// The process tree, the configuration test, rolling reloads and shutdown of the real binary.

#include <atomic>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

std::string nobody_id(const char* what) {
    const ProcessResult r = run_process({"id", what, "nobody"});
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

// The third field of "nogroup:x:65534:".
std::string nogroup_id() {
    const std::string line = run_process({"getent", "group", "nogroup"}).out;
    const auto a = line.find(':', line.find(':') + 1);
    return line.substr(a + 1, line.find(':', a + 1) - a - 1);
}

TEST(Processes, OneMasterAndUnprivilegedWorkersAndAKilledWorkerIsReplaced) {
    const std::string root = make_docroot("p", {{"index.html", "p\n"}});
    write_main_config(main_config(3));
    write_site("p", static_site("p.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);

    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 3; }))
        << children_named(m, "kirvo-worker").size();
    EXPECT_EQ(process_name(m), "kirvo-master");
    // A worker is named kirvo-master for the moment between its fork and its exec.
    EXPECT_TRUE(wait_until([&] { return children_named(m, "kirvo-master").empty(); }));
    const auto workers = children_named(m, "kirvo-worker");
    // A worker takes its name before it gives up root: wait for the change, not for a moment.
    for (pid_t w : workers) {
        SCOPED_TRACE(w);
        EXPECT_TRUE(wait_until([&] { return status_field(w, "Uid") == nobody_id("-u"); })) << status_field(w, "Uid");
        EXPECT_EQ(status_field(w, "Gid"), nogroup_id());
    }

    ::kill(workers[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        const auto now = children_named(m, "kirvo-worker");
        return now.size() == 3 && std::find(now.begin(), now.end(), workers[0]) == now.end();
    })) << "the killed worker was not replaced";
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8080/"}).out, "200");
    EXPECT_EQ(exit_code(master.stop()), 0);
    // The workers end by their parent-death signal, which the kernel delivers after the
    // master is gone: wait for them to go rather than look once.
    for (pid_t w : workers)
        EXPECT_TRUE(wait_until([&] {
            return process_name(w) != "kirvo-worker" || status_field(w, "State").starts_with("Z");
        })) << "worker " << w << " outlived the master";
}

TEST(ConfigurationTest, ValidConfigurationPrintsOkAndBrokenOneFails) {
    const std::string root = make_docroot("t", {{"index.html", "t\n"}});
    write_main_config(main_config(1));
    write_site("t", static_site("t.test", kPort, root));
    {
        KirvoRun t;
        t.start({"-t"});
        const auto status = t.stop(0);
        EXPECT_EQ(exit_code(status), 0) << t.err();
        EXPECT_EQ(t.out(), "Configuration OK.\n");
        EXPECT_FALSE(port_open(kPort)) << "a configuration test keeps no socket";
    }
    struct Case {
        std::string name, site, error;  // error: empty when any "Error: " line will do
    } broken[] = {
        {"syntax", "server { listen 8080;\n", ""},
        {"mixed wildcard and specific addresses",
         "server { listen 0.0.0.0:8081; server_name a; }\nserver { listen 127.0.0.1:8081; server_name b; }\n", ""},
        // A brace that closes nothing used to end the file quietly, and the block after it vanished.
        {"stray brace", "server { listen 8081; server_name a; }\n}\nserver { listen 8082; server_name b; }\n",
         "Error: config error: failed to parse nginx config /etc/kirvo/sites-enabled/broken.conf: Parsing Error: "
         "0x27(2:0) err: Kind(GeneralFailure)\n0x27(2:0) err: Context(\"unexpected }\")\n"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        write_site("broken", c.site);
        KirvoRun t;
        t.start({"-t"});
        EXPECT_EQ(exit_code(t.stop(0)), 1);
        EXPECT_EQ(t.err().rfind("Error: ", 0), 0u) << t.err();
        if (!c.error.empty()) {
            EXPECT_EQ(t.err(), c.error);
        }
        EXPECT_EQ(t.out().find("Configuration OK."), std::string::npos);
    }
}

// A configuration that no worker could load ends the master at once, with the error the
// configuration test reports, printed once; no worker is started. Each case fails at another
// step of the loading: a site file that does not parse, a certificate that cannot be read.
TEST(ConfigurationTest, AMasterWhoseConfigurationCannotLoadExitsWithTheErrorBeforeAnyWorker) {
    const std::string root = make_docroot("m", {{"index.html", "m\n"}});
    write_main_config(main_config(2));
    struct Case {
        std::string name, site;
    } broken[] = {
        {"syntax", "server { listen 8080; server_name a; }\n}\n"},
        {"missing certificate",
         "server {\n  listen 8443 ssl;\n  server_name m.test;\n  root " + root +
             ";\n  ssl_certificate /etc/kirvo/none.pem;\n  ssl_certificate_key /etc/kirvo/none.key;\n"
             "  location / { }\n}\n"},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        write_site("broken", c.site);
        KirvoRun t;
        t.start({"-t"});
        ASSERT_EQ(exit_code(t.stop(0)), 1) << t.err();
        const std::string reported = t.err().substr(t.err().find("Error: "));

        std::filesystem::remove("/var/log/kirvo/kirvo.log");
        KirvoRun master;
        master.start();
        const auto status = master.stop(0, 30s);
        ASSERT_TRUE(status.has_value()) << "the master kept running\n" << master.err();
        EXPECT_EQ(exit_code(status), 1);
        EXPECT_EQ(master.err(), reported);
        const std::string log = read_file("/var/log/kirvo/kirvo.log");
        EXPECT_EQ(log.find("spawned worker process"), std::string::npos) << log;
    }
}

// Every warning of every file reaches the operator, each naming the file and line it came
// from, before the verdict: the main file's (read before the event log exists), an included
// file's, unknown server directives and server-level rules that a location shadows.
TEST(ConfigurationTest, WarningsOfEveryFileGoToStandardErrorBeforeTheVerdict) {
    const std::string root = make_docroot("w", {{"index.html", "w\n"}});
    write_main_config(main_config(1, "group nogroup;\n"));
    write_file("/etc/kirvo/snippets/extra.conf", "# shared\n  frobnicate 1;\n");
    write_site("w", "server {\n  listen 8080;\n  server_name w.test;\n  root " + root +
                        ";\n  auth_basci on;\n  include /etc/kirvo/snippets/extra.conf;\n"
                        "  return 301 https://$host$request_uri;\n  location / { }\n}\n");
    const ProcessResult r = run_process({"/bin/sh", "-c", "exec \"$0\" -t 2>&1", binary()}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out,
              "kirvo: warning: unsupported directive ignored scope=main file=/etc/kirvo/kirvo.conf line=3 "
              "directive=group\n"
              "kirvo: warning: unsupported directive ignored scope=server file=/etc/kirvo/sites-enabled/w.conf line=5 "
              "directive=auth_basci\n"
              "kirvo: warning: unsupported directive ignored scope=server file=/etc/kirvo/snippets/extra.conf line=2 "
              "directive=frobnicate\n"
              "kirvo: warning: server-level return/rewrite rules of site w apply only to requests that no location "
              "matches site=w file=/etc/kirvo/sites-enabled/w.conf line=7\n"
              "Configuration OK.\n");
}

// A client loop opens a new connection for every request while the master replaces its
// workers: no connection may be refused and every answer is a 200.
TEST(Reload, RollingReloadLosesNoConnectionAndServesTheNewConfiguration) {
    const std::string old_root = make_docroot("old", {{"index.html", "old\n"}});
    const std::string new_root = make_docroot("new", {{"index.html", "new\n"}});
    write_main_config(main_config(2, "reload_drain_secs 5;\n"));
    write_site("r", static_site("r.test", kPort, old_root));
    KirvoRun master;
    start_master(master, kPort);
    const pid_t m = master.pid();
    ASSERT_TRUE(wait_until([&] { return children_named(m, "kirvo-worker").size() == 2; }));
    const auto old_workers = children_named(m, "kirvo-worker");

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, failures{0};
    std::string first_failure;
    std::thread client([&] {
        while (!stop.load()) {
            const ProcessResult r =
                curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: close", "-H", "Host: r.test",
                      "http://127.0.0.1:8080/"});
            if (r.exit_code == 0 && r.out == "200") {
                answered.fetch_add(1);
            } else if (failures.fetch_add(1) == 0) {
                first_failure = "exit " + std::to_string(r.exit_code) + " status " + r.out + " " + r.err;
            }
        }
    });
    // Requests are flowing before the reload and still after it.
    ASSERT_TRUE(wait_until([&] { return answered.load() > 0 || failures.load() > 0; }));
    write_site("r", static_site("r.test", kPort, new_root));
    ::kill(master.pid(), SIGHUP);
    const bool replaced = wait_until(
        [&] {
            const auto now = children_named(m, "kirvo-worker");
            if (now.size() != 2) return false;
            for (pid_t p : now)
                if (std::find(old_workers.begin(), old_workers.end(), p) != old_workers.end()) return false;
            return true;
        });
    const int before_end = answered.load();
    wait_until([&] { return answered.load() > before_end || failures.load() > 0; });
    stop = true;
    client.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(curl({"-H", "Host: r.test", "http://127.0.0.1:8080/"}).out, "new\n");

    EXPECT_EQ(exit_code(master.stop(SIGTERM)), 0);
    const std::string log = read_file("/var/log/kirvo/kirvo-r.log");
    int lines = 0;
    for (std::size_t at = 0; (at = log.find(" 200 ip=127.0.0.1 ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, answered.load() + 1) << "every answered request has its access line";
}

}  // namespace
