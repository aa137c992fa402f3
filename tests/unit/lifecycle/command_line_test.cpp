/*
 * Follows a command line from its words to the role the program takes. The table passes arguments
 * through parse_command_line and then choose_run_mode, and compares the error, the help flag or
 * the resulting mode, site and path. The later tests call main_entry with a built argv, or
 * run_mode directly, and check exit codes and captured output. Anything that touches the cache
 * does so in a temporary directory handed to run_mode.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "harness.hpp"
#include "lifecycle/command_line.hpp"
#include "lifecycle/run.hpp"

namespace kirvo::lifecycle {
namespace {

using Kind = RunMode::Kind;

// One row of the argument table. The fields are checked in stages: with an error text set nothing
// else is compared, and with help set the mode, site and path are not looked at.
struct ArgCase {
    std::vector<std::string> args;
    const char* worker_env;
    // Expected outcome: an error text, the help, or the mode and path.
    std::string error;
    bool help;
    Kind kind;
    std::string site;
    std::string path;
};

// The path expected when no argument names one.
const std::string DEFAULT_PATH = "/etc/kirvo/kirvo.conf";

// The mode, site and path given here only fill the row, since the loop goes on to the next case
// once the error has been compared.
ArgCase fails(std::vector<std::string> args, std::string error) {
    return {std::move(args), nullptr, std::move(error), false, Kind::Master, "", ""};
}
ArgCase helps(std::vector<std::string> args) { return {std::move(args), nullptr, "", true, Kind::Master, "", ""}; }
// A null worker_env stands for an unset variable, which is a different case from the empty string
// also found in the table.
ArgCase selects(std::vector<std::string> args, const char* worker_env, Kind kind, std::string site = "",
                std::string path = DEFAULT_PATH) {
    return {std::move(args), worker_env, "", false, kind, std::move(site), std::move(path)};
}

// An option that needs a value takes the next word whatever it looks like: "-c -h" clears a site
// called "-h", and "--config -t" reads a file called "-t". Words that are no known option are
// paths, and the last path or site given wins. Among the modes the worker comes before cache
// clearing, and that before the configuration test: "-t -c ALL" clears the cache, but with the
// variable at "1" it is a worker with an empty site.
TEST(CommandLine, ArgumentTable) {
    const std::vector<ArgCase> cases = {
        selects({}, nullptr, Kind::Master),
        fails({"-c"}, "missing site name after -c"),
        fails({"-f"}, "missing path after -f/--config"),
        fails({"--config"}, "missing path after -f/--config"),
        fails({"-t", "-f"}, "missing path after -f/--config"),
        helps({"-h", "-c"}),
        helps({"--help", "-f"}),
        selects({"-c", "-h"}, nullptr, Kind::ClearCache, "-h"),
        selects({"-t"}, nullptr, Kind::Test),
        selects({"-t", "-c", "ALL"}, nullptr, Kind::ClearCache, "ALL"),
        selects({"-t", "-c", "ALL"}, "1", Kind::Worker),
        selects({"-c", "a.test", "-c", "b.test"}, nullptr, Kind::ClearCache, "b.test"),
        selects({"-f", "/x.conf"}, nullptr, Kind::Master, "", "/x.conf"),
        selects({"--config", "-t"}, nullptr, Kind::Master, "", "-t"),
        selects({"one.conf", "two.conf"}, nullptr, Kind::Master, "", "two.conf"),
        selects({"--config=/x.conf"}, nullptr, Kind::Master, "", "--config=/x.conf"),
        selects({"-tc"}, nullptr, Kind::Master, "", "-tc"),
        selects({""}, nullptr, Kind::Master, "", ""),
        selects({"-T"}, nullptr, Kind::Master, "", "-T"),
        selects({"-f", "a.conf", "-t"}, "1", Kind::Worker, "", "a.conf"),
        // Only exactly "1" selects the worker role.
        selects({"-t"}, " 1", Kind::Test),
        selects({"-t"}, "01", Kind::Test),
        selects({"-t"}, "", Kind::Test),
        selects({}, "true", Kind::Master),
    };
    for (const ArgCase& c : cases) {
        // Each argument is bracketed so that an empty one, or one with blanks, can still be seen
        // in a failure message.
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "] ";
        SCOPED_TRACE(label + (c.worker_env ? std::string("KIRVO_WORKER=") + c.worker_env : ""));
        auto line = parse_command_line(c.args);
        if (!c.error.empty()) {
            ASSERT_FALSE(line.ok());
            EXPECT_EQ(line.error().display(), "config error: " + c.error);
            continue;
        }
        ASSERT_TRUE(line.ok()) << line.error().display();
        EXPECT_EQ(line->help, c.help);
        // Reading stops at the help option, so what follows it never had a chance to set a path or
        // a mode.
        if (c.help) continue;
        EXPECT_EQ(line->config_path, c.path);
        // The variable's value comes in as an argument, so the table can try many values without
        // changing the environment of the test process.
        const RunMode mode = choose_run_mode(*line, c.worker_env);
        EXPECT_EQ(mode.kind, c.kind);
        EXPECT_EQ(mode.site, c.site);
    }
}

TEST(CommandLine, HelpText) {
    const std::string text = help_text();
    EXPECT_EQ(text.substr(0, text.find('\n')), "Vessik KIRVO 2.1.3 - High performance web server & reverse proxy");
    EXPECT_NE(text.find("\n\nUsage:\n  kirvo [OPTIONS]\n\nOptions:\n"
                        "  -h, --help            Show this help message and exit\n"
                        "  -f, --config PATH     Path to main config (default: /etc/kirvo/kirvo.conf)\n"
                        "  -t                    Test configuration and exit\n"
                        "  -c SITE|ALL           Clear caches for a specific site or ALL\n\nExamples:\n"
                        "  kirvo -t\n  kirvo -f /etc/kirvo/kirvo.conf\n  kirvo -c "),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n  kirvo -c ALL\n\n"));
}

// Calls the program's entry point in this process. The pointers in argv lead into name and into
// the by-value args, which are writable and outlive the call. For {"-h", "-c"} the count is 3 and
// argv has four elements, the last one null as C and C++ require.
int call_main(std::vector<std::string> args, std::string& out, std::string& err) {
    std::vector<char*> argv;
    std::string name = "kirvo";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around the call, so a test can demand that a message went to one
    // of them and that the other stayed empty.
    const int rc = main_entry(static_cast<int>(args.size() + 1), argv.data());
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return rc;
}

// Errors return 1 and go to standard error with the prefix "Error: ", while help returns 0 and
// goes to standard output.
TEST(MainEntry, ErrorsAndHelp) {
    std::string out, err;
    EXPECT_EQ(call_main({"-c"}, out, err), 1);
    EXPECT_EQ(err, "Error: config error: missing site name after -c\n");
    EXPECT_EQ(out, "");

    EXPECT_EQ(call_main({"-f"}, out, err), 1);
    EXPECT_EQ(err, "Error: config error: missing path after -f/--config\n");

    // Help acts when reached, before the missing value of a later -c is noticed.
    EXPECT_EQ(call_main({"-h", "-c"}, out, err), 0);
    EXPECT_EQ(out, help_text());
    EXPECT_EQ(err, "");
}

TEST(MainEntry, UnreadableConfigurationEndsBeforeAnythingStarts) {
    testing::TempDir dir;
    std::string out, err;
    // An option joined to its path is a path as a whole, and that file does not exist.
    EXPECT_EQ(call_main({"--config=" + dir.path() + "/kirvo.conf"}, out, err), 1);
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_EQ(out, "");
    // Here the path is a bare word after -t, without -f before it.
    EXPECT_EQ(call_main({"-t", dir.path() + "/missing.conf"}, out, err), 1);
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
}

TEST(RunMode, ClearCacheConfirmsAndTestRoleChecksTheMainFile) {
    testing::TempDir dir;
    std::string out;
    ::testing::internal::CaptureStdout();
    // The configuration path does not exist and clearing succeeds all the same, so this mode does
    // not depend on the main file.
    auto cleared = run_mode(RunMode{Kind::ClearCache, "ALL"}, "/nonexistent/kirvo.conf", dir / "cache");
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cleared.ok()) << cleared.error().display();
    EXPECT_EQ(out, "Cache cleared for ALL\n");

    ::testing::internal::CaptureStdout();
    // A site without any cache is confirmed like one that had some, because finding nothing to
    // remove counts as success.
    cleared = run_mode(RunMode{Kind::ClearCache, "nothing-here.test"}, "", dir / "cache");
    out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(out, "Cache cleared for nothing-here.test\n");

    ::testing::internal::CaptureStdout();
    // A refused name must not leave a confirmation on standard output.
    cleared = run_mode(RunMode{Kind::ClearCache, ".."}, "", dir / "cache");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(cleared.ok());
    EXPECT_EQ(out, "");

    testing::write_file(dir / "kirvo.conf", "worker_processes 2;\n");
    ::testing::internal::CaptureStdout();
    auto tested = run_mode(RunMode{Kind::Test, ""}, dir / "kirvo.conf", dir / "cache");
    out = ::testing::internal::GetCapturedStdout();
    // The test checks the fixed directories and reads the page templates and site files too:
    // without them it is no success (the end-to-end tests run it on a whole configuration).
    if (std::filesystem::exists("/etc/kirvo")) GTEST_SKIP() << "host has a configuration installed";
    ASSERT_FALSE(tested.ok());
    // Asking for this directory in the error ties the failure to the fixed location, not merely to
    // some error or other.
    EXPECT_NE(tested.error().display().find("/etc/kirvo"), std::string::npos) << tested.error().display();
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kirvo::lifecycle
