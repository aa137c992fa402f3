// Proxy and gRPC locations of the real binary in front of real backends: balancing across
// backends, a dead one left out, retries of uploads, a WebSocket, gRPC calls of every shape, an
// upload over its limit, and answers, fresh or from the cache, that reach every kind of client
// whole. Every case runs twice: with backends that send each answer in one write, and with
// backends that cut their writes into random pieces with short pauses between them, as real
// backends' answers arrive.

#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include <sys/stat.h>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
constexpr std::uint16_t kTlsPort = 8443;
const std::string kErrorLog = "/var/log/kirvo/kirvo-error.log";

// A port nothing listens on.
std::uint16_t dead_port() {
    for (std::uint16_t p = 39001; p < 39100; ++p)
        if (!port_open(p)) return p;
    return 39100;
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string server(std::uint16_t p) { return " server 127.0.0.1:" + std::to_string(p) + ";\n"; }

class Proxy : public ::testing::TestWithParam<Sending> {
protected:
    void SetUp() override {
        const std::string certs = "/etc/kirvo/certs";
        const ProcessResult cert = make_certificate(certs, "proxy.test", {"-addext", "subjectAltName=DNS:proxy.test"});
        ASSERT_EQ(cert.exit_code, 0) << cert.err;
        for (const char* f : {"key.pem", "cert.pem"}) ::chmod((certs + "/" + f).c_str(), 0644);
        a_ = backend("a", GetParam());
        b_ = backend("b", GetParam());
        ws_ = std::make_unique<Peer>(
            "ws", std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/unit/proxy/ws_backend.py"}, 2);
        grpc_ = std::make_unique<Peer>(
            "grpc", std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/e2e/grpc_peer.py", "server"}, 3);
        dead_ = dead_port();
        const std::string b = "http://127.0.0.1:" + std::to_string(b_->port());
        write_main_config(main_config(1));
        const std::string locations =
            "  location / { proxy_pass http://pool; }\n"
            "  location /one/ { proxy_pass " + b + "/; }\n"
            "  location /once/ { proxy_pass http://two/; proxy_next_upstream error timeout; }\n"
            "  location /again/ { proxy_pass http://two/; proxy_next_upstream non_idempotent error; }\n"
            "  location /small/ { proxy_pass " + b + "/; client_max_body_size 10; }\n"
            "  location /ws { proxy_pass http://127.0.0.1:" + std::to_string(ws_->port()) + "; }\n"
            "  location /ws-idle { proxy_pass http://127.0.0.1:" + std::to_string(ws_->port()) +
            "; proxy_read_timeout 1; }\n"
            "  location /test.Echo/ { grpc_pass grpc://127.0.0.1:" + std::to_string(grpc_->port()) + "; }\n"
            "  location /cached/ { proxy_pass " + b + "/; proxy_cache on; proxy_cache_valid 60s; }\n";
        // The same locations on plain TCP and under TLS.
        write_site("proxy", "upstream pool {\n" + server(a_->port()) + server(dead_) + server(b_->port()) + "}\n" +
                                "upstream two {\n" + server(dead_) + server(b_->port()) + "}\n" +
                                "server {\n  listen " + std::to_string(kPort) +
                                " http2 default_server;\n  server_name proxy.test;\n" + locations + "}\n" +
                                "server {\n  listen " + std::to_string(kTlsPort) +
                                " ssl http2 default_server;\n  server_name proxy.test;\n  ssl_certificate " + certs +
                                "/cert.pem;\n  ssl_certificate_key " + certs + "/key.pem;\n" + locations + "}\n");
        // Warnings and errors go to the error log; this test reads what comes after its start.
        log_start_ = read_file(kErrorLog).size();
        start_master(master_, kPort);
    }
    void TearDown() override { master_.stop(); }

    std::string event_log() const { return read_file(kErrorLog).substr(log_start_); }

    ProcessResult grpc_call(const std::string& call) {
        return run_process({"/usr/bin/python3", source_dir() + "/tests/e2e/grpc_peer.py", "client",
                            "127.0.0.1:" + std::to_string(kPort), call},
                           90s);
    }

    std::unique_ptr<Peer> a_, b_, ws_, grpc_;
    std::uint16_t dead_ = 0;
    std::size_t log_start_ = 0;
    KirvoRun master_;
};

TEST_P(Proxy, RoundRobinLeavesADeadBackendOut) {
    std::map<std::string, int> seen;
    for (int i = 0; i < 12; ++i) {
        const ProcessResult r = curl({"-w", " %{http_code}", "http://127.0.0.1:8080/name"});
        ++seen[r.out];
    }
    EXPECT_EQ(seen.size(), 2u) << ::testing::PrintToString(seen);
    EXPECT_GE(seen["a 200"], 4);
    EXPECT_GE(seen["b 200"], 4);
    ASSERT_TRUE(wait_until([this] { return event_log().find("backend marked unhealthy after upstream error") !=
                                       std::string::npos; }));
    // Marked once; no request failed.
    EXPECT_EQ(count_lines(event_log(), "backend marked unhealthy after upstream error"), 1u);
    EXPECT_EQ(count_lines(event_log(), "upstream request failed"), 0u);
}

TEST_P(Proxy, PostRetriedOnlyWithNonIdempotent) {
    // The first ordering of each pool starts with the dead backend.
    const ProcessResult once = curl({"-w", " %{http_code}", "--data-binary", "hello", "http://127.0.0.1:8080/once/upload"});
    EXPECT_NE(once.out.find("upstream request failed"), std::string::npos) << once.out;
    EXPECT_TRUE(once.out.ends_with(" 502")) << once.out;
    EXPECT_EQ(count_lines(read_file(b_->log()), "request POST"), 0u);

    const ProcessResult again = curl({"-w", " %{http_code}", "--data-binary", "hello", "http://127.0.0.1:8080/again/upload"});
    EXPECT_EQ(again.out, "len=5 sum=532 200");
    EXPECT_EQ(count_lines(read_file(b_->log()), "request POST /upload"), 1u);
}

TEST_P(Proxy, ClientsThatHangUpMarkNoBackend) {
    // Each client gives up while the backend takes its time, over both protocols: the exchange
    // its hang-up cuts short says nothing about the backend (two failures would mark it).
    for (const char* protocol : {"--http1.1", "--http2-prior-knowledge", "--http1.1", "--http2-prior-knowledge"}) {
        const ProcessResult r = curl({protocol, "--max-time", "1", "http://127.0.0.1:8080/one/slow?ms=4000"});
        EXPECT_EQ(r.exit_code, 28) << r.out << r.err;
    }
    for (int i = 0; i < 2; ++i) {
        const ProcessResult r = grpc_call("gives_up");
        EXPECT_EQ(r.out.rfind("status DEADLINE_EXCEEDED\n", 0), 0u) << r.out << r.err;
    }
    // Every exchange is over once kirvo has closed its connections to the backend; the dead
    // backend's mark, logged after that, comes after anything those exchanges logged.
    ASSERT_TRUE(wait_until([this] {
        return run_process({"ss", "-Htn", "state", "established", "dport", "=", ":" + std::to_string(b_->port())})
            .out.empty();
    }, 60s));
    for (int i = 0; i < 6; ++i) curl({"http://127.0.0.1:8080/name"});
    ASSERT_TRUE(wait_until([this] { return event_log().find("backend marked unhealthy after upstream error") !=
                                       std::string::npos; }));
    EXPECT_EQ(count_lines(event_log(), "backend marked unhealthy"), 1u) << event_log();
    EXPECT_EQ(event_log().find(":" + std::to_string(b_->port())), std::string::npos) << event_log();
    EXPECT_EQ(event_log().find(":" + std::to_string(grpc_->port())), std::string::npos) << event_log();
    EXPECT_EQ(count_lines(event_log(), "upstream request failed"), 0u) << event_log();
}

TEST_P(Proxy, UploadOverTheLimitNeverReachesTheBackend) {
    const std::string body(100, 'x');
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
        std::vector<std::string> args = {"-w", " %{http_code}", "--data-binary", body};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:8080/small/upload");
        const ProcessResult r = curl(args);
        EXPECT_TRUE(r.out.ends_with(" 413")) << r.out;
        EXPECT_NE(r.out.find("request body too large"), std::string::npos) << r.out;
    }
    EXPECT_EQ(count_lines(read_file(b_->log()), "request POST"), 0u) << read_file(b_->log());
    EXPECT_EQ(count_lines(event_log(), "backend marked unhealthy"), 0u) << event_log();
}

TEST_P(Proxy, WebSocketThroughTheProxy) {
    const std::string script =
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:8080/ws') as ws:\n"
        "        for m in ('ping', 'pong'):\n"
        "            await ws.send(m)\n"
        "            print(await ws.recv())\n"
        "asyncio.run(main())\n";
    const ProcessResult r = run_process({"/usr/bin/python3", "-c", script}, 30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ping\npong\n");
}

TEST_P(Proxy, TunnelEndsAfterItsIdleTime) {
    // One exchange through the tunnel, then silence both ways: after the location's read time
    // limit the tunnel closes, and the client sees its connection end.
    const std::string script =
        "import asyncio, websockets\n"
        "async def main():\n"
        "    async with websockets.connect('ws://127.0.0.1:8080/ws-idle', ping_interval=None) as ws:\n"
        "        await ws.send('ping')\n"
        "        print(await ws.recv())\n"
        "        await asyncio.wait_for(ws.wait_closed(), 30)\n"
        "        print('closed')\n"
        "asyncio.run(main())\n";
    const ProcessResult r = run_process({"/usr/bin/python3", "-c", script}, 60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ping\nclosed\n");
}

TEST_P(Proxy, ExpectContinueOverTheLimitIsRefusedBeforeTheBody) {
    // A declared length over the limit is answered 413 at once, without "100 Continue": the
    // client never sends its body, and reads the answer whole.
    const std::string upload = scratch() + "/expect.body";
    write_file(upload, std::string(3 << 20, 'u'));
    const ProcessResult over = curl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "30", "-w",
                                     " %{http_code}", "--data-binary", "@" + upload, "http://127.0.0.1:8080/small/upload"});
    EXPECT_EQ(over.exit_code, 0) << over.err;
    EXPECT_TRUE(over.out.ends_with(" 413")) << over.out;
    EXPECT_NE(over.out.find("request body too large"), std::string::npos) << over.out;
    EXPECT_EQ(over.err.find("HTTP/1.1 100"), std::string::npos) << over.err;
    // Within the limit the client is asked for its body, which reaches the backend.
    const ProcessResult within = curl({"-v", "-H", "Expect: 100-continue", "--expect100-timeout", "30", "-w",
                                       " %{http_code}", "--data-binary", "hello", "http://127.0.0.1:8080/one/upload"});
    EXPECT_EQ(within.exit_code, 0) << within.err;
    EXPECT_EQ(within.out, "len=5 sum=532 200");
    EXPECT_NE(within.err.find("HTTP/1.1 100"), std::string::npos) << within.err;
    EXPECT_EQ(count_lines(read_file(b_->log()), "request POST /upload"), 1u);
}

TEST_P(Proxy, GrpcCallsOfEveryShape) {
    struct Case {
        std::string call;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"unary", {"echo:hi", "status OK", "trailer x-served-by=grpc-peer"}},
        {"server_stream", {"item0", "item1", "item2", "item3", "status OK"}},
        {"client_stream", {"got:3:abbccc", "status OK"}},
        {"bidi", {"re:one", "re:two", "status OK"}},
        {"fail", {"status NOT_FOUND", "details nothing here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const ProcessResult r = grpc_call(c.call);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(lines_of(r.out), c.lines) << r.err;
    }
    // A gRPC call over HTTP/1.1 is refused before any backend is asked.
    const ProcessResult h1 = curl({"-w", " %{http_code}", "-H", "content-type: application/grpc", "--data-binary", "x",
                                   "http://127.0.0.1:8080/test.Echo/Unary"});
    EXPECT_TRUE(h1.out.ends_with(" 426")) << h1.out;
}

// The clients an answer must reach whole: HTTP/1.1 on plain TCP and under TLS, HTTP/2 under
// TLS and with prior knowledge on plain TCP.
struct ClientKind {
    std::string name;
    std::vector<std::string> flags;
    std::string base;
};
const std::vector<ClientKind>& client_kinds() {
    static const std::vector<ClientKind> kinds{
        {"HTTP/1.1", {"--http1.1"}, "http://127.0.0.1:8080"},
        {"HTTP/1.1 TLS", {"--http1.1", "-k", "--resolve", "proxy.test:8443:127.0.0.1"}, "https://proxy.test:8443"},
        {"HTTP/2 TLS", {"--http2", "-k", "--resolve", "proxy.test:8443:127.0.0.1"}, "https://proxy.test:8443"},
        {"HTTP/2 prior knowledge", {"--http2-prior-knowledge"}, "http://127.0.0.1:8080"},
    };
    return kinds;
}

// The value of a field in a head written by curl -D.
std::string field_of(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > name.size() && line[name.size()] == ':' &&
            std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == std::tolower(b); })) {
            last = line.substr(name.size() + 1);
            while (!last.empty() && last.front() == ' ') last.erase(0, 1);
        }
    }
    return last;
}

