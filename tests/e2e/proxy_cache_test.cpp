// The response cache of proxy locations in the real binary, in front of a scripted backend that
// counts what reaches it: hits, misses, fill locks, answers that must not be kept, revalidation,
// stale answers, damaged entries and cache clearing.

#include <regex>
#include <sstream>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

// The site and start_master() take the port from here, but the request URLs in the tests spell out
// 8080, so a new value must be changed there too.
constexpr std::uint16_t kPort = 8080;
// The last part is the site name that SetUp() gives to write_site() and that the clearing test
// passes to "-c", so the three must stay the same.
const std::string kCacheDir = "/var/lib/kirvo/cache/cache";
const std::string kErrorLog = "/var/log/kirvo/kirvo-error.log";

// The name also picks the log file, so two backends alive in one fixture need different names or
// their request counts would mix.
std::unique_ptr<Peer> cache_backend(const std::string& name) {
    return std::make_unique<Peer>(name,
                                  std::vector<std::string>{"/usr/bin/python3", source_dir() + "/tests/e2e/cache_backend.py",
                                                           scratch() + "/" + name + ".log"},
                                  2);
}

std::vector<std::string> meta_files() { return cache_meta_files(kCacheDir); }
void expire_entries() { expire_cache_entries(kCacheDir); }

// The site has one location per cache policy, and a test picks its policy by the prefix of its
// target. The backend's answers read "<target> #<n>", where n counts the requests for that target,
// so a body tells whether it is a kept answer (same n) or a new one.
class ProxyCache : public ::testing::Test {
protected:
    // The backends come first because their ports are written into the site. The cache directory
    // is removed before the master starts, so no worker sees it vanish under it.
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

    // The space after the target ends the match, so "/doc" does not count a line for "/docs". The
    // method is part of the match too, which lets a HEAD and a GET of one target be counted apart.
    std::size_t backend_requests(const std::string& target, const std::string& method = "GET") const {
        return count_of(read_file(backend_->log()), "request " + method + " " + target + " ");
    }
    // With -i the head and the body both land in the output: tests search it for header fields and
    // cut the body out with body_of().
    static ProcessResult get(const std::string& target, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:8080" + target);
        return curl(args);
    }
    static std::string body_of(const ProcessResult& r) { return response_body(r); }

    // The /down/ location has a backend of its own, so a test can stop it while the other
    // locations keep working.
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
    // An entry has one metadata file, so the number of these files is the number of stored
    // answers.
    EXPECT_EQ(meta_files().size(), 1u);
}

TEST_F(ProxyCache, HeadNeverFillsTheEntryThatGetReads) {
    const ProcessResult head = curl({"-I", "http://127.0.0.1:8080/doc"});
    EXPECT_NE(head.out.find("200"), std::string::npos) << head.out;
    // The backend counted the HEAD as request 1, so the GET that fills the entry is its second.
    // "#2" twice in a row shows that the HEAD stored nothing and that the first GET did.
    EXPECT_EQ(body_of(get("/doc")), "/doc #2");
    EXPECT_EQ(body_of(get("/doc")), "/doc #2");
    // The HEAD is answered from the GET's entry.
    const ProcessResult head_again = curl({"-I", "http://127.0.0.1:8080/doc"});
    // "/doc #2" is 7 bytes long, so this length can only come from the entry that the GET filled.
    EXPECT_NE(head_again.out.find("content-length: 7"), std::string::npos) << head_again.out;
    EXPECT_EQ(backend_requests("/doc", "HEAD"), 1u);
    EXPECT_EQ(backend_requests("/doc"), 1u);
}

// The target makes the backend hold its answer back, so that the clients started meanwhile find
// the fill still running. They must wait for it instead of asking the backend themselves.
TEST_F(ProxyCache, ConcurrentMissesWithTheLockMakeOneBackendRequest) {
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> outs;
    for (int i = 0; i < 8; ++i) {
        outs.push_back(scratch() + "/locked-" + std::to_string(i) + ".out");
        clients.push_back(std::make_unique<KirvoRun>());
        clients.back()->start_program({"/usr/bin/curl", "-sS", "--max-time", "30", "-o", outs.back(),
                                       "http://127.0.0.1:8080/locked/x?sleep=300"});
    }
    // The clients run side by side, and only after all of them have ended are the output files
    // complete and the backend's log final.
    for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0)), 0);
    for (const std::string& o : outs) EXPECT_EQ(read_file(o), "/locked/x?sleep=300 #1");
    EXPECT_EQ(backend_requests("/locked/x?sleep=300"), 1u);
}

