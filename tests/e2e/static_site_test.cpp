// A static site served by the real binary over HTTP/1.1 and HTTP/2.

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kPage = "<html><body>hello from kirvo</body></html>\n";

class StaticSite : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_docroot("site", {{"index.html", kPage}, {"docs/a.txt", "alpha\n"}});
        write_main_config(main_config(2));
        write_site("example", static_site("example.test", kPort, root_, " http2"));
        start_master(master_, kPort);
    }
    void TearDown() override { master_.stop(); }

    std::string root_;
    KirvoRun master_;
};

TEST_F(StaticSite, AnswersOverHttp1AndHttp2WithTheCommonHeaders) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::string status_line;
    } cases[] = {
        {"HTTP/1.1", {"--http1.1"}, "HTTP/1.1 200"},
        {"HTTP/2 prior knowledge", {"--http2-prior-knowledge"}, "HTTP/2 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"-i", "-H", "Host: example.test", "http://127.0.0.1:8080/index.html"});
        const ProcessResult r = curl(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.status_line, 0), 0u) << r.out;
        for (const char* header : {"server:", "date:", "x-request-id:", "content-type: text/html", "etag:",
                                   "last-modified:"}) {
            EXPECT_NE(kirvo::test::lowercase(r.out).find(header), std::string::npos) << header << "\n" << r.out;
        }
        EXPECT_NE(r.out.find(kPage), std::string::npos);
    }
    const ProcessResult nghttp = run_process({"nghttp", "-H", ":authority: example.test", "http://127.0.0.1:8080/docs/a.txt"}, 15s);
    EXPECT_EQ(nghttp.exit_code, 0) << nghttp.err;
    EXPECT_NE(nghttp.out.find("alpha"), std::string::npos) << nghttp.out;
}

// Bytes that differ from offset to offset, so that a misplaced range shows.
std::string patterned(std::size_t n, char salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(salt)) % 26);
    return s;
}

TEST_F(StaticSite, FilesComeWholeAndInRangesAndReplacementsShowAtOnce) {
    // A small file (held in memory once opened) and a large one (sent from the descriptor).
    const std::string small = patterned(1000, 1);
    const std::string large = patterned(100000, 2);
    write_file(root_ + "/small.txt", small);
    write_file(root_ + "/large.txt", large);
    const std::vector<std::vector<std::string>> protocols = {{"--http1.1"}, {"--http2-prior-knowledge"}};
    for (const auto& flags : protocols) {
        for (const auto& [name, content] : {std::pair{std::string("small.txt"), small}, std::pair{std::string("large.txt"), large}}) {
            SCOPED_TRACE(flags[0] + " " + name);
            const std::string url = "http://127.0.0.1:8080/" + name;
            auto ask = [&](std::vector<std::string> extra) {
                std::vector<std::string> args = flags;
                args.insert(args.end(), {"-H", "Host: example.test"});
                args.insert(args.end(), extra.begin(), extra.end());
                return curl(args);
            };
            // Twice on one connection: the second answer comes from the recent opening. (curl
            // here cannot reuse a connection opened with HTTP/2 prior knowledge; nghttp can.)
            ProcessResult twice =
                flags[0] == "--http1.1"
                    ? ask({url, url})
                    : run_process({"nghttp", "-H", ":authority: example.test", url, url + "?again"}, 15s);
            ASSERT_EQ(twice.exit_code, 0) << twice.err;
            if (flags[0] == "--http1.1" || content.size() <= 16384) {
                EXPECT_TRUE(twice.out == content + content) << twice.out.size();
            } else {
                // nghttp prints the DATA frames of concurrent streams as they come.
                EXPECT_EQ(twice.out.size(), 2 * content.size());
            }
            ProcessResult middle = ask({"-r", "10-19", url});
            EXPECT_EQ(middle.out, content.substr(10, 10));
            ProcessResult tail = ask({"-r", "-5", url});
            EXPECT_EQ(tail.out, content.substr(content.size() - 5));
        }
    }
    // A replaced file is served as it is now once the few milliseconds of reuse have passed.
    const std::string next = patterned(1000, 3);
    write_file(root_ + "/small.txt.new", next);
    ASSERT_EQ(::rename((root_ + "/small.txt.new").c_str(), (root_ + "/small.txt").c_str()), 0);
    std::this_thread::sleep_for(50ms);
    ProcessResult now = curl({"-H", "Host: example.test", "http://127.0.0.1:8080/small.txt"});
    EXPECT_TRUE(now.out == next) << now.out.substr(0, 40);
}

