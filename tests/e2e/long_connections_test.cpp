// Long-lived connections and how they end: an HTTP/2 download read slowly outlives many
// keep-alive pings that wait behind its data, a graceful stop (SIGQUIT) lets a download in
// flight finish, and an HTTP/2 client still sending when its connection error is answered gets
// the GOAWAY rather than a reset.

#include <filesystem>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr std::size_t kFileBytes = 5 * 1024 * 1024;

std::string file_of(std::size_t bytes) {
    std::string body(bytes, '\0');
    std::uint32_t x = 12345;
    for (char& c : body) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return body;
}

// A client reading steadily at 500 KB/s takes ten seconds, ten ping intervals of this
// configuration. Each ping waits behind more than a megabyte of the answer already in the
// connection's buffers (and the write in progress), so its acknowledgement comes well after the
// two-second ping timeout; the data leaving the socket meanwhile shows the connection alive.
// (The client sends nothing but PING acknowledgements: its windows are open wide from the
// start. curl's --limit-rate reads in bursts with pauses of up to three seconds, which would
// take ping timeouts of several seconds and a file of twenty megabytes to show the same.)
TEST(SlowDownloads, Http2DownloadReadSlowlyOutlivesPingTimeouts) {
    const std::string root = make_docroot("d", {{"big.bin", file_of(kFileBytes)}});
    write_main_config(main_config(1,
                                  "http2_keep_alive_interval_secs 1;\nhttp2_keep_alive_timeout_secs 2;\n"
                                  "tcp_listener_sndbuf 524288;\n"));
    write_site("d", "server {\n  listen 8080 http2;\n  server_name d.test;\n  root " + root +
                        ";\n  location / { }\n}\n");
    KirvoRun master;
    start_master(master, kPort);

    const ProcessResult r = run_process({"/usr/bin/python3", source_dir() + "/tests/e2e/h2_slow_download.py",
                                         "127.0.0.1:8080", "d.test", "/big.bin", "512000"},
                                        std::chrono::minutes(5));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "200 " + std::to_string(kFileBytes) + "\nENDED\n");
    EXPECT_EQ(read_file("/var/log/kirvo/kirvo-error.log").find("keep-alive timed out"), std::string::npos);
    EXPECT_EQ(exit_code(master.stop()), 0);
}

// The answer to the client's request waits in the server's send buffer behind the client's
// small window when the client commits a connection error and goes on sending. The server
// sends one GOAWAY, stops sending, and reads (and drops) what still comes before it closes:
// closing with those bytes unread would reset the connection and throw away the GOAWAY and the
// answer's bytes still queued. (The send buffer is large, so that the GOAWAY joins the queue at
// once and the server is done writing while the client's bytes still arrive.)
TEST(Http2ConnectionErrors, GoawayReachesAClientThatKeepsSending) {
    const std::string root = make_docroot("e", {{"big.bin", file_of(1024 * 1024)}});
    write_main_config(main_config(1, "tcp_listener_sndbuf 1048576;\n"));
    write_site("e", "server {\n  listen 8080 http2;\n  server_name s.test;\n  root " + root +
                        ";\n  location / { }\n}\n");
    KirvoRun master;
    start_master(master, kPort);
    const ProcessResult r = run_process(
        {"/usr/bin/python3", source_dir() + "/tests/e2e/h2_goaway_linger.py", "127.0.0.1:8080", "/big.bin"},
        std::chrono::minutes(2));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "HEADERS 1 200\nGOAWAY PROTOCOL_ERROR\nCLOSED\n");
    EXPECT_EQ(exit_code(master.stop()), 0);
}

// SIGQUIT to the master stops kirvo gracefully: the workers stop taking connections and wait
// for those they serve, so a download in flight completes before kirvo exits. (The server's
// socket buffer is small, so that most of the answer is still to be sent when the signal comes.)
TEST(GracefulStop, QuitLetsADownloadInFlightFinish) {
    constexpr std::size_t kBytes = 4 * 1024 * 1024;
    const std::string root = make_docroot("q", {{"big.bin", file_of(kBytes)}});
    write_main_config(main_config(2, "tcp_listener_sndbuf 65536;\n"));
    write_site("q", static_site("q.test", kPort, root));
    KirvoRun master;
    start_master(master, kPort);

    const std::string started = scratch() + "/download-started";
    const std::string go = scratch() + "/download-go";
    KirvoRun client;
    client.start_program({"/usr/bin/python3", source_dir() + "/tests/e2e/slow_reader.py", "127.0.0.1:8080", "q.test",
                          "/big.bin", started, go});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); })) << client.out() << client.err();
    ::kill(master.pid(), SIGQUIT);
    // Every worker has taken the order before the client reads on.
    const auto workers_told = [] {
        const std::string log = read_file("/var/log/kirvo/kirvo.log");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("worker received SIGQUIT (graceful shutdown)", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return workers_told() == 2; })) << read_file("/var/log/kirvo/kirvo.log");
    write_file(go, "");

    EXPECT_EQ(exit_code(client.stop(0, std::chrono::minutes(5))), 0) << client.err();
    EXPECT_EQ(client.out(), "200 " + std::to_string(kBytes) + "\nCLOSED\n");
    EXPECT_EQ(exit_code(master.stop(0, std::chrono::minutes(2))), 0);
    const std::string log = read_file("/var/log/kirvo/kirvo.log");
    EXPECT_NE(log.find("master received SIGQUIT; stopping gracefully"), std::string::npos) << log;
    EXPECT_NE(log.find("all workers stopped; master exiting"), std::string::npos) << log;
}

}  // namespace
