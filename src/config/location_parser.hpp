#pragma once
// Reading `location` blocks of a server block, nested ones included.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "config/route_config.hpp"
#include "config/syntax.hpp"
#include "core/error.hpp"

namespace kirvo::config {

// One location block. `inherited_root` is the server root seen so far (or the parent
// location's root for a nested block) and fills `root` when the block sets neither `root` nor
// `alias`; `inherited_sendfile_max_chunk` likewise fills `sendfile_max_chunk`. Unknown
// directives are warned about with scope "location". The only error is ConfigError
// "location block missing path".
core::Result<RouteConfig> parse_location_config(const ConfigDirective& directive,
                                                const std::optional<std::string>& inherited_root,
                                                std::optional<std::uint64_t> inherited_sendfile_max_chunk,
                                                const ParseContext& ctx);

// The locations nested inside `directive`, flattened depth-first: each child, then everything
// nested in it, then its next sibling. A child hands its own root (or the one it inherited) to
// its children; the chunk size handed down is always the server's.
core::Result<std::vector<RouteConfig>> parse_nested_location_configs(
    const ConfigDirective& directive, const std::optional<std::string>& inherited_root,
    std::optional<std::uint64_t> inherited_sendfile_max_chunk, const ParseContext& ctx);

}  // namespace kirvo::config
