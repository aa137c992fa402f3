// The site-log writer of the test program, in a directory of its own, so that tests can read
// the lines the pipeline writes for a site.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "logging/event_log.hpp"
#include "logging/site_log.hpp"
#include "support.hpp"

namespace kirvo::pipeline::test {

namespace {

std::string g_dir;

// Removes the directory once the writer has stopped, at exit: registered after the logging
// state exists, so it runs before that state goes.
void remove_site_logs() {
    logging::close_site_logs();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

// Starts the writer before the first test (lines queued before it would be dropped), once for
// the whole program however often the tests repeat.
class SiteLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!g_dir.empty()) return;
        char tmpl[] = "/tmp/kirvo-pipeline-logs-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        ASSERT_NE(p, nullptr);
        g_dir = p;
        auto started = logging::init_tracing_in(g_dir, "warn");
        ASSERT_TRUE(started.ok()) << started.error().display();
        std::atexit(remove_site_logs);
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SiteLogEnvironment);

}  // namespace

std::vector<std::string> site_log_lines(std::string_view site) {
    // Reopening writes out every line accepted so far.
    auto flushed = logging::reopen_logs();
    EXPECT_TRUE(flushed.ok()) << flushed.error().display();
    std::vector<std::string> lines;
    std::ifstream in(g_dir + "/kirvo-" + std::string(site) + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kirvo::pipeline::test