std::string sha256_of_file(const std::string& path) {
    const ProcessResult r = run_process({"sha256sum", path});
    return r.out.substr(0, r.out.find(' '));
}

// Answers whose body comes partly with the head and partly later, or in many reads, reach every
// kind of client with the length and the bytes the backend sent.
// One download by `kind`: it ends well, with the size and the SHA-256 the backend announced.
void expect_whole_download(const ClientKind& kind, const std::string& target, std::uint64_t size) {
    const std::string out = scratch() + "/whole.body";
    const std::string head = scratch() + "/whole.head";
    std::filesystem::remove(out);
    std::vector<std::string> args = kind.flags;
    args.insert(args.end(), {"-o", out, "-D", head, "-w", "%{http_code} %{size_download}", kind.base + target});
    const ProcessResult r = curl(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "200 " + std::to_string(size));
    EXPECT_EQ(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0, size);
    const std::string length = field_of(read_file(head), "content-length");
    if (!length.empty()) {
        EXPECT_EQ(length, std::to_string(size));
    }
    EXPECT_EQ(sha256_of_file(out), field_of(read_file(head), "x-sha256"));
}

TEST_P(Proxy, AnswersReachEveryClientWhole) {
    struct Case {
        std::string target;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"/one/split?n=20&first=10&ms=50", 20},
        {"/one/split?n=3000000&first=100000&ms=50", 3000000},
        {"/one/big?n=3000000", 3000000},
        {"/one/big?n=1048576", 1048576},
        {"/one/chunked?n=300000", 300000},
        {"/one/big?n=612", 612},
    };
    for (const ClientKind& kind : client_kinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind.name + " " + c.target + " cuts " + std::to_string(b_->cuts()));
            expect_whole_download(kind, c.target, c.size);
        }
    }
}

