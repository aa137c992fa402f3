/*
 * Pins the coding of URI paths in both directions with tables of input and expected text. Decoding
 * gives no value for a broken escape, while encoding gives a string for each input. The encoding
 * table also decodes its own results, so a change to the decoder can fail it too.
 */
#include "core/uri_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kirvo::core {
namespace {

TEST(UriPaths, PercentDecodingOfARequestPath) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // An escape needs two hex digits, in either case. The explicit length 3 keeps the NUL that
    // `%00` yields; a plain literal would end before it.
    const std::vector<Case> cases = {
        {"/a/b", "/a/b"},
        {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
        {"/.%65nv", "/.env"},
        {"/dir%2fb.txt", "/dir/b.txt"},
        {"/%2e%2E/x", "/../x"},
        {"/a%2520", "/a%20"},  // decoded once only
        {"/a%00", std::string("/a\0", 3)},
        {"/a%", std::nullopt},
        {"/a%4", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%4g", std::nullopt},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode_path(c.in), c.out);
    }
}

TEST(UriPaths, EncodingADecodedPathForTheWire) {
    struct Case {
        std::string in;
        std::string out;
    };
    // `%` itself has to be escaped, or `/100%` would not survive the decoding below.
    const std::vector<Case> cases = {
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
        {"/!$&'()*+,;=:@", "/!$&'()*+,;=:@"},
        {"/a b", "/a%20b"},
        {"/100%", "/100%25"},
        {"/a?b#c", "/a%3Fb%23c"},
        {"/\\evil", "/%5Cevil"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {"/\"<>[]^`{|}", "/%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
        {"", ""},
        {" /a", "%20/a"},
        {"/a/b ", "/a/b%20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode_uri_path(c.in), c.out);
        // What goes out decodes to what came in.
        EXPECT_EQ(percent_decode_path(encode_uri_path(c.in)), c.in);
    }
}

}  // namespace
}  // namespace kirvo::core
