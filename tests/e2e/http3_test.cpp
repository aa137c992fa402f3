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
    void start(const std::string& site_extra = "", std::size_t workers = kWorkers) {
        const std::string dir = "/etc/kirvo/certs";
        const ProcessResult cert = make_certificate(dir, "q.test", {"-addext", "subjectAltName=DNS:q.test"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        // The key stays readable by root only: the worker loads it before dropping privileges.
        ::chmod((dir + "/key.pem").c_str(), 0600);
        ::chmod((dir + "/cert.pem").c_str(), 0644);
        root_ = make_docroot("q", {{"index.html", "over quic\n"}, {"small.txt", patterned(612, 1)},
                                   {"large.bin", patterned(10 * 1024 * 1024, 2)}});
        write_main_config(main_config(static_cast<int>(workers)));
        write_site("q", "server {\n  listen " + std::to_string(kPort) + " ssl http2 http3;\n  server_name q.test;\n"
                        "  root " + root_ + ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " +
                        dir + "/key.pem;\n" + site_extra + "  location / { }\n}\n");
        // Every worker must be up before a client starts: a worker that binds the UDP port
        // later joins the port's socket group, and the kernel then sends part of the running
        // connections' packets to it. (A worker under a sanitizer on a busy machine may take
        // a while: wait for the state.)
        master_.start();
        ASSERT_TRUE(wait_until(
            [workers] {
                const std::string log = read_file("/var/log/kirvo/kirvo.log");
                std::size_t ready = 0;
                for (std::size_t at = 0; (at = log.find("listeners active", at)) != std::string::npos; ++at) ++ready;
                return ready >= workers;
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

    // Starts gtlsclient for `path` without waiting; its download lands in `dir`.
    // The client's idle limit stays under the tests' 120 s wait, but well above what a loaded
    // machine running a sanitizer build may need between two packets (a proxied upload's
    // answer comes only after the backend has read it all).
    std::unique_ptr<KirvoRun> launch(const std::string& path, const std::string& dir, std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv{"/usr/bin/gtlsclient", "--exit-on-all-streams-close", "--no-quic-dump",
                                      "--no-http-dump", "--download=" + dir, "--timeout=110s"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"127.0.0.1", std::to_string(kPort), "https://q.test:" + std::to_string(kPort) + path});
        auto run = std::make_unique<KirvoRun>();
        run->start_program(argv);
        return run;
    }

    std::string root_;
    KirvoRun master_;
};

// The one file a client saved in `dir` (empty when there is none).
std::string saved(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) return read_file(e.path());
    return {};
}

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
    EXPECT_EQ(count_of(c.run.err, ":status: 200"), 100u) << c.run.err;
    // Every head whole, also those the session encoded passes after their stream was answered.
    EXPECT_EQ(count_of(c.run.err, "[content-length: 612]"), 100u) << c.run.err;
    EXPECT_EQ(count_of(c.run.err, "[content-type: text/plain; charset=utf-8]"), 100u) << c.run.err;
    EXPECT_EQ(count_of(c.run.err, "[accept-ranges: bytes]"), 100u) << c.run.err;
}

// Clients that leave with most of their requests still being answered: the worker drops their
// connections while those requests run on, and must outlive them.
TEST_F(Http3, ClientsLeavingWithRequestsInFlightLeaveTheWorkerRunning) {
    start("", 1);
    const std::vector<pid_t> workers = children_named(master_.pid(), "kirvo-worker");
    ASSERT_EQ(workers.size(), 1u);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<KirvoRun>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<KirvoRun>());
            clients.back()->start_program({"/usr/bin/gtlsclient", "-n", "100", "--exit-on-first-stream-close",
                                           "--no-quic-dump", "--no-http-dump", "--timeout=60s", "127.0.0.1",
                                           std::to_string(kPort),
                                           "https://q.test:" + std::to_string(kPort) + "/small.txt"});
        }
        for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0, 120s)), 0) << c->err();
    }
    const Client last = fetch({"/small.txt"}, {"--no-http-dump"});
    EXPECT_EQ(last.run.exit_code, 0) << last.run.err;
    EXPECT_EQ(read_file(last.downloads + "/small.txt"), read_file(root_ + "/small.txt"));
    EXPECT_EQ(children_named(master_.pid(), "kirvo-worker"), workers) << read_file("/var/log/kirvo/kirvo-error.log");
}

