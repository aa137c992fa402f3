/*
 * Checks the text of a site access line, which joins scheme, site, path, status, client address
 * and request id with single spaces.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "router/log_lines.hpp"

using namespace kirvo::router;

TEST(LoglineFormat, AccessLines) {
    struct Case {
        std::string scheme, site, path;
        std::uint16_t status;
        std::optional<std::string> client;
        std::string request_id;
        std::string line;
    };
    // An absent client prints as "-", while a present but empty one leaves "ip=" bare. The status
    // is printed as a plain number without padding or a range check, so 0 and 65535 both pass
    // through.
    const std::vector<Case> cases = {
        {"https", "blog", "/index.html", 200, "192.0.2.7", "18c2f1a9b3e-1f",
         "https blog /index.html 200 ip=192.0.2.7 req=18c2f1a9b3e-1f"},
        {"http", "blog", "/missing", 404, std::nullopt, "18c2f1a9b3e-20", "http blog /missing 404 ip=- req=18c2f1a9b3e-20"},
        {"http", "s", "/a b?\"q\"", 0, "::1", "-", "http s /a b?\"q\" 0 ip=::1 req=-"},  // path unchanged
        {"https", "s", "/", 65535, "", "1-0", "https s / 65535 ip= req=1-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<std::string_view> client;
        if (c.client) client = *c.client;
        EXPECT_EQ(format_site_access_line(c.scheme, c.site, c.path, c.status, client, c.request_id), c.line);
    }
}
