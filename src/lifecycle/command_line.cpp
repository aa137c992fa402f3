/*
 * Turns the arguments into a CommandLine, derives the run mode from it and supplies the help text.
 * Parsing only records what was asked for and does not check that a path or site exists.
 */
#include "lifecycle/command_line.hpp"

#include <cstdio>
#include <cstring>

#include "core/branding.hpp"
#include "core/paths.hpp"

namespace kirvo::lifecycle {

// Every element is examined, so `args` must not include the program name, which would be taken for
// a configuration path. When several paths are given, the last one wins.
core::Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    CommandLine line;
    line.config_path = std::string(core::MAIN_CONFIG_PATH);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Returns at once, so later arguments are not examined, faulty ones included.
        if (arg == "-h" || arg == "--help") {
            line.help = true;
            return line;
        }
        if (arg == "-t") {
            line.test = true;
        } else if (arg == "-c") {
            if (i + 1 == args.size()) return core::KirvoError::config("missing site name after -c");
            // The next argument is taken whatever it looks like: -c -h names the site "-h" and
            // shows no help.
            line.clear_site = args[++i];
        } else if (arg == "-f" || arg == "--config") {
            if (i + 1 == args.size()) return core::KirvoError::config("missing path after -f/--config");
            line.config_path = args[++i];
        } else {
            // Anything unrecognised is a configuration path, "--config=x" and "-tc" included.
            line.config_path = arg;
        }
    }
    return line;
}

// The order of the tests is the precedence: with both -t and -c the cache is cleared and no test
// is run. `help` is not considered here, so the caller has to act on it first.
RunMode choose_run_mode(const CommandLine& line, const char* worker_env) {
    if (worker_env != nullptr && std::strcmp(worker_env, "1") == 0) return RunMode{RunMode::Kind::Worker, {}};
    if (line.clear_site) return RunMode{RunMode::Kind::ClearCache, *line.clear_site};
    if (line.test) return RunMode{RunMode::Kind::Test, {}};
    return RunMode{RunMode::Kind::Master, {}};
}

std::string help_text() {
    std::string text;
    text += core::BRAND;
    text += " ";
    text += core::VERSION;
    text += " - High performance web server & reverse proxy\n";
    text +=
        "\n"
        "Usage:\n"
        "  kirvo [OPTIONS]\n"
        "\n"
        "Options:\n"
        "  -h, --help            Show this help message and exit\n"
        "  -f, --config PATH     Path to main config (default: /etc/kirvo/kirvo.conf)\n"
        "  -t                    Test configuration and exit\n"
        "  -c SITE|ALL           Clear caches for a specific site or ALL\n"
        "\n"
        "Examples:\n"
        "  kirvo -t\n"
        "  kirvo -f /etc/kirvo/kirvo.conf\n"
        "  kirvo -c example.com\n"
        "  kirvo -c ALL\n"
        "\n";
    return text;
}

void print_help() {
    const std::string text = help_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace kirvo::lifecycle
