// The FastCGI cache of PHP locations in the real binary, in front of a real php-fpm whose
// script counts its runs per key in a file: hits and misses, bypass and no-store conditions,
// the minimum use count, lifetimes per status, answers that must not be kept, and answers from
// expired entries while a background refresh fetches the new page.

#include <regex>

#include "harness.hpp"

using namespace kirvo::e2e;

namespace {

constexpr std::uint16_t kPort = 8080;
const std::string kCacheDir = "/var/lib/kirvo/cache/fcache";

std::string runs_dir() { return scratch() + "/runs"; }

// ?k=NAME names the run counter; the other parameters shape the answer. A file NAME.hold makes
// the script wait until it is gone; a file NAME.accel makes it answer with X-Accel-Redirect.
std::string page_script() {
    return "<?php\n"
           "$dir = '" + runs_dir() + "/';\n"
           "$k = preg_replace('/[^A-Za-z0-9_]/', '', $_GET['k'] ?? 'none');\n"
           "file_put_contents($dir . $k, 'x', FILE_APPEND | LOCK_EX);\n"
           "clearstatcache();\n"
           "$n = filesize($dir . $k);\n"
           "while (file_exists($dir . $k . '.hold')) { usleep(20000); clearstatcache(); }\n"
           "if (isset($_GET['status'])) http_response_code((int)$_GET['status']);\n"
           "if (isset($_GET['cookie'])) setcookie('s', 'v');\n"
           "if (isset($_GET['cc'])) header('Cache-Control: ' . $_GET['cc']);\n"
           "if (file_exists($dir . $k . '.accel')) header('X-Accel-Redirect: /elsewhere');\n"
           "echo 'run ', $n, ' at ', hrtime(true);\n"
           "echo ' addr ', $_SERVER['REMOTE_ADDR'], ' port ', $_SERVER['REMOTE_PORT'], ' server ', $_SERVER['SERVER_ADDR'];\n"
           "if (isset($_COOKIE['session'])) echo ' user ', $_COOKIE['session'];\n"
           "echo \"\\n\";\n";
}

std::string site_config(const std::string& root) {
    const std::string php = "    root " + root + ";\n    fastcgi_pass 127.0.0.1:9000;\n    strip_prefix on;\n";
    return "server {\n  listen 8080;\n  server_name fc.test;\n  root " + root + ";\n"
           "  location ^~ /c/ {\n" + php +
           "    fastcgi_cache on;\n    fastcgi_cache_bypass $cookie_nocache;\n    fastcgi_no_cache $cookie_session;\n"
           "  }\n"
           "  location ^~ /min/ {\n" + php + "    fastcgi_cache on;\n    fastcgi_cache_min_uses 3;\n  }\n"
           "  location ^~ /capped/ {\n" + php + "    fastcgi_cache on;\n    fastcgi_max_temp_file_size 1k;\n  }\n"
           "  location ^~ /valid/ {\n" + php + "    fastcgi_cache on;\n    fastcgi_cache_valid 201 10m;\n  }\n"
           "  location ^~ /swr/ {\n" + php +
           "    fastcgi_cache on;\n    fastcgi_cache_background_update on;\n    fastcgi_no_cache $cookie_session;\n"
           "  }\n"
           // Two locations sharing one entry: the live one fills it, the dead one can only fail.
           "  location ^~ /live/ {\n" + php +
           "    fastcgi_cache on;\n    fastcgi_cache_key shared;\n    fastcgi_cache_use_stale error;\n  }\n"
           "  location ^~ /dead/ {\n    root " + root + ";\n    fastcgi_pass 127.0.0.1:9009;\n    strip_prefix on;\n"
           "    fastcgi_cache on;\n    fastcgi_cache_key shared;\n    fastcgi_cache_use_stale error;\n  }\n"
           "  location ^~ /dead-nostale/ {\n    root " + root + ";\n    fastcgi_pass 127.0.0.1:9009;\n"
           "    strip_prefix on;\n    fastcgi_cache on;\n    fastcgi_cache_key shared;\n  }\n"
           "}\n";
}

std::vector<std::string> meta_files() { return cache_meta_files(kCacheDir); }
void expire_entries() { expire_cache_entries(kCacheDir); }

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class FastcgiCache : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_docroot("fcache", {{"page.php", page_script()},
                                        {"big.txt", std::string(2048, 'b')},
                                        {"small.txt", std::string(100, 's')}});
        std::filesystem::remove_all(runs_dir());
        std::filesystem::create_directories(runs_dir());
        ::chmod(runs_dir().c_str(), 0777);
        fpm_.start(9000);
        if (HasFatalFailure()) return;
        write_main_config(main_config(1));
        write_site("fcache", site_config(root_));
        // Each test starts with an empty cache (the tests of one process share /var).
        std::filesystem::remove_all(kCacheDir);
        master_.start();
        ASSERT_TRUE(wait_until([] { return port_open(kPort); }, 90s)) << master_.err();
    }
    void TearDown() override {
        master_.stop();
        fpm_.stop();
    }

    static std::size_t runs(const std::string& k) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(runs_dir() + "/" + k, ec);
        return ec ? 0 : static_cast<std::size_t>(n);
    }
    static ProcessResult get(const std::string& target, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i", "-H", "Host: fc.test"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:8080" + target);
        return curl(args);
    }
    static std::string body_of(const ProcessResult& r) { return response_body(r); }
    // "run N" of an answer's body, 0 without one.
    static int run_of(const ProcessResult& r) {
        const std::string body = body_of(r);
        if (body.rfind("run ", 0) != 0) return 0;
        return std::atoi(body.c_str() + 4);
    }

    std::string root_;
    PhpFpm fpm_;
    KirvoRun master_;
};