// Clients that leave while large answers are still being sent (their send queues full, the
// tasks waiting for room): the worker closes those streams with their pieces still queued and
// must go on serving whole answers.
TEST_F(Http3, ClientsLeavingInTheMiddleOfLargeAnswersLeaveTheWorkerServing) {
    start("", 1);
    const std::vector<pid_t> workers = children_named(master_.pid(), "kirvo-worker");
    ASSERT_EQ(workers.size(), 1u);
    std::vector<std::unique_ptr<KirvoRun>> clients;
    for (int i = 0; i < 8; ++i) {
        // Streams alternate between the two paths: the first small answer ends the client
        // with the large ones under way.
        clients.push_back(std::make_unique<KirvoRun>());
        clients.back()->start_program({"/usr/bin/gtlsclient", "-n", "6", "--exit-on-first-stream-close",
                                       "--no-quic-dump", "--no-http-dump", "--timeout=60s", "127.0.0.1",
                                       std::to_string(kPort), "https://q.test:" + std::to_string(kPort) + "/small.txt",
                                       "https://q.test:" + std::to_string(kPort) + "/large.bin"});
    }
    for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0, 120s)), 0) << c->err();
    const Client last = fetch({"/large.bin", "/small.txt"}, {"--no-http-dump"});
    EXPECT_EQ(last.run.exit_code, 0) << last.run.err;
    EXPECT_TRUE(read_file(last.downloads + "/large.bin") == read_file(root_ + "/large.bin"));
    EXPECT_EQ(read_file(last.downloads + "/small.txt"), read_file(root_ + "/small.txt"));
    EXPECT_EQ(children_named(master_.pid(), "kirvo-worker"), workers) << read_file("/var/log/kirvo/kirvo-error.log");
}

// The resident memory of a process, in bytes.
std::uint64_t resident_bytes(pid_t pid) {
    const std::string kb = status_field(pid, "VmRSS");
    return kb.empty() ? 0 : std::stoull(kb) * 1024;
}

// A client that grants one byte of credit per stream and per connection and never more (no
// window growth) asks for a large file on many streams: the worker reads ahead only what the
// client lets it send, so its memory hardly grows, and every stream gets its answer's head.
TEST_F(Http3, AClientThatGrantsNoCreditCostsTheWorkerLittleMemory) {
    start("", 1);
    const std::vector<pid_t> workers = children_named(master_.pid(), "kirvo-worker");
    ASSERT_EQ(workers.size(), 1u);
    // The worker's HTTP/3 machinery is warm before the count starts.
    const Client warm = fetch({"/small.txt"}, {"--no-http-dump"});
    ASSERT_EQ(warm.run.exit_code, 0) << warm.run.err;
    const std::uint64_t before = resident_bytes(workers[0]);
    constexpr std::uint64_t kLimit = 4 << 20;
    constexpr std::size_t kStreams = 64;
    auto client = launch("/large.bin", scratch() + "/h3-no-credit",
                         {"-n", std::to_string(kStreams), "--max-data=1", "--max-stream-data-bidi-local=1",
                          "--max-window=0", "--max-stream-window=0"});
    // Until every head arrived, or the worker's memory has grown past the limit anyway.
    std::uint64_t grown = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::uint64_t now = resident_bytes(workers[0]);
            grown = std::max(grown, now > before ? now - before : 0);
            return grown >= kLimit || count_of(client->err(), ":status: 200") == kStreams;
        },
        120s));
    EXPECT_LT(grown, kLimit) << "the worker grew from " << before << " bytes";
    EXPECT_EQ(count_of(client->err(), ":status: 200"), kStreams);
    client->stop(SIGKILL);
}