TEST_F(ProxyCache, AnswersAndRequestsThatAreNeverKept) {
    struct Case {
        std::string target;
        std::vector<std::string> extra;
    };
    // The first four targets and the 201 make the answer unfit to keep; the Cookie, Authorization
    // and POST cases make the request unfit. In "/private" the forbidding value comes second,
    // after one that allows caching, and "NO-STORE" must count in upper case.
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
        // curl sends a POST once it has --data-binary, so that case has to be counted under the
        // other method.
        const std::string method = c.target == "/post" ? "POST" : "GET";
        EXPECT_EQ(backend_requests(c.target, method), 2u);
    }
    // Two backend requests show only that nothing was served from the cache. This also rules out
    // an answer that was stored and then passed over.
    EXPECT_TRUE(meta_files().empty());
}

// "#2" shows that the second request did not use the kept entry. The single metadata file shows
// that a bypassed answer is stored all the same, and under one key for both requests.
TEST_F(ProxyCache, BypassSkipsTheLookupButStores) {
    EXPECT_EQ(body_of(get("/nocache/a")), "/nocache/a #1");
    EXPECT_EQ(body_of(get("/nocache/a")), "/nocache/a #2");
    EXPECT_EQ(meta_files().size(), 1u);
}

TEST_F(ProxyCache, RevalidationWithNotModifiedServesTheKeptEntryUnchanged) {
    EXPECT_EQ(body_of(get("/tag?etag=v1")), "/tag?etag=v1 #1");
    ASSERT_EQ(meta_files().size(), 1u);
    expire_entries();
    // Read after expire_entries(), so that the comparison at the end sees only what the
    // revalidation itself might change.
    const std::string before = read_file(meta_files()[0]);
    const ProcessResult again = get("/tag?etag=v1");
    // The client sent no condition of its own, so it must get a full 200 even though the backend
    // answered the proxy with 304.
    EXPECT_NE(again.out.find("HTTP/1.1 200"), std::string::npos) << again.out;
    EXPECT_EQ(body_of(again), "/tag?etag=v1 #1");
    // The revalidated answer carries the location's browser-cache headers.
    EXPECT_NE(again.out.find("expires:"), std::string::npos) << again.out;
    const std::string log = read_file(backend_->log());
    // The first request had no entry to take a tag from, so exactly one line, that of the second
    // request, carries the validator.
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
    // The second request did reach the backend, so the 200 above replaced a real 502 and was not a
    // plain hit.
    EXPECT_EQ(backend_requests("/flaky?then=502"), 2u);
    // A status that is not listed goes through.
    EXPECT_EQ(body_of(get("/other?then=503")), "/other?then=503 #1");
    expire_entries();
    // An expired entry exists here as well; the 503 still wins because the location lists only
    // http_502.
    EXPECT_NE(get("/other?then=503").out.find("HTTP/1.1 503"), std::string::npos);
}

TEST_F(ProxyCache, StaleAnswerWhileTheBackendIsDown) {
    EXPECT_EQ(body_of(get("/down/item")), "/down/item #1");
    // Without this the next request would be a fresh hit, and the stopped backend would never be
    // noticed.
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
    // Cutting the metadata to 20 bytes leaves a file that is there but cannot be read as a whole
    // entry.
    write_file(meta, read_file(meta).substr(0, 20));
    EXPECT_EQ(body_of(get("/damaged")), "/damaged #2");
    EXPECT_EQ(body_of(get("/damaged")), "/damaged #2");
    EXPECT_EQ(backend_requests("/damaged"), 2u);
    // The path taken before the damage is read again: the same target maps to the same file, and
    // its end is back, so the cut metadata was replaced as a whole.
    EXPECT_NE(read_file(meta).find("\"last_modified\":null}"), std::string::npos);
}