TEST_F(FastcgiCache, MissThenHitRunsTheScriptOnce) {
    const ProcessResult miss = get("/c/page.php?k=hit");
    const ProcessResult hit = get("/c/page.php?k=hit");
    EXPECT_EQ(run_of(miss), 1) << miss.out;
    EXPECT_EQ(body_of(hit), body_of(miss));
    EXPECT_EQ(runs("hit"), 1u);
    // A hit takes the response road like an application answer: the common headers are there.
    EXPECT_NE(hit.out.find("x-request-id"), std::string::npos) << hit.out;
    EXPECT_EQ(meta_files().size(), 1u);
}

TEST_F(FastcgiCache, HeadIsAnsweredFromTheEntryButNeverFillsIt) {
    const ProcessResult head = get("/c/page.php?k=head", {"-I"});
    EXPECT_NE(head.out.find("200"), std::string::npos) << head.out;
    EXPECT_EQ(run_of(get("/c/page.php?k=head")), 2);
    EXPECT_EQ(run_of(get("/c/page.php?k=head")), 2);
    get("/c/page.php?k=head", {"-I"});
    EXPECT_EQ(runs("head"), 2u);
}

TEST_F(FastcgiCache, BypassSkipsTheLookupButStores) {
    EXPECT_EQ(run_of(get("/c/page.php?k=byp")), 1);
    EXPECT_EQ(run_of(get("/c/page.php?k=byp", {"-H", "Cookie: nocache=1"})), 2);
    // The bypassed answer replaced the entry.
    EXPECT_EQ(run_of(get("/c/page.php?k=byp")), 2);
    // "0" does not bypass.
    EXPECT_EQ(run_of(get("/c/page.php?k=byp", {"-H", "Cookie: nocache=0"})), 2);
    EXPECT_EQ(runs("byp"), 2u);
}

TEST_F(FastcgiCache, NoCacheCookieKeepsThePageOutOfTheCache) {
    const ProcessResult logged_in = get("/c/page.php?k=nc", {"-H", "Cookie: session=alice"});
    EXPECT_NE(body_of(logged_in).find("user alice"), std::string::npos) << logged_in.out;
    EXPECT_TRUE(meta_files().empty());
    EXPECT_EQ(run_of(get("/c/page.php?k=nc", {"-H", "Cookie: session=alice"})), 2);
    const ProcessResult anonymous = get("/c/page.php?k=nc");
    EXPECT_EQ(run_of(anonymous), 3);
    EXPECT_EQ(body_of(anonymous).find("user"), std::string::npos);
    EXPECT_EQ(run_of(get("/c/page.php?k=nc")), 3);
    EXPECT_EQ(runs("nc"), 3u);
}

