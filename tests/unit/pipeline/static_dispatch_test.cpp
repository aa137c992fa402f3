// The static back end plugged into the pipeline: files come back through handle_request.
#include "pipeline/static_dispatch.hpp"

#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "pipeline/app_state.hpp"
#include "pipeline/handler.hpp"
#include "support.hpp"

namespace kirvo::pipeline {
namespace {

using namespace test;

class StaticDispatchTest : public ::testing::Test {
protected:
    StaticDispatchTest() {
        write_file(www / "index.html", "home page");
        write_file(www / "docs/guide.txt", "guide text");
        write_file(www / "info.php", "<?php echo 1;");
        config::SiteConfig s;
        s.name = "main";
        s.server_name = {"example.com"};
        s.listen = {listen_on("127.0.0.1:8080")};
        config::RouteConfig root = static_location("/", www.path());
        root.index = {"index.html"};
        s.location = {root};
        AppStateParts parts;
        parts.router = build({s}, ip_lists.path());
        parts.acme_challenge_root = acme.path();
        Dispatchers d = Dispatchers::unavailable();
        // As a worker sets it up: the answering form serves, the awaitable one stands by.
        d.static_files = make_static_dispatcher(pool);
        d.static_files_step = make_static_step_dispatcher(pool);
        parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
        state = make_app_state(std::move(parts));
        c.set_peer_addr("192.0.2.1");
        c.set_local_addr("127.0.0.1");
        c.local_port = 8080;
        c.listener = "127.0.0.1:8080";
    }
    ~StaticDispatchTest() override { pool->join(); }

    core::Result<core::Response> get(std::string target) {
        return run(handle_request(request("GET", std::move(target), {{"host", "example.com"}}), c, *state));
    }

    TempDir www, acme, ip_lists;
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(1);
    std::shared_ptr<AppState> state;
    core::ConnInfo c;
};

std::uint64_t file_length(const core::Response& r) {
    if (const auto* f = r.body.file()) return f->length;
    if (const auto* b = r.body.bytes()) return b->size();
    return 0;
}

TEST_F(StaticDispatchTest, FilesIndexAndMissingPaths) {
    struct Case {
        std::string target;
        std::uint16_t status;
        std::uint64_t length;  // body length, 0 when not checked
    } cases[] = {
        {"/docs/guide.txt", 200, 10},
        {"/", 200, 9},
        {"/missing.txt", 404, 0},
        {"/docs", 301, 0},
        {"/../../etc/passwd", 400, 0},  // climbs above the root: no path to serve
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.target);
        auto r = get(tc.target);
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, tc.status);
        if (tc.length) {
            EXPECT_EQ(file_length(*r), tc.length);
        }
        EXPECT_TRUE(r->headers.contains("x-request-id"));
        EXPECT_TRUE(r->headers.contains("server"));
    }
}

TEST_F(StaticDispatchTest, PhpFileWithoutPhpLocationIsNeverRun) {
    // No PHP location: the static road never hands a script to a FastCGI back end.
    auto r = get("/info.php");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(file_length(*r), 13u);
}

// On a site with a PHP location, a script the static road finds is run by a PHP location or not
// at all: when none takes its path, it is not found (its source never leaves as a file).
TEST(StaticDispatchScripts, AScriptNoPhpLocationTakesIsNotFound) {
    TempDir www;
    write_file(www / "info.php", "<?php echo 'SOURCE';");
    write_file(www / "lib/x.PHP", "<?php // SOURCE");
    write_file(www / "docs/index.php", "<?php // SOURCE");
    write_file(www / "page.txt", "plain page");
    auto pool = std::make_shared<boost::asio::thread_pool>(1);
    AppStateParts parts;
    Dispatchers d = Dispatchers::unavailable();
    d.static_files = make_static_dispatcher(pool);
    d.static_files_step = make_static_step_dispatcher(pool);
    parts.dispatchers = std::make_shared<const Dispatchers>(std::move(d));
    auto state = state_from_text("server {\n listen 127.0.0.1:8080;\n server_name example.com;\n root " + www.path() +
                                     ";\n location / { index index.php; try_files $uri $uri/ /info.php; }\n"
                                     " location ^~ /app/ { fastcgi_pass 127.0.0.1:9; }\n}\n",
                                 std::move(parts));
    const core::ConnInfo c = test_conn();
    for (const char* target : {"/info.php", "/lib/x.PHP", "/docs/", "/docs/index.php", "/nothing"}) {
        SCOPED_TRACE(target);
        auto r = run(handle_request(request("GET", target, {{"host", "example.com"}}), c, *state));
        ASSERT_TRUE(r.ok()) << r.error().display();
        EXPECT_EQ(r->status, 404);
        EXPECT_EQ(body_text(*r).find("SOURCE"), std::string::npos);
        EXPECT_EQ(r->body.file(), nullptr);
    }
    auto page = run(handle_request(request("GET", "/page.txt", {{"host", "example.com"}}), c, *state));
    ASSERT_TRUE(page.ok()) << page.error().display();
    EXPECT_EQ(page->status, 200);
    pool->join();
}

}  // namespace
}  // namespace kirvo::pipeline