TEST_F(ProxyCache, SizeLimitPassesLargerAnswersOnUnstored) {
    struct Case {
        std::string target;
        std::size_t size;
        bool kept;
    };
    // The location sets proxy_buffer_size 100: a body of exactly 100 bytes is kept, one of 101 is
    // not. The chunked answer has only 50 bytes but announces no length, and is passed on unstored
    // too.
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
        // A kept answer costs one backend request for the two downloads, an unstored one costs
        // two. The size checks above hold either way, since the limit must never shorten what the
        // client gets.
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
            // Numbering by outs.size() goes on across the rounds, giving 0 to 17, so no round
            // overwrites the files of an earlier one before they are checked.
            outs.push_back(scratch() + "/torn-" + std::to_string(outs.size()) + ".out");
            clients.push_back(std::make_unique<KirvoRun>());
            clients.back()->start_program({"/usr/bin/curl", "-sS", "--max-time", "30", "-D", outs.back() + ".h", "-o",
                                           outs.back(), "http://127.0.0.1:8080/torn?size=70000&grow=1"});
        }
        // The entries are expired only after the whole round has ended; the next six clients then
        // start together on a stale entry.
        for (auto& c : clients) EXPECT_EQ(exit_code(c->stop(0)), 0);
        clients.clear();
        expire_entries();
    }
    for (const std::string& o : outs) {
        const std::string body = read_file(o);
        const std::string head = read_file(o + ".h");
        // The matches point into `head` and do not copy it, so `head` has to be a named string
        // that outlives them.
        std::smatch fill, length;
        ASSERT_TRUE(std::regex_search(head, fill, std::regex("x-fill: ([a-z])"))) << head;
        ASSERT_TRUE(std::regex_search(head, length, std::regex("content-length: ([0-9]+)"))) << head;
        // The backend fills a body with one letter and names it in x-fill. Head and body of one
        // version give that letter repeated content-length times; a mix of two versions shows as
        // another letter or another length.
        EXPECT_EQ(body, std::string(std::stoul(length[1].str()), fill[1].str()[0]));
    }
}

TEST_F(ProxyCache, ClearingTheSiteEmptiesItsEntries) {
    get("/clear");
    ASSERT_EQ(meta_files().size(), 1u);
    KirvoRun clear;
    // A second process does the clearing while the master keeps running, and the master must then
    // treat the next request as a miss.
    clear.start({"-c", "cache"});
    EXPECT_EQ(exit_code(clear.stop(0)), 0) << clear.err();
    EXPECT_TRUE(meta_files().empty());
    EXPECT_EQ(body_of(get("/clear")), "/clear #2");
    EXPECT_EQ(meta_files().size(), 1u);
}

}  // namespace