// A client whose worker is killed learns at once that its connection is gone: the worker that
// takes the client's next packets sends a stateless reset for it. After a reload the worker that
// replaces the killed one has another steering slot, so the packets reach a worker that never
// had the connection.
TEST_F(Http3, AClientOfAKilledWorkerGetsAStatelessReset) {
    start("", 1);
    const std::vector<pid_t> first = children_named(master_.pid(), "kirvo-worker");
    ASSERT_EQ(first.size(), 1u);
    ::kill(master_.pid(), SIGHUP);
    std::vector<pid_t> workers;
    ASSERT_TRUE(wait_until(
        [&] {
            workers = children_named(master_.pid(), "kirvo-worker");
            return workers.size() == 1 && workers != first &&
                   count_of(read_file("/var/log/kirvo/kirvo.log"), "listeners active") >= 2;
        },
        120s))
        << read_file("/var/log/kirvo/kirvo.log");
    // Without credit the answer takes as long as the test needs: the client grants a byte at a
    // time and the worker sends it, so both keep sending. A reset needs a packet from the client
    // after the kill; a kill that falls between the worker's acknowledgement of the client's last
    // packet and its next byte leaves a client with nothing to send, which only its idle limit
    // ends. Such a round proves nothing either way and is run again, with the worker the master
    // started in place of the killed one.
    for (int round = 1;; ++round) {
        auto client = launch("/large.bin", scratch() + "/h3-killed-" + std::to_string(round),
                             {"--max-data=1", "--max-stream-data-bidi-local=1", "--max-window=0",
                              "--max-stream-window=0", "--timeout=15s"});
        ASSERT_TRUE(wait_until([&] { return client->err().find(":status: 200") != std::string::npos; }, 120s))
            << client->err();
        const pid_t killed = workers[0];
        const std::size_t active_before = count_of(read_file("/var/log/kirvo/kirvo.log"), "listeners active");
        ::kill(killed, SIGKILL);
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string err = client->err();
                return err.find(" SR token=") != std::string::npos || err.find("ERR_IDLE_CLOSE") != std::string::npos;
            },
            120s))
            << client->err().substr(0, 2000);
        const std::string err = client->err();
        if (err.find(" SR token=") != std::string::npos) {
            EXPECT_EQ(exit_code(client->stop(0, 60s)), 0) << err.substr(0, 2000);
            break;
        }
        // No reset: only a client that had nothing left in flight when it went quiet is excused.
        const std::size_t last_sent = err.rfind("Sent packet");
        const bool went_quiet = last_sent != std::string::npos &&
                                err.find("loss detection timer canceled", last_sent) != std::string::npos;
        ASSERT_TRUE(went_quiet) << "the client kept sending and got no reset\n"
                                << read_file("/var/log/kirvo/kirvo.log")
                                << err.substr(err.size() > 6000 ? err.size() - 6000 : 0);
        ASSERT_LT(round, 5) << "every round's kill left the client with nothing to send";
        client->stop(SIGKILL);
        // The next round's worker: the one the master started in place of the killed one.
        ASSERT_TRUE(wait_until(
            [&] {
                workers = children_named(master_.pid(), "kirvo-worker");
                return workers.size() == 1 && workers[0] != killed &&
                       count_of(read_file("/var/log/kirvo/kirvo.log"), "listeners active") > active_before;
            },
            120s))
            << read_file("/var/log/kirvo/kirvo.log");
    }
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

