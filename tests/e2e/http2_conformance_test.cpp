// HTTP/2 as the real binary speaks it: the public conformance suite over cleartext (prior
// knowledge) and TLS, frame-level cases that pin the errors that matter most, and a stream
// cancelled while its answer is under way.

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPlain = 8080;
constexpr std::uint16_t kTls = 8443;

class Http2Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = "/etc/kirvo/certs";
        const ProcessResult cert = make_certificate(dir, "s.test", {"-addext", "subjectAltName=DNS:s.test"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        for (const char* f : {"key.pem", "cert.pem"}) ::chmod((dir + "/" + f).c_str(), 0644);
        // The flow-control cases need an answer larger than every window they set.
        const std::string root = make_docroot("s", {{"index.html", "hello\n"}, {"big.bin", std::string(1 << 20, 'b')}});
        write_main_config(main_config(1));
        // The conformance tool names the address as its authority.
        write_site("plain", static_site("s.test 127.0.0.1", kPlain, root, " http2"));
        write_site("tls", "server {\n  listen 8443 ssl http2;\n  server_name s.test 127.0.0.1;\n  root " + root +
                              ";\n  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir +
                              "/key.pem;\n  location / { }\n}\n");
        start_master(master_, kPlain);
        ASSERT_TRUE(wait_until([] { return port_open(kTls); })) << read_file("/var/log/kirvo/kirvo.log");
    }
    void TearDown() override { master_.stop(); }

    KirvoRun master_;
};

// The conformance tool is not packaged: a prebuilt copy lives beside the project.
std::string h2spec_path() {
    return env_or("KIRVO_H2SPEC", (source_dir() + "/../shared/tools/h2spec").c_str());
}

