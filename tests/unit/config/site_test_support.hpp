#pragma once
// Shared utilities for the server, location and site-loader tests: blocks from configuration text and
// scratch directories.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "config/location_parser.hpp"
#include "config/server_parser.hpp"
#include "config/syntax.hpp"
#include "support/temp_dir.hpp"

namespace kirvo::config::testing {

// The first top-level directive of `text`.
inline ConfigDirective first_directive(std::string_view text) {
    auto top = parse_nginx_text(text, "test.conf");
    EXPECT_TRUE(top.ok()) << (top.ok() ? "" : top.error().display());
    if (!top.ok() || top->empty()) return {};
    return top->front();
}

// parse_server_config of "server { BODY }".
inline core::Result<SiteConfig> parse_server(std::string_view body, std::string name = "test",
                                             const ParseContext& ctx = {}) {
    return parse_server_config(first_directive("server {\n" + std::string(body) + "\n}\n"), std::move(name), ctx);
}

// A server block that must parse.
inline SiteConfig server(std::string_view body, std::string name = "test", const ParseContext& ctx = {}) {
    auto site = parse_server(body, std::move(name), ctx);
    EXPECT_TRUE(site.ok()) << (site.ok() ? "" : site.error().display());
    return site.ok() ? std::move(site).value() : SiteConfig{};
}

// The text of the ConfigError a server block must fail with.
inline std::string server_error(std::string_view body, std::string name = "test") {
    auto site = parse_server(body, std::move(name));
    EXPECT_FALSE(site.ok());
    if (site.ok()) return "";
    EXPECT_EQ(site.error().kind(), core::KirvoError::Kind::ConfigError);
    return site.error().text();
}

// parse_location_config of "location /x { BODY }" with no inherited values.
inline RouteConfig location(std::string_view body, const ParseContext& ctx = {}) {
    auto route = parse_location_config(first_directive("location /x {\n" + std::string(body) + "\n}\n"),
                                       std::nullopt, std::nullopt, ctx);
    EXPECT_TRUE(route.ok()) << (route.ok() ? "" : route.error().display());
    return route.ok() ? std::move(route).value() : RouteConfig{};
}

// A fresh scratch directory (removed with its content) that writes the files a test needs.
class TempDir : public kirvo::test::TempDir {
public:
    std::string file(std::string_view name) const { return *this / name; }

    void write(std::string_view name, std::string_view content) const {
        std::ofstream out(file(name), std::ios::binary);
        out << content;
    }
};

}  // namespace kirvo::config::testing
