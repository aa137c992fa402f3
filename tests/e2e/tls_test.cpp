// HTTPS served by the real binary: ALPN, and session tickets that every worker opens, with the
// operator's key files and without them, also after a reload.

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8443;

// A certificate for s.test and one site on 8443 that answers "secure"; `site_extra` adds lines to
// the site.
void write_tls_site(int workers, const std::string& listen, const std::string& site_extra) {
    const std::string dir = "/etc/kirvo/certs";
    const ProcessResult cert = make_certificate(dir, "s.test", {"-addext", "subjectAltName=DNS:s.test"});
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    for (const char* f : {"key.pem", "cert.pem"}) ::chmod((dir + "/" + f).c_str(), 0644);
    const std::string root = make_docroot("s", {{"index.html", "secure\n"}});
    write_main_config(main_config(workers));
    write_site("s", "server {\n  listen " + listen + ";\n  server_name s.test;\n  root " + root +
                        ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n" +
                        site_extra + "  location / { }\n}\n");
}

class Https : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string key = "/etc/kirvo/certs/ticket.key";
        write_file(key, std::string(48, 'k'));
        ::chmod(key.c_str(), 0644);
        write_tls_site(2, "8443 ssl http2", "  ssl_session_ticket_key " + key + ";\n");
        start_master(master_, kPort);
    }
    void TearDown() override { master_.stop(); }

    KirvoRun master_;
};

TEST_F(Https, AlpnChoosesTheProtocol) {
    for (const auto& [flag, version] : {std::pair{"--http2", "2"}, std::pair{"--http1.1", "1.1"}}) {
        SCOPED_TRACE(flag);
        const ProcessResult r = curl({"-k", flag, "--resolve", "s.test:8443:127.0.0.1", "-w", " %{http_version}",
                                      "https://s.test:8443/"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string("secure\n ") + version);
    }
}

// The reconnections land on either worker; with the shared ticket key every one resumes.
TEST_F(Https, EveryWorkerOpensTheTicketsOfTheOthers) {
    const ProcessResult r = run_process({"openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:8443",
                                         "-servername", "s.test", "-reconnect"},
                                        std::chrono::milliseconds(20000), "\n");
    int fresh = 0, reused = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("New, ", 0) == 0) ++fresh;
        if (line.rfind("Reused, ", 0) == 0) ++reused;
    }
    EXPECT_EQ(fresh, 1) << r.out;
    EXPECT_EQ(reused, 5) << r.out;
}

// One connection that asks for / and reads the answer to its end, so that a TLS 1.3 ticket sent
// after the handshake is seen: whether the session was resumed.
bool s_client_resumed(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:8443", "-servername", "s.test",
                                  "-ign_eof"};
    argv.insert(argv.end(), options.begin(), options.end());
    const ProcessResult r =
        run_process(argv, 20s, "GET / HTTP/1.1\r\nHost: s.test\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.out.find("secure"), std::string::npos) << r.out << r.err;
    return r.out.find("\nReused, ") != std::string::npos;
}

// Four workers without ticket key files: the kernel hands each reconnection to any of them.
class HttpsWithoutKeyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        write_tls_site(4, "8443 ssl", "");
        start_master(master_, kPort);
        ASSERT_TRUE(wait_until([&] { return children_named(master_.pid(), "kirvo-worker").size() == 4; }));
    }
    void TearDown() override { master_.stop(); }

    // Resumptions of the session saved in `session`, out of `tries`.
    int resumptions(const std::string& version, const std::string& session, int tries) {
        int resumed = 0;
        for (int i = 0; i < tries; ++i)
            if (s_client_resumed({version, "-sess_in", session})) ++resumed;
        return resumed;
    }

    KirvoRun master_;
};

TEST_F(HttpsWithoutKeyFiles, EveryWorkerResumesTheSessionsOfTheOthersAlsoAfterAReload) {
    const std::vector<std::string> versions{"-tls1_2", "-tls1_3"};
    std::map<std::string, std::string> sessions;
    for (const std::string& v : versions) {
        sessions[v] = scratch() + "/session" + v + ".pem";
        EXPECT_FALSE(s_client_resumed({v, "-sess_out", sessions[v]}));
        EXPECT_EQ(resumptions(v, sessions[v], 20), 20) << v;
    }

    const auto before = children_named(master_.pid(), "kirvo-worker");
    ::kill(master_.pid(), SIGHUP);
    ASSERT_TRUE(wait_until([&] {
        const auto now = children_named(master_.pid(), "kirvo-worker");
        for (pid_t p : now)
            if (std::find(before.begin(), before.end(), p) != before.end()) return false;
        return now.size() == 4;
    }));
    for (const std::string& v : versions) EXPECT_EQ(resumptions(v, sessions[v], 20), 20) << v << " after the reload";
}

}  // namespace
