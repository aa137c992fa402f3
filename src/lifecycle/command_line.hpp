#pragma once
// The command line, the role it selects and the usage text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kirvo::lifecycle {

// The role of the process; it never changes.
struct RunMode {
    enum class Kind : std::uint8_t { Master, Worker, Test, ClearCache };
    Kind kind = Kind::Master;
    std::string site;  // ClearCache: the name given to -c as typed ("all" in any case: every site)

    bool operator==(const RunMode&) const = default;
};

// What the arguments asked for.
struct CommandLine {
    bool help = false;  // -h or --help was reached; nothing after it was read
    bool test = false;
    std::optional<std::string> clear_site;
    std::string config_path;
};

// Reads the arguments that follow the program name, left to right.
core::Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The role: worker when `worker_env` (the value of KIRVO_WORKER, null when unset) is exactly
// "1", else cache clearing when -c was given, else the configuration test for -t, else master.
RunMode choose_run_mode(const CommandLine& line, const char* worker_env);

// The usage text, including the final empty line.
std::string help_text();
void print_help();

}  // namespace kirvo::lifecycle
