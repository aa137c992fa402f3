// HTTP/2 streams whose answers are ready at once beside one whose road waits, on one
// connection: the ready ones are not held behind it, a stream the client resets in the same
// write as its request leaves the others alone, and every answered stream has its access line.

#include <filesystem>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;

// Lines of `text` holding both `a` and `b`.
std::size_t lines_with(const std::string& text, const std::string& a, const std::string& b) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    return n;
}

TEST(Http2Roads, ReadyAnswersPassAWaitingOneOnTheSameConnection) {
    auto held = backend("held");
    const std::string gate = scratch() + "/gate-open";
    const std::string ready = scratch() + "/streams-ready";
    const std::string root = make_docroot("s", {{"index.html", "hello\n"}, {"reset.html", "reset\n"}});
    write_main_config(main_config(1));
    write_site("s", "server {\n  listen 8080 http2;\n  server_name s.test;\n  root " + root +
                        ";\n  location / { }\n  location /p/ {\n    proxy_pass http://127.0.0.1:" +
                        std::to_string(held->port()) + "/;\n  }\n}\n");
    KirvoRun master;
    start_master(master, kPort);

    // The backend sends half of its answer at once and the rest only once the gate file exists.
    const std::string held_path = "/p/gate?n=200000&open=" + gate;
    KirvoRun client;
    client.start_program({"/usr/bin/python3", source_dir() + "/tests/e2e/h2_mixed_roads.py", "127.0.0.1:8080",
                          "s.test", held_path, ready, "then-request"});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); })) << client.out() << client.err();
    write_file(gate, "");
    ASSERT_EQ(exit_code(client.stop(0)), 0) << client.out() << client.err();

    const std::string out = client.out();
    // Streams 3 and 7 ended while the backend still held stream 1's answer back.
    EXPECT_NE(out.find("HELD 1 OPEN\n"), std::string::npos) << out;
    EXPECT_NE(out.find("STREAM 1 200 BYTES 200000 ENDED\n"), std::string::npos) << out;
    for (int sid : {3, 7, 9})
        EXPECT_NE(out.find("STREAM " + std::to_string(sid) + " 200 BYTES 6 ENDED\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("GOAWAY"), std::string::npos) << out;

    EXPECT_EQ(exit_code(master.stop(SIGTERM)), 0);
    const std::string log = read_file("/var/log/kirvo/kirvo-s.log");
    EXPECT_EQ(lines_with(log, " /index.html ", " 200 ip=127.0.0.1 "), 3u) << log;
    EXPECT_EQ(lines_with(log, " /p/gate", " 200 ip=127.0.0.1 "), 1u) << log;
}

}  // namespace