// Fills of large and slow answers: the body goes to the entry's file while it streams to the
// client, so slow clients cost the worker a few buffers; the read timeout counts between two
// reads of the backend; a fill that does not end cleanly stores nothing; the next hit serves the
// whole body, whatever the protocol.
namespace {

// The plain site's entries and those of the TLS site beside it.
const std::string kFillDirs[] = {"/var/lib/kirvo/cache/fill", "/var/lib/kirvo/cache/fill-2"};

// A SHA-256 in hex is 64 characters, and sha256sum prints it before the file name.
std::string sha256_of(const std::string& path) {
    const ProcessResult r = run_process({"sha256sum", path});
    return r.out.substr(0, 64);
}

// The digest the backend logged for what it sent to `target`.
std::string sent_sha256(const std::string& log, const std::string& target) {
    // The first matching line is used, so when several requests for one target are compared with
    // it, the backend must send the same bytes to each. "none" can equal no digest, so a missing
    // line fails the comparison.
    const std::string mark = "sent " + target + " ";
    const auto at = log.find(mark);
    if (at == std::string::npos) return "none";
    const auto sha = log.find("sha256=", at);
    return log.substr(sha + 7, 64);
}

// The plain and the TLS server keep separate directories; the sum lets a test wait for a new entry
// without knowing which of them filled it.
std::size_t fill_entries() {
    std::size_t n = 0;
    for (const std::string& dir : kFillDirs) n += cache_meta_files(dir).size();
    return n;
}

std::vector<std::string> fill_temporaries() {
    std::vector<std::string> out;
    for (const std::string& dir : kFillDirs) {
        // The directory iterator throws on a path that does not exist, and SetUp() removes both
        // directories.
        if (!std::filesystem::exists(dir)) continue;
        for (auto& e : std::filesystem::recursive_directory_iterator(dir))
            if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    return out;
}

// The field reads like "12345 kB", and stoull stops at the space. An empty field, as for a process
// that is gone, counts as 0.
std::uint64_t rss_kib(pid_t pid) {
    const std::string v = status_field(pid, "VmRSS");
    return v.empty() ? 0 : std::stoull(v);
}

// One backend stands behind two servers with the same locations, plain on 8080 and TLS with HTTP/2
// on 8443. Bodies are compared by digest with what the backend logged as sent, and stored or
// unfinished fills are counted from the files on disk.
class CacheFill : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = cache_backend("fill-backend");
        const std::string dir = scratch() + "/fill-tls";
        ASSERT_EQ(make_certificate(dir, "fill.test").exit_code, 0);
        const std::string pass = "    proxy_pass http://127.0.0.1:" + std::to_string(backend_->port()) + ";\n";
        write_main_config(main_config(1));
        const std::string locations =
            "  location / {\n" + pass + "    proxy_cache on;\n    proxy_cache_valid 60s;\n  }\n"
            "  location /slow/ {\n" + pass + "    proxy_cache on;\n    proxy_read_timeout 1;\n  }\n";
        write_site("fill", "server {\n  listen 8080 default_server;\n  server_name fill.test;\n" + locations +
                               "}\nserver {\n  listen 8443 ssl http2;\n  server_name fill.test 127.0.0.1;\n"
                               "  ssl_certificate " + dir + "/cert.pem;\n  ssl_certificate_key " + dir +
                               "/key.pem;\n" + locations + "}\n");
        for (const std::string& d : kFillDirs) std::filesystem::remove_all(d);
        // The sanitizers' quarantine keeps freed memory for a while; the memory bound is about
        // what the worker holds, so it is turned off (a Release binary has none).
        std::string asan = env_or("ASAN_OPTIONS", "");
        // The options are separated by colons, so "a=1" from the environment becomes
        // "a=1:quarantine_size_mb=0:..." and stays in force.
        if (!asan.empty()) asan += ":";
        master_.start({}, {{"ASAN_OPTIONS", asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
        ASSERT_TRUE(wait_until([] { return port_open(8080) && port_open(8443); })) << master_.err();
    }
    void TearDown() override { master_.stop(); }

    std::size_t backend_requests(const std::string& target) const {
        return count_of(read_file(backend_->log()), "request GET " + target + " ");
    }
    // Downloads `url` into `out` (curl's exit code).
    static int download(const std::string& url, const std::string& out, std::vector<std::string> extra = {}) {
        // The test certificate is signed by no known authority, hence -k. There is no -i, so the
        // file holds the body alone and can be hashed.
        std::vector<std::string> args{"-k", "-o", out};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return curl(args).exit_code;
    }

    std::unique_ptr<Peer> backend_;
    KirvoRun master_;
};

TEST_F(CacheFill, SlowClientsOfLargeAnswersCostTheWorkerAFewBuffers) {
    std::vector<pid_t> workers;
    // Exactly one worker is required: with more, the clients would spread out and the memory of a
    // single process would say little.
    ASSERT_TRUE(wait_until([&] { return (workers = children_named(master_.pid(), "kirvo-worker")).size() == 1; }));
    const pid_t worker = workers[0];
    // The worker warmed up (threads, first connections) before its idle size is taken.
    for (int i = 0; i < 5; ++i) curl({"http://127.0.0.1:8080/warm?n=" + std::to_string(i)});
    const std::uint64_t idle = rss_kib(worker);
    const std::size_t warm_entries = fill_entries();

    const std::string target = "/big?size=40000000&random=1&frag=1";
    std::vector<std::unique_ptr<KirvoRun>> clients;
    std::vector<std::string> outs;
    for (int i = 0; i < 6; ++i) {
        outs.push_back(scratch() + "/big-" + std::to_string(i) + ".out");
        clients.push_back(std::make_unique<KirvoRun>());
        // A different Accept each: six entries, six fills at once.
        clients.back()->start_program({"/usr/bin/curl", "-sS", "--max-time", "300", "--limit-rate", "5M", "-H",
                                       "Accept: type/n" + std::to_string(i), "-o", outs.back(),
                                       "http://127.0.0.1:8080" + target});
    }
    // Starting from the idle size keeps the unsigned difference below from wrapping around when
    // the worker never grows.
    std::uint64_t most = idle;
    std::vector<std::optional<int>> ends(clients.size());
    // A pass samples the memory once, then gives each unfinished client up to 50 ms, so with six
    // running there is a sample about every 300 ms. An empty slot in `ends` means still running,
    // and a client that has ended is not polled again.
    for (bool running = true; running;) {
        most = std::max(most, rss_kib(worker));
        running = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!ends[i]) ends[i] = clients[i]->stop(0, 50ms);
            running = running || !ends[i];
        }
    }
    const std::string sha = sent_sha256(read_file(backend_->log()), target);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(exit_code(ends[i]), 0) << clients[i]->err();
        EXPECT_EQ(std::filesystem::file_size(outs[i]), 40000000u);
        EXPECT_EQ(sha256_of(outs[i]), sha);
    }
    // Six answers of 40,000,000 bytes are 234,375 KiB, far over the limit of 65,536 KiB, so a
    // worker that held the bodies in memory would fail here.
    EXPECT_LT(most - idle, 64u * 1024) << "idle " << idle << " KiB, at most " << most << " KiB";

