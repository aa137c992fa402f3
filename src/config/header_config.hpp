#pragma once
// Header lines shared by server and location blocks.

#include <string>

namespace kirvo::config {

// One `add_header` line: added to responses by the response header policy.
struct HeaderConfig {
    std::string name;
    std::string value;
    // Added whatever the response status; otherwise the header policy decides by status.
    bool always = false;

    bool operator==(const HeaderConfig&) const = default;
};

// One `proxy_set_header` line: the value is a template rendered per request.
struct ProxyHeaderConfig {
    std::string name;
    std::string value;

    bool operator==(const ProxyHeaderConfig&) const = default;
};

}  // namespace kirvo::config