TEST_F(Http2Conformance, H2specPassesEveryCase) {
    const std::string tool = h2spec_path();
    if (::access(tool.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "h2spec not found at " << tool << " (set KIRVO_H2SPEC to its path)";
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"h2c prior knowledge", {"-p", std::to_string(kPlain)}},
        {"TLS", {"-p", std::to_string(kTls), "-t", "-k"}},
    };
    // What the runs ask for is the large file, whatever authority they name.
    const ProcessResult big = curl({"--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                                    "http://127.0.0.1:8080/big.bin"});
    ASSERT_EQ(big.out, "200 " + std::to_string(1 << 20)) << big.err;
    for (const auto& [name, args] : runs) {
        SCOPED_TRACE(name);
        // -P names an answer large enough that the flow-control cases never run out of body.
        std::vector<std::string> argv{tool, "-h", "127.0.0.1", "-P", "/big.bin", "-o", "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProcessResult r = run_process(argv, std::chrono::minutes(10));
        const auto summary = r.out.rfind("tests, ");
        const std::string tail = summary == std::string::npos ? r.out : r.out.substr(r.out.rfind('\n', summary) + 1);
        EXPECT_NE(r.out.find("146 tests, 146 passed, 0 skipped, 0 failed"), std::string::npos)
            << tail << "\n"
            << r.out.substr(r.out.find("Failures:") == std::string::npos ? 0 : r.out.find("Failures:"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
}

struct FrameCase {
    const char* name;
    std::vector<std::string> expected;  // lines that must appear in what the client saw
    bool tls = false;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST_F(Http2Conformance, ACancelledAnswerMidBodyLetsTheNextOnesThrough) {
    // The first of three large answers is cancelled by the client once part of it has come: the
    // answers queued behind it still come whole on the same connection.
    const ProcessResult r = run_process({"/usr/bin/python3", source_dir() + "/tests/e2e/h2_cancel_first.py",
                                         "127.0.0.1:8080", "s.test", "/big.bin"},
                                        60s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> seen = lines_of(r.out);
    ASSERT_EQ(seen.size(), 3u) << r.out;
    EXPECT_EQ(seen[0].rfind("STREAM 1 BYTES ", 0), 0u) << r.out;
    EXPECT_NE(seen[0].find(" RESET"), std::string::npos) << r.out;
    EXPECT_EQ(seen[1], "STREAM 3 BYTES 1048576 ENDED") << r.out;
    EXPECT_EQ(seen[2], "STREAM 5 BYTES 1048576 ENDED") << r.out;
}

TEST_F(Http2Conformance, FrameLevelErrors) {
    const std::string goaway_protocol = "GOAWAY PROTOCOL_ERROR";
    const std::vector<FrameCase> cases = {
        // Stream states.
        {"data_on_idle_stream", {goaway_protocol, "CLOSED"}},
        {"headers_on_even_stream", {goaway_protocol, "CLOSED"}},
        {"lower_stream_id_after_higher", {goaway_protocol, "CLOSED"}},
        {"data_after_end_stream", {"GOAWAY STREAM_CLOSED", "CLOSED"}},
        {"headers_after_reset", {"GOAWAY STREAM_CLOSED", "CLOSED"}},
        {"rst_stream_on_idle_stream", {goaway_protocol, "CLOSED"}},
        {"rst_stream_wrong_length", {"GOAWAY FRAME_SIZE_ERROR", "CLOSED"}},
        // Flow control.
        {"connection_window_overflow", {"GOAWAY FLOW_CONTROL_ERROR", "CLOSED"}},
        {"stream_window_overflow", {"RST_STREAM 1 FLOW_CONTROL_ERROR", "OPEN"}},
        {"zero_window_increment_connection", {goaway_protocol, "CLOSED"}},
        {"zero_window_increment_stream", {goaway_protocol, "CLOSED"}},
        {"data_beyond_window", {"GOAWAY FLOW_CONTROL_ERROR", "CLOSED"}},
        {"initial_window_too_large", {"GOAWAY FLOW_CONTROL_ERROR", "CLOSED"}},
        // Header compression.
        {"hpack_index_out_of_range", {"GOAWAY COMPRESSION_ERROR", "CLOSED"}},
        {"hpack_index_zero", {"GOAWAY COMPRESSION_ERROR", "CLOSED"}},
        {"hpack_table_size_update_too_large", {"GOAWAY COMPRESSION_ERROR", "CLOSED"}},
        {"hpack_huffman_eos", {"GOAWAY COMPRESSION_ERROR", "CLOSED"}},
        // CONTINUATION.
        {"continuation_completes_headers", {"RESPONSE 1 200"}},
        {"continuation_interleaved", {goaway_protocol, "CLOSED"}},
        {"continuation_without_headers", {goaway_protocol, "CLOSED"}},
        {"continuation_on_other_stream", {goaway_protocol, "CLOSED"}},
        // SETTINGS.
        {"settings_ack_with_payload", {"GOAWAY FRAME_SIZE_ERROR", "CLOSED"}},
        {"settings_bad_length", {"GOAWAY FRAME_SIZE_ERROR", "CLOSED"}},
        {"settings_on_stream", {goaway_protocol, "CLOSED"}},
        {"settings_enable_push_invalid", {goaway_protocol, "CLOSED"}},
        {"settings_max_frame_size_too_small", {goaway_protocol, "CLOSED"}},
        {"settings_max_frame_size_too_large", {goaway_protocol, "CLOSED"}},
        {"settings_unknown_id_ignored", {"OPEN"}},
        {"settings_acknowledged", {"SETTINGS_ACK", "OPEN"}},
        // Other frames.
        {"ping_wrong_length", {"GOAWAY FRAME_SIZE_ERROR", "CLOSED"}},
        {"ping_on_stream", {goaway_protocol, "CLOSED"}},
        {"goaway_on_stream", {goaway_protocol, "CLOSED"}},
        {"push_promise_from_client", {goaway_protocol, "CLOSED"}},
        {"oversized_frame", {"GOAWAY FRAME_SIZE_ERROR", "CLOSED"}},
        {"unknown_frame_type_ignored", {"OPEN"}},
        // A client that chose h2 in the TLS handshake is told why its bad preface ends the
        // connection. On cleartext, where the same port takes HTTP/1.1, it is simply closed: no
        // HTTP/1 answer that an HTTP/2 client would read as frames.
        {"bad_preface", {goaway_protocol, "CLOSED"}, true},
        {"bad_preface", {"CLOSED"}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.tls ? " (TLS)" : ""));
        std::vector<std::string> argv{"/usr/bin/python3", source_dir() + "/tests/e2e/h2_frames.py",
                                      "127.0.0.1:" + std::to_string(c.tls ? kTls : kPlain), c.name};
        if (c.tls) argv.push_back("--tls");
        const ProcessResult r = run_process(argv, 90s);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::vector<std::string> seen = lines_of(r.out);
        for (const std::string& want : c.expected) {
            EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << "missing " << want << " in:\n" << r.out;
        }
        // A connection that is to go on sees no GOAWAY; one that ends sees nothing else.
        const bool goes_on = std::find(c.expected.begin(), c.expected.end(), "OPEN") != c.expected.end();
        if (goes_on) {
            EXPECT_EQ(r.out.find("GOAWAY"), std::string::npos) << r.out;
        }
        if (std::string(c.name) == "bad_preface" && !c.tls) {
            EXPECT_EQ(seen, c.expected) << r.out;
        }
    }
    // None of it cost the worker anything: the next client is served.
    const ProcessResult ok = curl({"--http2-prior-knowledge", "http://127.0.0.1:8080/"});
    EXPECT_EQ(ok.out, "hello\n") << ok.err;
}

}  // namespace
