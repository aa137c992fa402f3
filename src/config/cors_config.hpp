#pragma once
// A cross-origin resource sharing policy, read from `cors { }` in server and location blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/syntax.hpp"

namespace kirvo::config {

struct CorsConfig {
    std::optional<std::uint64_t> max_age;  // seconds
    std::vector<std::string> allowed_origins;
    std::vector<std::string> allowed_origin_suffixes;
    std::vector<std::string> allowed_methods;
    std::vector<std::string> allowed_headers;
    std::vector<std::string> exposed_headers;
    bool enabled = true;
    bool allow_credentials = false;
    bool auto_options = true;
    bool operator==(const CorsConfig&) const = default;
};

// Always gives a record; list keys append every argument, unknown keys are ignored silently.
CorsConfig parse_cors_block(const ConfigDirective& directive);

}  // namespace kirvo::config