    // Each fill is stored once its client has the end; the next hit serves the whole body.
    ASSERT_TRUE(wait_until([&] { return fill_entries() == warm_entries + 6; })) << read_file(kErrorLog);
    EXPECT_TRUE(fill_temporaries().empty());
    const std::string again = scratch() + "/big-again.out";
    EXPECT_EQ(download("http://127.0.0.1:8080" + target, again, {"-H", "Accept: type/n3"}), 0);
    EXPECT_EQ(sha256_of(again), sha);
    // Still six after the seventh download: "type/n3" found the entry its own fill had made.
    EXPECT_EQ(backend_requests(target), 6u);
}

TEST_F(CacheFill, EveryProtocolFillsAndHitsWithTheWholeBody) {
    struct Case {
        const char* what;
        std::string url;
        std::vector<std::string> extra;
    };
    // The differing `p` gives each protocol its own entry, so the first download of a case is
    // always a miss.
    const Case cases[] = {
        {"HTTP/1.1", "http://127.0.0.1:8080/each?p=1&size=3000000&random=1&frag=1", {}},
        {"HTTP/1.1 over TLS", "https://127.0.0.1:8443/each?p=2&size=3000000&random=1&frag=1", {"--http1.1"}},
        {"HTTP/2 over TLS", "https://127.0.0.1:8443/each?p=3&size=3000000&random=1&frag=1", {"--http2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = c.url.substr(c.url.find("/each"));
        const std::string miss = scratch() + "/each-miss.out", hit = scratch() + "/each-hit.out";
        const std::size_t entries = fill_entries();
        ASSERT_EQ(download(c.url, miss, c.extra), 0);
        const std::string sha = sent_sha256(read_file(backend_->log()), target);
        EXPECT_EQ(sha256_of(miss), sha) << read_file(miss).substr(0, 300);
        // The entry appears shortly after the client has its last byte. Without this wait the
        // second download could come too early and be a second miss.
        ASSERT_TRUE(wait_until([&] { return fill_entries() == entries + 1; })) << read_file(kErrorLog);
        ASSERT_EQ(download(c.url, hit, c.extra), 0);
        EXPECT_EQ(std::filesystem::file_size(hit), 3000000u);
        EXPECT_EQ(sha256_of(hit), sha);
        EXPECT_EQ(backend_requests(target), 1u);
    }
}

TEST_F(CacheFill, ReadTimeoutCountsBetweenReadsAndTheClientGetsBytesAsTheyCome) {
    // The backend sends a byte every 0.3 s (past proxy_read_timeout 1 in all) and ends only
    // once the client has told, through a file, that it has the first byte.
    const std::string flag = scratch() + "/first-byte";
    const std::string target = "/slow/t?trickle=300&flag=" + flag;
    // The script creates the flag file only after it has read one byte of a 200. If the proxy held
    // the body back until its end, client and backend would wait for each other.
    const std::string client =
        "import http.client, sys\n"
        "c = http.client.HTTPConnection('127.0.0.1', 8080, timeout=60)\n"
        "c.request('GET', sys.argv[1], headers={'Accept': '*/*'})\n"
        "r = c.getresponse()\n"
        "first = r.read(1)\n"
        "if r.status == 200: open(sys.argv[2], 'w').close()\n"
        "body = first + r.read()\n"
        "print(r.status, body.decode())\n";
    const ProcessResult got = run_process({"/usr/bin/python3", "-c", client, target, flag}, 90s);
    ASSERT_EQ(got.exit_code, 0) << got.err;
    ASSERT_EQ(got.out.substr(0, 4), "200 ") << got.out;
    // The output is "200 ", the body and a newline: "200 0123\n" has 9 characters, and 9 - 5
    // leaves the 4 of the body.
    const std::string body = got.out.substr(4, got.out.size() - 5);
    // Ten bytes at 0.3 s apart take about 2.7 s, well past the limit of 1 s, so the timeout cannot
    // be counting the whole answer.
    EXPECT_GE(body.size(), 10u);
    EXPECT_LT(body.size(), 600u) << "the backend ended before the client had a byte";
    // The backend sends the digits 0 to 9 over and over, so a lost or doubled byte shows at its
    // position.
    for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], static_cast<char>('0' + i % 10)) << body;
    // Kept whole, and served from the cache the next time.
    ASSERT_TRUE(wait_until([] { return fill_entries() == 1; }));
    const ProcessResult hit = curl({"http://127.0.0.1:8080" + target});
    EXPECT_EQ(hit.out, body);
    EXPECT_EQ(backend_requests(target), 1u);
}