TEST_F(FastcgiCache, MinUsesStoresTheThirdAnswer) {
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(run_of(get("/min/page.php?k=min")));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 3, 3}));
    EXPECT_EQ(runs("min"), 3u);
}

TEST_F(FastcgiCache, LifetimeFollowsTheStatus) {
    struct Case {
        std::string target;
        std::string k;
        bool stored;
        std::uint64_t ttl;
    };
    const Case cases[] = {
        // Without validity lines: 200 for 60 s, nothing else.
        {"/c/page.php?k=d200", "d200", true, 60},
        {"/c/page.php?status=201&k=d201", "d201", false, 0},
        // With a line for 201 only: 201 for ten minutes, 200 not at all.
        {"/valid/page.php?status=201&k=v201", "v201", true, 600},
        {"/valid/page.php?k=v200", "v200", false, 0},
        // 3xx and 4xx answers are never stored.
        {"/c/page.php?status=404&k=d404", "d404", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove_all(kCacheDir);
        const std::uint64_t before = unix_seconds();
        get(c.target);
        const std::uint64_t after = unix_seconds();
        get(c.target);
        EXPECT_EQ(runs(c.k), c.stored ? 1u : 2u);
        const std::vector<std::string> metas = meta_files();
        ASSERT_EQ(metas.size(), c.stored ? 1u : 0u);
        if (!c.stored) continue;
        std::smatch m;
        const std::string meta = read_file(metas[0]);
        ASSERT_TRUE(std::regex_search(meta, m, std::regex("\"expires_at\":([0-9]+)"))) << meta;
        const std::uint64_t expires = std::stoull(m[1]);
        EXPECT_GE(expires, before + c.ttl);
        EXPECT_LE(expires, after + c.ttl);
    }
}

TEST_F(FastcgiCache, AnswersLargerThanTheTempFileSizeAreSentWholeButNotStored) {
    for (int i = 0; i < 2; ++i) {
        const ProcessResult big = get("/capped/big.txt");
        EXPECT_EQ(body_of(big), std::string(2048, 'b')) << big.err;
    }
    EXPECT_TRUE(meta_files().empty());
    EXPECT_EQ(body_of(get("/capped/small.txt")), std::string(100, 's'));
    EXPECT_EQ(meta_files().size(), 1u);
    EXPECT_EQ(body_of(get("/capped/small.txt")), std::string(100, 's'));
}

TEST_F(FastcgiCache, AnswersThatForbidKeepingAreNotStored) {
    EXPECT_EQ(run_of(get("/c/page.php?cookie=1&k=sc")), 1);
    EXPECT_EQ(run_of(get("/c/page.php?cookie=1&k=sc")), 2);
    EXPECT_EQ(run_of(get("/c/page.php?cc=private&k=cc")), 1);
    EXPECT_EQ(run_of(get("/c/page.php?cc=private&k=cc")), 2);
    EXPECT_TRUE(meta_files().empty());
}

TEST_F(FastcgiCache, StaleWhileUpdatingServesTheOldPageUntilTheRefreshLands) {
    const ProcessResult first = get("/swr/page.php?k=swr");
    ASSERT_EQ(run_of(first), 1) << first.out;
    expire_entries();
    // The refresh waits on the hold file, so every stale answer below finds it running.
    write_file(runs_dir() + "/swr.hold", "");
    ::chmod((runs_dir() + "/swr.hold").c_str(), 0666);
    const ProcessResult stale = get("/swr/page.php?k=swr");
    EXPECT_EQ(body_of(stale), body_of(first));
    ASSERT_TRUE(wait_until([] { return runs("swr") == 2; })) << runs("swr");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(body_of(get("/swr/page.php?k=swr")), body_of(first));
    std::filesystem::remove(runs_dir() + "/swr.hold");
    ProcessResult refreshed;
    std::string seen;
    ASSERT_TRUE(wait_until([&] {
        refreshed = get("/swr/page.php?k=swr");
        seen += std::to_string(run_of(refreshed)) + " ";
        return run_of(refreshed) == 2;
    })) << seen << "\n" << refreshed.out << "\nruns " << runs("swr") << "\n"
        << read_file("/var/log/kirvo/kirvo-error.log") << read_file("/var/log/kirvo/kirvo.log");
    EXPECT_NE(body_of(refreshed), body_of(first));
    // One refresh ran for all the stale answers.
    EXPECT_EQ(runs("swr"), 2u);
}

TEST_F(FastcgiCache, NoRefreshStartsUnderNoStore) {
    ASSERT_EQ(run_of(get("/swr/page.php?k=ns")), 1);
    expire_entries();
    // A logged-in stale hit gets the stale page but must not refresh the entry with its own.
    const ProcessResult logged_in = get("/swr/page.php?k=ns", {"-H", "Cookie: session=alice"});
    EXPECT_EQ(run_of(logged_in), 1) << logged_in.out;
    // An anonymous stale hit starts the refresh.
    EXPECT_EQ(run_of(get("/swr/page.php?k=ns")), 1);
    ProcessResult refreshed;
    ASSERT_TRUE(wait_until([&] {
        refreshed = get("/swr/page.php?k=ns");
        return run_of(refreshed) >= 2;
    }));
    EXPECT_EQ(run_of(refreshed), 2) << refreshed.out;
    EXPECT_EQ(body_of(refreshed).find("user"), std::string::npos) << refreshed.out;
    EXPECT_EQ(runs("ns"), 2u);
}

TEST_F(FastcgiCache, RefreshSeesTheOriginalClientAddresses) {
    // From 127.0.0.3 to 127.0.0.5: neither is what a refresh without addresses would report.
    auto fetch = [&] {
        std::vector<std::string> args{"-i", "-H", "Host: fc.test", "--interface", "127.0.0.3",
                                      "http://127.0.0.5:8080/swr/page.php?k=addr"};
        return curl(args);
    };
    const ProcessResult first = fetch();
    ASSERT_EQ(run_of(first), 1) << first.out << first.err;
    EXPECT_NE(body_of(first).find("addr 127.0.0.3 "), std::string::npos) << first.out;
    expire_entries();
    const ProcessResult stale = fetch();
    EXPECT_EQ(run_of(stale), 1);
    ProcessResult refreshed;
    ASSERT_TRUE(wait_until([&] {
        refreshed = fetch();
        return run_of(refreshed) == 2;
    }));
    const std::string body = body_of(refreshed);
    EXPECT_NE(body.find("addr 127.0.0.3 "), std::string::npos) << body;
    EXPECT_NE(body.find("server 127.0.0.5"), std::string::npos) << body;
    EXPECT_EQ(body.find(" port 0 "), std::string::npos) << body;
}

TEST_F(FastcgiCache, RefreshedRedirectAnswerIsNotStored) {
    ASSERT_EQ(run_of(get("/swr/page.php?k=xa")), 1);
    expire_entries();
    write_file(runs_dir() + "/xa.accel", "");
    // Each stale answer finds the previous refresh ended without storing, and starts another;
    // a stored redirect answer would be fresh and stop the runs at 2.
    std::vector<ProcessResult> seen;
    ASSERT_TRUE(wait_until([&] {
        seen.push_back(get("/swr/page.php?k=xa"));
        return runs("xa") >= 3;
    })) << runs("xa");
    for (const ProcessResult& r : seen) {
        EXPECT_EQ(run_of(r), 1) << r.out;
        EXPECT_EQ(r.out.find("x-accel-redirect"), std::string::npos) << r.out;
    }
}

TEST_F(FastcgiCache, StaleEntryAnswersWhenTheApplicationIsDown) {
    ASSERT_EQ(run_of(get("/live/page.php?k=down")), 1);
    expire_entries();
    const ProcessResult stale = get("/dead/page.php?k=down");
    EXPECT_EQ(run_of(stale), 1) << stale.out;
    EXPECT_NE(stale.out.find(" 200"), std::string::npos) << stale.out;
    // Without stale answers the failure shows.
    const ProcessResult failed = get("/dead-nostale/page.php?k=down");
    EXPECT_NE(failed.out.find(" 502"), std::string::npos) << failed.out;
}

}  // namespace
