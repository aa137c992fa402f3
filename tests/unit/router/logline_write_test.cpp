/*
 * Checks the path from the log line writers to the files on disk. It starts logging in a temporary
 * directory, writes for two sites, closes the site logs and compares each file byte for byte.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/event_log.hpp"
#include "logging/site_log.hpp"
#include "router/log_lines.hpp"

using namespace kirvo::router;
namespace logging = kirvo::logging;

// The three writers queue their lines for the site's own file, in order.
TEST(LoglineWrite, LinesReachTheSiteFile) {
    // Logging starts once per process; a second start would end it.
    if (logging::log_handles()) GTEST_SKIP() << "logging already started in this process";
    std::string dir = (std::filesystem::temp_directory_path() / "kirvo-router-log-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so dir holds the real path from here on.
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ASSERT_TRUE(logging::init_tracing_in(dir, "info").ok());

    log_site_access("blog", "https", "/index.html", 200, "192.0.2.7", "18c2f1a9b3e-1f");
    log_site_access("blog", "http", "/x", 404, std::nullopt, "18c2f1a9b3e-20");
    log_site_error("blog", "php script missing: /x.php");
    // The embedded newline is written as it is, so one entry takes two lines in the file.
    log_site_trace("blog", "two\nlines");
    log_site_error("shop", "elsewhere");
    // The lines are only queued so far; closing comes before reading so that the files are
    // complete.
    logging::close_site_logs();

    auto read = [&](const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    EXPECT_EQ(read("kirvo-blog.log"),
              "https blog /index.html 200 ip=192.0.2.7 req=18c2f1a9b3e-1f\n"
              "http blog /x 404 ip=- req=18c2f1a9b3e-20\n"
              "ERROR php script missing: /x.php\n"
              "TRACE two\nlines\n");
    EXPECT_EQ(read("kirvo-shop.log"), "ERROR elsewhere\n");
    // The error code overload keeps a failed cleanup from throwing and failing the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