TEST_F(CacheFill, AnAnswerCutShortOrLeftByItsClientStoresNothing) {
    // The backend announces 3 MB and closes after 1 MB.
    const std::string cut = "/cut?size=3000000&cut=1000000";
    // curl reports an error when fewer bytes arrive than the length announced, so the client can
    // tell that the answer was cut.
    EXPECT_NE(curl({"-o", "/dev/null", "http://127.0.0.1:8080" + cut}).exit_code, 0);
    // The worker drops the unfinished file in its own time; only once it is gone does a count of
    // zero entries mean that nothing was stored.
    ASSERT_TRUE(wait_until([] { return fill_temporaries().empty(); }));
    EXPECT_EQ(fill_entries(), 0u);

    // A client reads 3 MB of 40 and goes away, while the fill's file is being written.
    const std::string got = scratch() + "/left-got", go = scratch() + "/left-go";
    const std::string left = "/left?size=40000000&random=1";
    // The script stops reading after 3,000,000 bytes, reports that through one file and holds the
    // connection open until the other appears. This gives the test a fixed moment to look at the
    // unfinished fill.
    const std::string client =
        "import os, socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', 8080))\n"
        "s.sendall(b'GET ' + sys.argv[1].encode() + b' HTTP/1.1\\r\\nHost: fill.test\\r\\n\\r\\n')\n"
        "n = 0\n"
        "while n < 3000000:\n"
        "    n += len(s.recv(65536))\n"
        "open(sys.argv[2], 'w').close()\n"
        "while not os.path.exists(sys.argv[3]): time.sleep(0.02)\n"
        "s.close()\n";
    KirvoRun reader;
    reader.start_program({"/usr/bin/python3", "-c", client, left, got, go});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(got); }));
    // This proves that a fill was under way; otherwise the empty directory after the hang-up would
    // prove nothing.
    EXPECT_EQ(fill_temporaries().size(), 1u);
    write_file(go, "");
    EXPECT_EQ(exit_code(reader.stop(0)), 0) << reader.err();
    ASSERT_TRUE(wait_until([] { return fill_temporaries().empty(); }));
    EXPECT_EQ(fill_entries(), 0u);

    // Neither was kept: both go to the backend again.
    curl({"-o", "/dev/null", "http://127.0.0.1:8080" + cut});
    EXPECT_EQ(backend_requests(cut), 2u);
    // This time the client stays to the end, and the download succeeds: the abandoned fill does
    // not stand in the way of a new one.
    EXPECT_EQ(curl({"-o", "/dev/null", "http://127.0.0.1:8080" + left}).exit_code, 0);
    EXPECT_EQ(backend_requests(left), 2u);
}

}  // namespace