TEST_P(Proxy, CachedAnswersReachEveryClientWhole) {
    // The first download fills the entry, the second is served from it: both reach the client
    // as the backend sent the answer, however its bytes arrived.
    struct Case {
        std::string target;  // as the backend sees it
        std::uint64_t size;
        bool kept;  // an answer with a length is kept, so the backend is asked once
    };
    const Case cases[] = {
        {"/split?n=1000000&first=100000&ms=50", 1000000, true},
        {"/split?n=20&first=10&ms=50", 20, true},
        {"/chunked?n=300000", 300000, false},
    };
    // Entries of earlier runs never answer for this one.
    const std::string run = std::to_string(std::random_device{}());
    int k = 0;
    for (const ClientKind& kind : client_kinds()) {
        ++k;
        for (const Case& c : cases) {
            const std::string target = c.target + "&run=" + run + "-" + std::to_string(k);
            SCOPED_TRACE(kind.name + " " + target + " cuts " + std::to_string(b_->cuts()));
            for (int i = 0; i < 2; ++i) expect_whole_download(kind, "/cached" + target, c.size);
            const std::size_t asked = count_lines(read_file(b_->log()), "request GET " + target + "\n");
            EXPECT_EQ(asked, c.kept ? 1u : asked) << "the backend asked again for a kept answer";
            EXPECT_LE(asked, 2u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Proxy, ::testing::Values(Sending::Whole, Sending::Fragmented),
                         [](const ::testing::TestParamInfo<Sending>& info) { return sending_name(info.param); });

}  // namespace

namespace {

// The proxy site that operators are told to copy passes the configuration test as it stands.
TEST(ProxyExample, PassesTheConfigurationTest) {
    write_main_config(main_config(1));
    write_site("proxy", read_file(source_dir() + "/examples/sites-available/proxy.conf"));
    KirvoRun t;
    t.start({"-t"});
    EXPECT_EQ(exit_code(t.stop(0)), 0) << t.err();
    EXPECT_EQ(t.out(), "Configuration OK.\n") << t.err();
}

}  // namespace
