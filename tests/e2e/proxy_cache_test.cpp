// The response cache of proxy locations in the real binary, in front of a scripted backend that
// counts what reaches it: hits, misses, fill locks, answers that must not be kept, revalidation,
// stale answers, damaged entries and cache clearing.

#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kCacheDir = "/var/lib/kirvo/cache/cache";
const std::string kErrorLog = "/var/log/kirvo/kirvo-error.log";

std::unique_ptr<Peer> cache_backend(const std::string& name) {
    return std::make_unique<Peer>(name,
                                  std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/e2e/cache_backend.py",
                                                           scratch() + "/" + name + ".log"},
                                  2);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::vector<std::string> meta_files() { return cache_meta_files(kCacheDir); }
void expire_entries() { expire_cache_entries(kCacheDir); }

class ProxyCache : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = cache_backend("cache-backend");
        down_ = cache_backend("cache-down");
        const std::string pass = "    proxy_pass http://127.0.0.1:" + std::to_string(backend_->port()) + ";\n";
        write_main_config(main_config(1));
        write_site("cache", "server {\n  listen " + std::to_string(kPort) + " default_server;\n  server_name cache.test;\n"
                            "  location / {\n" + pass +
                            "    proxy_cache on;\n    proxy_cache_valid 60s;\n    proxy_cache_bypass /nocache;\n"
                            "    proxy_cache_use_stale http_502;\n    expires 1h;\n  }\n"
                            "  location /locked/ {\n" + pass + "    proxy_cache on;\n    proxy_cache_lock on;\n  }\n"
                            "  location /small/ {\n" + pass + "    proxy_cache on;\n    proxy_buffer_size 100;\n  }\n"
                            "  location /down/ {\n    proxy_pass http://127.0.0.1:" + std::to_string(down_->port()) +
                            ";\n    proxy_cache on;\n    proxy_cache_use_stale error timeout;\n  }\n"
                            "}\n");
        // Each test starts with an empty cache (the tests of one process share /var).
        std::filesystem::remove_all(kCacheDir);
        log_start_ = read_file(kErrorLog).size();
        start_master(master_, kPort);
    }
    void TearDown() override { master_.stop(); }

    std::size_t backend_requests(const std::string& target, const std::string& method = "GET") const {
        return count_of(read_file(backend_->log()), "request " + method + " " + target + " ");
    }
    static ProcessResult get(const std::string& target, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:8080" + target);
        return curl(args);
    }
    static std::string body_of(const ProcessResult& r) { return response_body(r); }

    std::unique_ptr<Peer> backend_, down_;
    std::size_t log_start_ = 0;
    KirvoRun master_;
};

TEST_F(ProxyCache, MissThenHitAsksTheBackendOnce) {
    const ProcessResult miss = get("/page");
    const ProcessResult hit = get("/page");
    EXPECT_EQ(body_of(miss), "/page #1");
    EXPECT_EQ(body_of(hit), "/page #1");
    EXPECT_EQ(backend_requests("/page"), 1u);
    // A hit carries the common headers but not the location's browser-cache headers.
    EXPECT_NE(hit.out.find("x-request-id"), std::string::npos) << hit.out;
    EXPECT_EQ(hit.out.find("expires:"), std::string::npos) << hit.out;
    EXPECT_NE(miss.out.find("expires:"), std::string::npos) << miss.out;
    EXPECT_EQ(meta_files().size(), 1u);
}

TEST_F(ProxyCache, HeadNeverFillsTheEntryThatGetReads) {
    const ProcessResult head = curl({"-I", "http://127.0.0.1:8080/doc"});
    EXPECT_NE(head.out.find("200"), std::string::npos) << head.out;
    EXPECT_EQ(body_of(get("/doc")), "/doc #2");
    EXPECT_EQ(body_of(get("/doc")), "/doc #2");
    // The HEAD is answered from the GET's entry.
    const ProcessResult head_again = curl({"-I", "http://127.0.0.1:8080/doc"});
    EXPECT_NE(head_again.out.find("content-length: 7"), std::string::npos) << head_again.out;
    EXPECT_EQ(backend_requests("/doc", "HEAD"), 1u);
    EXPECT_EQ(backend_requests("/doc"), 1u);
}

TEST_F(ProxyCache, ConcurrentMissesWithTheLockMakeOneBackendRequest) {
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> outs;
    for (int i = 0; i < 8; ++i) {
        outs.push_back(scratch() + "/locked-" + std::to_string(i) + ".out");
        clients.push_back(std::make_unique<KirvoRun>());
        clients.back()->start_program({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", outs.back(),
                                       "http://127.0.0.1:8080/locked/x?sleep=300"});
    }
    for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0)), 0);
    for (const std::string& o : outs) EXPECT_EQ(read_file(o), "/locked/x?sleep=300 #1");
    EXPECT_EQ(backend_requests("/locked/x?sleep=300"), 1u);
}