// A listener whose HTTP/3 cannot start (two sites with different certificates share it) goes on
// with HTTP/1.1 and HTTP/2 and no longer advertises HTTP/3.
TEST_F(Http3, AListenerWithoutHttp3AdvertisesNone) {
    const std::string dir = "/etc/kirvo/certs-other";
    const ProcessResult cert = make_certificate(dir, "r.test");
    ASSERT_EQ(cert.exit_code, 0) << cert.err;
    write_site("r", "server {\n  listen " + std::to_string(kPort) + " ssl http2 http3;\n  server_name r.test;\n"
                    "  root " + make_docroot("r", {{"index.html", "r\n"}}) + ";\n  ssl_certificate " + dir +
                    "/cert.pem;\n  ssl_certificate_key " + dir + "/key.pem;\n  location / { }\n}\n");
    start();
    EXPECT_TRUE(wait_until([] {
        return read_file("/var/log/kirvo/kirvo-error.log").find("failed to initialize HTTP/3") != std::string::npos;
    })) << read_file("/var/log/kirvo/kirvo-error.log");
    const ProcessResult r = curl({"-k", "-sS", "-o", "/dev/null", "-D", "-", "--resolve",
                                  "q.test:" + std::to_string(kPort) + ":127.0.0.1",
                                  "https://q.test:" + std::to_string(kPort) + "/index.html"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" 200"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("alt-svc"), std::string::npos) << r.out;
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

// Clients whose address changes after the handshake (NAT rebinding) land on the kernel's hash
// of their new address, which with four workers is mostly another worker's socket: their
// packets still reach the worker that owns the connection, by the ID it issued.
TEST_F(Http3, ConnectionsFollowTheirConnectionIdWhenTheClientAddressChanges) {
    start("", 4);
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> dirs;
    for (int i = 0; i < kClients; ++i) {
        dirs.push_back(scratch() + "/h3-moved-" + std::to_string(i));
        // The request goes out after the move: every byte of the answer is steered.
        clients.push_back(launch("/small.txt", dirs.back(),
                                 {"--change-local-addr=100ms", "--nat-rebinding", "--delay-stream=1s"}));
    }
    const std::string expected = read_file(root_ + "/small.txt");
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(exit_code(clients[i]->stop(0, 120s)), 0) << clients[i]->err();
        EXPECT_EQ(saved(dirs[i]), expected) << "client " << i;
    }
}

class Http3Proxy : public Http3 {
protected:
    void SetUp() override {
        backend_ = backend("h3-backend");
        ASSERT_NE(backend_->port(), 0);
    }
    std::string proxied() const {
        return "  location /up/ { proxy_pass http://127.0.0.1:" + std::to_string(backend_->port()) +
               "/; client_max_body_size 64m; }\n";
    }
    std::unique_ptr<Peer> backend_;
};

// A 10 MiB upload through a proxy location reaches the backend whole: it answers with the
// length and digest of what it received.
TEST_F(Http3Proxy, LargeUploadReachesTheBackendWhole) {
    start(proxied());
    const std::string body = scratch() + "/upload-10m.bin";
    write_file(body, patterned(10 * 1024 * 1024, 4));
    const ProcessResult sum = run_process({"sha256sum", body});
    ASSERT_EQ(sum.exit_code, 0);
    const std::string dir = scratch() + "/h3-upload";
    auto client = launch("/up/digest", dir, {"-m", "POST", "-d", body});
    EXPECT_EQ(exit_code(client->stop(0, 120s)), 0) << client->err();
    EXPECT_EQ(saved(dir), "len=10485760 sha256=" + sum.out.substr(0, 64)) << read_file("/var/log/kirvo/kirvo.log");
}

// Answers that are ready at once and answers that wait (on the backend, on a body streamed from
// it) share one connection: every one arrives whole, and every request gets its access line.
TEST_F(Http3Proxy, ReadyAndWaitingAnswersOnOneConnectionAllComplete) {
    start(proxied());
    const ProcessResult direct = curl({"-sS", "http://127.0.0.1:" + std::to_string(backend_->port()) + "/chunked?n=5000"});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    ASSERT_EQ(direct.out.size(), 5000u);
    const Client c = fetch({"/small.txt", "/up/slow?ms=300", "/missing.txt", "/up/chunked?n=5000", "/index.html"});
    EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
    EXPECT_EQ(count_of(c.run.err, ":status: 200"), 4u) << c.run.err;
    EXPECT_EQ(count_of(c.run.err, ":status: 404"), 1u) << c.run.err;
    EXPECT_EQ(read_file(c.downloads + "/small.txt"), read_file(root_ + "/small.txt"));
    EXPECT_EQ(read_file(c.downloads + "/index.html"), "over quic\n");
    // The client names a download after the last piece of its target, query included.
    EXPECT_EQ(read_file(c.downloads + "/slow?ms=300"), "slow");
    EXPECT_TRUE(read_file(c.downloads + "/chunked?n=5000") == direct.out)
        << read_file(c.downloads + "/chunked?n=5000").size();

    master_.stop();
    const std::string log = read_file("/var/log/kirvo/kirvo-q.log");
    for (const char* line : {" /small.txt 200 ", " /up/slow 200 ", " /missing.txt 404 ", " /up/chunked 200 ", " /index.html 200 "})
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
}

// A request body that arrives with the request's fields and one that is still arriving when the
// request starts both reach the backend whole.
TEST_F(Http3Proxy, UploadsOfEverySizeReachTheBackendWhole) {
    start(proxied());
    for (const std::size_t size : {std::size_t{100}, std::size_t{300 * 1024}}) {
        const std::string body = scratch() + "/upload-" + std::to_string(size) + ".bin";
        write_file(body, patterned(size, 5));
        const ProcessResult sum = run_process({"sha256sum", body});
        ASSERT_EQ(sum.exit_code, 0);
        const Client c = fetch({"/up/digest"}, {"-m", "POST", "-d", body});
        EXPECT_EQ(c.run.exit_code, 0) << c.run.err;
        EXPECT_EQ(read_file(c.downloads + "/digest"), "len=" + std::to_string(size) + " sha256=" + sum.out.substr(0, 64))
            << size;
    }
}

// A reload while answers are on their way: the old workers send GOAWAY, finish the open streams
// and only then go; the new workers join the port meanwhile without taking the old workers'
// packets.
TEST_F(Http3Proxy, ReloadLetsRunningTransfersFinish) {
    start(proxied());
    constexpr int kClients = 6;
    constexpr std::size_t kSize = 3 * 1024 * 1024;
    const std::string gate = scratch() + "/gate-open";
    const std::string expected_path = scratch() + "/gate-expected";
    const ProcessResult direct = curl({"-o", expected_path, "http://127.0.0.1:" + std::to_string(backend_->port()) +
                                                                "/big?n=" + std::to_string(kSize)});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> dirs;
    for (int i = 0; i < kClients; ++i) {
        dirs.push_back(scratch() + "/h3-reload-" + std::to_string(i));
        clients.push_back(launch("/up/gate?n=" + std::to_string(kSize) + "&open=" + gate, dirs.back()));
    }
    // Every transfer has started and waits on the backend.
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(backend_->log()), "gate half sent") >= kClients; }, 120s))
        << read_file(backend_->log());
    const std::vector<pid_t> old_workers = children_named(master_.pid(), "kirvo-worker");
    ASSERT_FALSE(old_workers.empty());
    ::kill(master_.pid(), SIGHUP);
    ASSERT_TRUE(wait_until(
        [] {
            return read_file("/var/log/kirvo/kirvo.log").find("signaled old workers for graceful reload drain") !=
                   std::string::npos;
        },
        120s))
        << read_file("/var/log/kirvo/kirvo.log");
    write_file(gate, "open");
    const std::string expected = read_file(expected_path);
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(exit_code(clients[i]->stop(0, 120s)), 0) << clients[i]->err();
        EXPECT_TRUE(saved(dirs[i]) == expected) << "client " << i << " got " << saved(dirs[i]).size() << " bytes";
    }
    // With their streams done, the old workers leave.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const pid_t pid : old_workers)
                if (::kill(pid, 0) == 0) return false;
            return true;
        },
        120s));
}

