// HTTPS served by the real binary: ALPN, and session tickets that every worker opens.

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8443;

class Https : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = "/etc/kirvo/certs";
        const ProcessResult cert = make_certificate(dir, "s.test", {"-addext", "subjectAltName=DNS:s.test"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        write_file(dir + "/ticket.key", std::string(48, 'k'));
        for (const char* f : {"key.pem", "cert.pem", "ticket.key"}) ::chmod((dir + "/" + f).c_str(), 0644);
        const std::string root = make_docroot("s", {{"index.html", "secure\n"}});
        write_main_config(main_config(2));
        write_site("s", "server {\n  listen 8443 ssl http2;\n  server_name s.test;\n  root " + root +
                            ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir +
                            "/key.pem;\n  ssl_session_ticket_key " + dir + "/ticket.key;\n  location / { }\n}\n");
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

}  // namespace
