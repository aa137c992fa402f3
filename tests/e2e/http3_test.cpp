// HTTP/3 served by the real binary to a real QUIC client (gtlsclient).

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8453;
constexpr std::size_t kWorkers = 2;

// Bytes that differ from offset to offset, so that a misplaced piece shows.
std::string patterned(std::size_t n, char salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    return s;
}

struct Client {
    ProcessResult run;
    std::string downloads;
};

class Http3 : public ::testing::Test {
protected:
    void start(const std::string& site_extra = "") {
        const std::string dir = "/etc/kirvo/certs";
        const ProcessResult cert = make_certificate("q.test");
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        // The key stays readable by root only: the worker loads it before dropping privileges.
        ::chmod((dir + "/key.pem").c_str(), 0600);
        ::chmod((dir + "/cert.pem").c_str(), 0644);
        root_ = make_docroot("q", {{"index.html", "over quic\n"}, {"small.txt", patterned(612, 1)},
                                   {"large.bin", patterned(10 * 1024 * 1024, 2)}});
        write_main_config(main_config(kWorkers));
        write_site("q", "server {\n  listen " + std::to_string(kPort) + " ssl http2 http3;\n  server_name q.test;\n"
                        "  root " + root_ + ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " +
                        dir + "/key.pem;\n" + site_extra + "  location / { }\n}\n");
        // Every worker must be up before a client starts: a worker that binds the UDP port
        // later joins the port's socket group, and the kernel then sends part of the running
        // connections' packets to it. (A worker under a sanitizer on a busy machine may take
        // a while: wait for the state.)
        master_.start();
        ASSERT_TRUE(wait_until(
            [] {
                const std::string log = read_file("/var/log/kirvo/kirvo.log");
                std::size_t ready = 0;
                for (std::size_t at = 0; (at = log.find("listeners active", at)) != std::string::npos; ++at) ++ready;
                return ready >= kWorkers;
            },
            120s))
            << master_.err() << read_file("/var/log/kirvo/kirvo.log");
    }
    void TearDown() override { master_.stop(); }

    // Runs gtlsclient against the listener for `paths`; downloads land in a fresh directory.
    Client fetch(const std::vector<std::string>& paths, std::vector<std::string> extra = {}) {
        static int n = 0;
        Client c;
        c.downloads = scratch() + "/h3-dl-" + std::to_string(++n);
        std::filesystem::create_directories(c.downloads);
        std::vector<std::string> argv{"gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump",
                                      "--download=" + c.downloads, "--timeout=60s"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(kPort)});
        for (const auto& p : paths) argv.push_back("https://q.test:" + std::to_string(kPort) + p);
        c.run = run_process(argv, 120s);
        return c;
    }

    std::string root_;
    KirvoRun master_;
};

TEST_F(Http3, ServesSmallAndLargeFilesWhole) {
    start();
    // Without the client's dump of every body byte.
    const Client c = fetch({"/small.txt", "/large.bin"}, {"--no-http-dump"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_EQ(read_file(c.downloads + "/small.txt"), read_file(root_ + "/small.txt"));
    EXPECT_TRUE(read_file(c.downloads + "/large.bin") == read_file(root_ + "/large.bin"))
        << "large file differs, size " << read_file(c.downloads + "/large.bin").size() << "\n"
        << read_file("/var/log/kirvo/kirvo.log") << c.run.err.substr(c.run.err.size() > 3000 ? c.run.err.size() - 3000 : 0);
}

TEST_F(Http3, ManyStreamsOnOneConnection) {
    start();
    const Client c = fetch({"/small.txt"}, {"-n", "100"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    std::size_t answers = 0;
    for (std::size_t at = 0; (at = c.run.err.find(":status: 200", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 100u) << c.run.err;
}

TEST_F(Http3, WithoutRetryTheHandshakeStillCompletes) {
    start("  http3_tuning { retry off; }\n");
    const Client c = fetch({"/index.html"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_EQ(read_file(c.downloads + "/index.html"), "over quic\n");
}

TEST_F(Http3, MissingFileIsA404AndTcpAnswersAdvertiseTheUdpPort) {
    start();
    const Client c = fetch({"/missing.txt"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_NE(c.run.err.find(":status: 404"), std::string::npos) << c.run.err;
    const ProcessResult r = curl({"-k", "-sS", "-o", "/dev/null", "-D", "-", "--resolve",
                                  "q.test:" + std::to_string(kPort) + ":127.0.0.1",
                                  "https://q.test:" + std::to_string(kPort) + "/index.html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("alt-svc: h3=\":" + std::to_string(kPort) + "\"; ma=86400"), std::string::npos) << r.out;
}

// An upload far larger than the windows the server grants: the credit comes back as the body
// is consumed (or dropped), so the upload never stalls.
TEST_F(Http3, UploadsLargerThanTheWindowsFlow) {
    start("  http3_tuning { stream_window 65536; connection_window 131072; }\n");
    const std::string body = scratch() + "/upload.bin";
    write_file(body, patterned(2 * 1024 * 1024, 3));
    const Client c = fetch({"/index.html"}, {"-m", "POST", "-d", body});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_NE(c.run.err.find(":status: "), std::string::npos) << c.run.err;
}

TEST_F(Http3, HeadKeepsTheLengthAndSendsNoBody) {
    start();
    const Client c = fetch({"/small.txt"}, {"-m", "HEAD"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_NE(c.run.err.find("[content-length: 612]"), std::string::npos) << c.run.err;
    EXPECT_EQ(c.run.err.find("body "), std::string::npos) << c.run.err;
}

TEST_F(Http3, AnUnknownVersionGetsTheListOfSupportedOnes) {
    start();
    const Client c = fetch({"/index.html"}, {"-v", "0x1a2a3a4a"});
    const std::string printed = c.run.out + c.run.err;
    EXPECT_NE(printed.find("type=VN"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ERR_RECV_VERSION_NEGOTIATION"), std::string::npos) << printed;
}

TEST_F(Http3, ResumesASession) {
    start();
    const std::string session = scratch() + "/h3-session";
    const Client first = fetch({"/index.html"}, {"--session-file=" + session, "--disable-early-data"});
    ASSERT_EQ(first.run.exit_code, 0) << first.run.err;
    const Client second = fetch({"/index.html"}, {"--session-file=" + session, "--disable-early-data"});
    EXPECT_EQ(second.run.exit_code, 0) << second.run.err;
    EXPECT_EQ(read_file(second.downloads + "/index.html"), "over quic\n");
}

}  // namespace