// A request the server refuses and an answer the backend cuts short reset only their own
// stream: the client's connection stays, and the request beside them is answered.
TEST_F(Http3Proxy, RefusedRequestsAndAnswersCutShortResetOnlyTheirStream) {
    start(proxied());
    // A method that is not a token: the stream is reset with H3_MESSAGE_ERROR (0x10e, 270).
    const Client bad = fetch({"/index.html"}, {"-m", "GE T"});
    EXPECT_EQ(bad.run.exit_code, 0) << bad.run.err;
    EXPECT_NE(bad.run.err.find("HTTP stream 0 closed with error code 270"), std::string::npos) << bad.run.err;
    EXPECT_EQ(read_file(bad.downloads + "/index.html"), "");

    // The backend closes after half the body its length announced. The head has gone out, so
    // the stream is reset with H3_INTERNAL_ERROR (0x102, 258); the request beside it completes.
    const Client cut = fetch({"/up/truncate", "/index.html"});
    EXPECT_EQ(cut.run.exit_code, 0) << cut.run.err;
    EXPECT_NE(cut.run.err.find("HTTP stream 0 closed with error code 258"), std::string::npos) << cut.run.err;
    EXPECT_NE(cut.run.err.find("HTTP stream 4 closed with error code 256"), std::string::npos) << cut.run.err;
    EXPECT_EQ(read_file(cut.downloads + "/index.html"), "over quic\n");
    EXPECT_TRUE(wait_until([] {
        return read_file("/var/log/kirvo/kirvo-error.log")
                   .find("HTTP/3 request error: response body ended before it was complete") != std::string::npos;
    })) << read_file("/var/log/kirvo/kirvo-error.log");
}

}  // namespace