// Bytes that name their own offset, so that a piece of the body out of place shows wherever it
// lands.
std::string self_addressed(std::size_t n) {
    std::string s;
    s.reserve(n + 8);
    char cell[16];
    for (std::size_t at = 0; at < n; at += 8) {
        std::snprintf(cell, sizeof cell, "%07zu\n", at % 10000000);
        s.append(cell, 8);
    }
    s.resize(n);
    return s;
}

TEST_F(StaticSite, ManyLargeAnswersAtOnceComeWholeOnEveryConnection) {
    // Answers larger than one write of the connection, of odd and even sizes, with many streams
    // open on several connections at once; once with windows that never hold the answers back,
    // once with a stream window so small that every stream keeps waiting for credit.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"l1.bin", 300001}, {"l2.bin", 65536}, {"l3.bin", 1500000}};
    for (const auto& [name, size] : files) write_file(root_ + "/" + name, self_addressed(size));
    struct Load {
        const char* label;
        int connections;
        int streams;
        int window;
    };
    for (const Load& load : {Load{"open windows", 4, 12, 1 << 24}, Load{"small stream window", 3, 9, 1000}}) {
        SCOPED_TRACE(load.label);
        const ProcessResult r = run_process(
            {"/usr/bin/python3", source_dir() + "/tests/e2e/h2_many_large.py", "127.0.0.1:8080", "example.test",
             root_, std::to_string(load.connections), std::to_string(load.streams), std::to_string(load.window),
             "l1.bin", "l2.bin", "l3.bin"},
            90s);
        ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
        EXPECT_NE(r.out.find("DONE " + std::to_string(load.connections * load.streams) + "\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("MISMATCH"), std::string::npos) << r.out;
    }
    // The server is still whole afterwards.
    const ProcessResult after = curl({"--http2-prior-knowledge", "-H", "Host: example.test", "http://127.0.0.1:8080/"});
    EXPECT_EQ(after.out, kPage) << after.err;
}

TEST_F(StaticSite, OneRequestIsAnsweredWhileAnotherConnectionFloods) {
    // Forty answers of 1.5 MB asked for at once on one connection (windows wide open, read as
    // fast as they come) must not hold back a single small answer asked for on another
    // connection once the flood has begun: it ends while most of the flood is still to come.
    constexpr int kStreams = 40;
    constexpr std::size_t kLarge = 1500000;
    write_file(root_ + "/flood.bin", self_addressed(kLarge));
    const ProcessResult r = run_process({"/usr/bin/python3", source_dir() + "/tests/e2e/h2_flood_beside.py",
                                         "127.0.0.1:8080", "example.test", root_, std::to_string(kStreams), "flood.bin",
                                         "docs/a.txt"},
                                        90s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    unsigned long long then = 0;
    unsigned long long total = 0;
    const auto at = r.out.find("SINGLE ok FLOOD_BYTES_THEN ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "SINGLE ok FLOOD_BYTES_THEN %llu OF %llu", &then, &total), 2) << r.out;
    EXPECT_EQ(total, kStreams * kLarge);
    EXPECT_LT(then, total / 2) << r.out;
    EXPECT_NE(r.out.find("FLOOD ok"), std::string::npos) << r.out;
}

TEST_F(StaticSite, EveryAnsweredRequestHasItsAccessLine) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        const ProcessResult r = curl({"-o", "/dev/null", "-D", "-", "-H", "Host: example.test",
                                      "http://127.0.0.1:8080/docs/a.txt"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto at = kirvo::test::lowercase(r.out).find("x-request-id: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        ids.push_back(r.out.substr(at + 14, r.out.find('\r', at) - at - 14));
    }
    // Stopping the server flushes every queued line.
    ASSERT_EQ(exit_code(master_.stop()), 0);
    const std::string log = read_file("/var/log/kirvo/kirvo-example.log");
    for (const auto& id : ids) {
        EXPECT_NE(log.find("/docs/a.txt 200 ip=127.0.0.1 req=" + id), std::string::npos) << id << "\n" << log;
    }
}

}  // namespace