TEST_F(ProxyCache, AnswersAndRequestsThatAreNeverKept) {
    struct Case {
        std::string target;
        std::vector<std::string> extra;
    };
    const Case cases[] = {
        {"/vary?vary=accept", {}},
        {"/cookie?cookie=1", {}},
        {"/private?cc=public&cc=private", {}},
        {"/nostore?cc=NO-STORE", {}},
        {"/withcookie", {"-H", "Cookie: a=1"}},
        {"/withauth", {"-H", "Authorization: Basic eDp5"}},
        {"/created?first=201&then=201", {}},
        {"/post", {"--data-binary", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        get(c.target, c.extra);
        get(c.target, c.extra);
        const std::string method = c.target == "/post" ? "POST" : "GET";
        EXPECT_EQ(backend_requests(c.target, method), 2u);
    }
    EXPECT_TRUE(meta_files().empty());
}

TEST_F(ProxyCache, BypassSkipsTheLookupButStores) {
    EXPECT_EQ(body_of(get("/nocache/a")), "/nocache/a #1");
    EXPECT_EQ(body_of(get("/nocache/a")), "/nocache/a #2");
    EXPECT_EQ(meta_files().size(), 1u);
}

TEST_F(ProxyCache, RevalidationWithNotModifiedServesTheKeptEntryUnchanged) {
    EXPECT_EQ(body_of(get("/tag?etag=v1")), "/tag?etag=v1 #1");
    ASSERT_EQ(meta_files().size(), 1u);
    expire_entries();
    const std::string before = read_file(meta_files()[0]);
    const ProcessResult again = get("/tag?etag=v1");
    EXPECT_NE(again.out.find("HTTP/1.1 200"), std::string::npos) << again.out;
    EXPECT_EQ(body_of(again), "/tag?etag=v1 #1");
    // The revalidated answer carries the location's browser-cache headers.
    EXPECT_NE(again.out.find("expires:"), std::string::npos) << again.out;
    const std::string log = read_file(backend_->log());
    EXPECT_EQ(count_of(log, "request GET /tag?etag=v1 inm=\"v1\""), 1u) << log;
    // The entry is not refreshed by a 304.
    EXPECT_EQ(read_file(meta_files()[0]), before);
}

TEST_F(ProxyCache, StaleAnswerInsteadOfAChosenStatus) {
    EXPECT_EQ(body_of(get("/flaky?then=502")), "/flaky?then=502 #1");
    expire_entries();
    const ProcessResult stale = get("/flaky?then=502");
    EXPECT_NE(stale.out.find("HTTP/1.1 200"), std::string::npos) << stale.out;
    EXPECT_EQ(body_of(stale), "/flaky?then=502 #1");
    EXPECT_EQ(backend_requests("/flaky?then=502"), 2u);
    // A status that is not listed goes through.
    EXPECT_EQ(body_of(get("/other?then=503")), "/other?then=503 #1");
    expire_entries();
    EXPECT_NE(get("/other?then=503").out.find("HTTP/1.1 503"), std::string::npos);
}

TEST_F(ProxyCache, StaleAnswerWhileTheBackendIsDown) {
    EXPECT_EQ(body_of(get("/down/item")), "/down/item #1");
    expire_entries();
    down_.reset();
    const ProcessResult stale = get("/down/item");
    EXPECT_NE(stale.out.find("HTTP/1.1 200"), std::string::npos) << stale.out;
    EXPECT_EQ(body_of(stale), "/down/item #1");
    // Without a kept entry the failure shows.
    EXPECT_NE(get("/down/other").out.find("HTTP/1.1 502"), std::string::npos);
}

TEST_F(ProxyCache, ADamagedEntryIsAMissAndIsRewritten) {
    EXPECT_EQ(body_of(get("/damaged")), "/damaged #1");
    ASSERT_EQ(meta_files().size(), 1u);
    const std::string meta = meta_files()[0];
    write_file(meta, read_file(meta).substr(0, 20));
    EXPECT_EQ(body_of(get("/damaged")), "/damaged #2");
    EXPECT_EQ(body_of(get("/damaged")), "/damaged #2");
    EXPECT_EQ(backend_requests("/damaged"), 2u);
    EXPECT_NE(read_file(meta).find("\"last_modified\":null}"), std::string::npos);
}

TEST_F(ProxyCache, SizeLimitPassesLargerAnswersOnUnstored) {
    struct Case {
        std::string target;
        std::size_t size;
        bool kept;
    };
    const Case cases[] = {
        {"/small/a?size=100", 100, true},
        {"/small/b?size=101", 101, false},
        {"/small/c?size=50&chunked=1", 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string& target = c.target;
        EXPECT_EQ(body_of(get(c.target)).size(), c.size);
        EXPECT_EQ(body_of(get(c.target)).size(), c.size);
        EXPECT_EQ(backend_requests(target), c.kept ? 1u : 2u);
    }
}

TEST_F(ProxyCache, ARewrittenEntryIsNeverServedTorn) {
    // Entries that expire at once: every request both reads the kept entry and rewrites it,
    // with a body of another length each time.
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> outs;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 6; ++i) {
            outs.push_back(scratch() + "/torn-" + std::to_string(outs.size()) + ".out");
            clients.push_back(std::make_unique<KirvoRun>());
            clients.back()->start_program({"/usr/bin/curl", "-sS", "--max-time", "30", "-D", outs.back() + ".h", "-o",
                                           outs.back(), "http://127.0.0.1:8080/torn?size=70000&grow=1"});
        }
        for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0)), 0);
        clients.clear();
        expire_entries();
    }
    for (const std::string& o : outs) {
        const std::string body = read_file(o);
        const std::string head = read_file(o + ".h");
        std::smatch fill, length;
        ASSERT_TRUE(std::regex_search(head, fill, std::regex("x-fill: ([a-z])"))) << head;
        ASSERT_TRUE(std::regex_search(head, length, std::regex("content-length: ([0-9]+)"))) << head;
        EXPECT_EQ(body, std::string(std::stoul(length[1].str()), fill[1].str()[0]));
    }
}

TEST_F(ProxyCache, ClearingTheSiteEmptiesItsEntries) {
    get("/clear");
    ASSERT_EQ(meta_files().size(), 1u);
    KirvoRun clear;
    clear.start({"-c", "cache"});
    EXPECT_EQ(exit_code(clear.stop(0)), 0) << clear.err();
    EXPECT_TRUE(meta_files().empty());
    EXPECT_EQ(body_of(get("/clear")), "/clear #2");
    EXPECT_EQ(meta_files().size(), 1u);
}

}  // namespace
