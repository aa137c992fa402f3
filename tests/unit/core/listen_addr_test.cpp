/*
 * Table tests for the two functions that work on the text of a listen entry: one completes it to
 * an address, the other gets the port from it. Each row is traced by its input, so a failing row
 * names itself while the others still run. The last test ties both together by asking for the same
 * port before and after normalizing.
 */
#include "core/listen_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kirvo::core {
namespace {

TEST(NormalizeListenAddr, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"443", "0.0.0.0:443"},
        {"", "0.0.0.0:"},
        {"localhost", "0.0.0.0:localhost"},
        {" 443 ", "0.0.0.0: 443 "},
        {"0.0.0.0:8080", "0.0.0.0:8080"},
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"[::]:443", "[::]:443"},
        {"[::1]", "[::1]"},
        {"[", "["},
        {"*:8443", "*:8443"},
        // Anything with ":" or "[" stays exactly as written, blanks included.
        {" 0.0.0.0:80 ", " 0.0.0.0:80 "},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalize_listen_addr(c.in), c.out);
    }
}

TEST(ParseListenPort, Table) {
    struct Case {
        std::string in;
        std::optional<std::uint16_t> port;
    };
    const auto none = std::nullopt;
    // Without a colon, the trimmed text must be all digits. Otherwise the port follows the last
    // colon, where a plus sign is accepted, so "a:b:8080" gives 8080. After a bracketed host the
    // rest must be a colon and one number, hence none for "[::1]:44:3". Port 0 is a result,
    // distinct from none.
    const std::vector<Case> cases = {
        {"443", 443},
        {"0", 0},
        {"65535", 65535},
        {"65536", none},
        {"99999", none},
        {" 443 ", 443},
        {"\xC2\xA0" "8080\xE3\x80\x80", 8080},
        {"", none},
        {"   ", none},
        {"+443", none},  // not all digits and no ":"
        {"*:8443", 8443},
        {"*:+80", 80},
        {"*:", none},
        {"*:x", none},
        {"*8443", none},
        {"[::1]:443", 443},
        {"[::]:8443", 8443},
        {"[::1]", none},
        {"[::1]:", none},
        {"[::1]x443", none},
        {"[::1]443", none},
        {"[::1", none},
        {"[::1]:44:3", none},
        {"0.0.0.0:80", 80},
        {"0.0.0.0:65536", none},
        {"127.0.0.1:+80", 80},
        {"127.0.0.1:8o", none},
        {"127.0.0.1:", none},
        {"localhost", none},
        {"::1", 1},
        {"a:b:8080", 8080},
        {"0.0.0.0:80 ", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_listen_port(c.in), c.port);
    }
}

// Planning looks the port up in the entry's text first, then in its normalized form.
TEST(ParseListenPort, AgreesWithNormalizedForm) {
    for (const char* in : {"443", "*:8443", "[::]:443", "0.0.0.0:80"}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(parse_listen_port(normalize_listen_addr(in)), parse_listen_port(in));
    }
}

}  // namespace
}  // namespace kirvo::core
