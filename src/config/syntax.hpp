#pragma once
// The nginx-style configuration syntax: the directive tree every configuration file is read
// into, and the reader that builds it (tokens, blocks, include expansion).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kirvo::config {

// One node of a parsed file. `children` is absent when the directive ended with ";" and
// present (maybe empty) when it ended with a block; walkers treat absent and empty alike.
// `file` and `line` say where the directive was written (an included file names itself), for
// warnings; they take no part in comparing two trees.
struct ConfigDirective {
    ConfigDirective() = default;
    // Built by hand (tests, synthesised blocks): no place recorded.
    ConfigDirective(std::string n, std::vector<std::string> a = {},
                    std::optional<std::vector<ConfigDirective>> c = std::nullopt)
        : name(std::move(n)), args(std::move(a)), children(std::move(c)) {}

    std::string name;
    std::vector<std::string> args;
    std::optional<std::vector<ConfigDirective>> children;
    std::string file;       // as shown in messages (display_path); empty when unknown
    std::size_t line = 0;   // of the directive's name, from 1; 0 when unknown

    bool operator==(const ConfigDirective& o) const {
        return name == o.name && args == o.args && children == o.children;
    }
};

// The children of a block directive, or an empty list.
const std::vector<ConfigDirective>& children_of(const ConfigDirective& d) noexcept;

// Reads, parses and expands the includes of the file at `path`. Errors are ConfigError:
// "failed to parse nginx config {path}: {reason}" or "failed to resolve includes: {reason}".
core::Result<std::vector<ConfigDirective>> parse_nginx_file(const std::string& path);

// The same for text already in memory; `path` names it in messages and gives the base
// directory of relative include patterns (so "x.conf" resolves includes against the
// working directory). Handy for tests: parse_nginx_text("server { listen 80; }", "t.conf").
core::Result<std::vector<ConfigDirective>> parse_nginx_text(std::string_view text, const std::string& path);

// The list the main and site loaders walk: the top-level directives in file order, then the
// children of every top-level block named "http" (ASCII case ignored), block after block.
// Only one level is lifted.
std::vector<const ConfigDirective*> with_http_children(const std::vector<ConfigDirective>& top);

}  // namespace kirvo::config
