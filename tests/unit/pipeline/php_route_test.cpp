/*
 * Checks how a PHP route is turned into the settings and the request handed to the FastCGI side.
 * Each settings test builds a route with php_route, passes it to fastcgi_request_config and reads
 * back the index order, header lists, limits and timeouts. The last test builds a request directly
 * and checks that it points at the caller's headers.
 */
#include <gtest/gtest.h>

#include "pipeline/php_route.hpp"

namespace kirvo::pipeline {
namespace {

// Builds a route with a PHP backend. The send timeout is set to 7 here so that the settings test
// can recognise it as 7 seconds.
router::Route php_route(std::optional<std::string> php_index, std::vector<std::string> index) {
    router::Route r;
    config::PhpFpmConfig php;
    php.index = std::move(php_index);
    php.send_timeout = 7;
    r.backend.value = router::RouteBackend::Php{"/srv/www", php};
    r.index = std::move(index);
    return r;
}

// The PHP index is tried ahead of the location's list unless that list already names it, in which
// case the list's own order stands. The comparison is case-sensitive, so "Index.php" is added in
// front of "index.php".
TEST(FastcgiRequestConfig, PhpIndexGoesFirstUnlessListed) {
    struct Case {
        std::optional<std::string> php_index;
        std::vector<std::string> index;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"index.php", {"a.php", "index.php"}, {"a.php", "index.php"}},
        {"main.php", {"a.php", "index.php"}, {"main.php", "a.php", "index.php"}},
        {std::nullopt, {"a.php"}, {"a.php"}},
        {"Index.php", {"index.php"}, {"Index.php", "index.php"}},
    };
    for (const Case& c : cases) {
        // Kept as a named local so that the route outlives the config made from it.
        const router::Route route = php_route(c.php_index, c.index);
        const php_fpm::FastcgiRequestConfig cfg = fastcgi_request_config(route);
        std::vector<std::string> tried;
        // Rebuilds the order in which files are tried: the separate first entry, if set, then the
        // list.
        if (cfg.index_first) tried.push_back(*cfg.index_first);
        tried.insert(tried.end(), cfg.index.begin(), cfg.index.end());
        EXPECT_EQ(tried, c.want);
    }
}

TEST(FastcgiRequestConfig, CopiesTheLocationSettings) {
    router::Route r = php_route(std::nullopt, {});
    r.fastcgi_pass_header = {"X-A"};
    r.fastcgi_hide_header = {"X-B"};
    r.fastcgi_ignore_headers = {"X-C"};
    r.fastcgi_request_buffering = false;
    r.fastcgi_catch_stderr = true;
    // The buffer settings are optional and must exist before a field in them is set; a route
    // without them yields no output limit, as the last check shows.
    r.buffers = config::BufferConfig{};
    r.buffers->fastcgi_max_temp_file_size = 4096;
    const php_fpm::FastcgiRequestConfig cfg = fastcgi_request_config(r);
    EXPECT_EQ(*cfg.pass_header, std::vector<std::string>{"X-A"});
    EXPECT_EQ(*cfg.hide_header, std::vector<std::string>{"X-B"});
    EXPECT_EQ(*cfg.ignore_headers, std::vector<std::string>{"X-C"});
    EXPECT_FALSE(cfg.request_buffering);
    EXPECT_TRUE(cfg.catch_stderr);
    EXPECT_EQ(cfg.output_limit, std::optional<std::uint64_t>(4096));
    EXPECT_EQ(cfg.send_timeout, std::chrono::seconds(7));
    EXPECT_EQ(fastcgi_request_config(php_route(std::nullopt, {})).output_limit, std::nullopt);
}

TEST(BuildFastcgiRequest, RefersToTheHeadersAndAttachesThePath) {
    core::HeaderMap h;
    h.append("set-cookie", "a=1");
    h.append("set-cookie", "b=2");
    FastcgiRequest with = build_fastcgi_request("POST", "/x.php?q=1", core::HttpVersion::Http2, h, nullptr, "/pretty");
    EXPECT_EQ(with.request.method, "POST");
    EXPECT_EQ(with.request.target, "/x.php?q=1");
    // The request holds the address of the caller's map, not a copy, so the map must outlive it.
    // Repeated fields therefore stay separate: both set-cookie values are still there.
    ASSERT_EQ(with.headers, &h);
    EXPECT_EQ(with.headers->get_all("set-cookie").size(), 2u);
    EXPECT_EQ(with.rewritten_path, std::optional<std::string>("/pretty"));
    EXPECT_EQ(build_fastcgi_request("GET", "/", core::HttpVersion::Http11, h, nullptr, std::nullopt).rewritten_path,
              std::nullopt);
}

}  // namespace
}  // namespace kirvo::pipeline
