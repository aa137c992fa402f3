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
