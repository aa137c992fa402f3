/*
 * Checks how file extensions and paths are turned into Content-Type values. Configured types are
 * first normalized as header values, then update_mime_map installs them as the table shared by the
 * whole process, and lookups by extension or path read from it. Since that table outlives a single
 * test, tests that install one use the fixture that restores the built-in pairs. Bad pairs are
 * skipped, and an extension without an entry gives "application/octet-stream".
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "router/mime.hpp"

using namespace kirvo::router;
namespace logging = kirvo::logging;

namespace {

// Puts the built-in table back after tests that install their own.
class MimeTableTest : public ::testing::Test {
protected:
    void TearDown() override { update_mime_map({}); }
};

}  // namespace

TEST(MimeNormalize, HeaderValues) {
    struct Case {
        std::string type;
        std::optional<std::string> value;
    };
    // Text types without a charset get "; charset=utf-8", and an existing charset is kept in
    // whatever case it was written. Nothing means that the value holds a control character and
    // cannot be used, whereas an empty type is valid and stays empty.
    const std::vector<Case> cases = {
        {"text/html", "text/html; charset=utf-8"},
        {"text/html;charset=latin1", "text/html;charset=latin1"},
        {"TEXT/Plain", "TEXT/Plain; charset=utf-8"},
        {"text/css; CHARSET=utf-8", "text/css; CHARSET=utf-8"},
        {"  image/png \t", "image/png"},
        {"\xE2\x80\x83image/png\xC2\xA0", "image/png"},  // Unicode spaces trimmed too
        {"application/json", "application/json"},
        {"text/\x01plain", std::nullopt},
        {"image/png\x7F", std::nullopt},
        {"image/\xC3\xA9", "image/\xC3\xA9"},  // bytes from 0x80 are allowed
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(normalized_mime_header_value(c.type), c.value);
    }
}

TEST(MimeNormalize, BuiltInTable) {
    MimeTable t = default_mime_map();
    // The fallback test further down expects the same count, so a change to the built-in table has
    // to be made in both places.
    EXPECT_EQ(t.size(), 30u);
    EXPECT_EQ(t.at("html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.at("gz"), "application/gzip");
    EXPECT_EQ(t.at("mov"), "video/quicktime");
}

// The common web types as registered with IANA: browsers check these (module scripts need a
// JavaScript type, streaming WebAssembly compilation needs application/wasm).
TEST(MimeNormalize, BuiltInWebTypesAreTheRegisteredOnes) {
    const MimeTable t = default_mime_map();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"json", "application/json"},
        {"webmanifest", "application/manifest+json"},
        {"avif", "image/avif"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"svg", "image/svg+xml"},
        {"css", "text/css; charset=utf-8"},
    };
    for (const auto& [ext, type] : cases) {
        SCOPED_TRACE(ext);
        ASSERT_TRUE(t.contains(ext));
        EXPECT_EQ(t.at(ext), type);
    }
}

TEST_F(MimeTableTest, LookupsOnTheBuiltInTable) {
    update_mime_map({});  // an empty configuration installs the built-in pairs
    struct Case {
        std::string ext;
        std::string value;
    };
    // Leading dots are dropped and case is ignored, so "..Html" is looked up as "html". If nothing
    // remains after the dots, the default type is returned.
    const std::vector<Case> cases = {
        {"png", "image/png"},           {".PNG", "image/png"},        {"..Html", "text/html; charset=utf-8"},
        {"unknownext", "application/octet-stream"},                   {"", "application/octet-stream"},
        {"...", "application/octet-stream"},
        {std::string(40, 'x'), "application/octet-stream"},  // longer than any stack buffer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(mime_header_for_extension(c.ext), c.value);
    }
}

TEST_F(MimeTableTest, ConfiguredTable) {
    // Created before the update, so that the warnings raised while the table is installed are
    // recorded.
    logging::EventCapture cap;
    update_mime_map({
        {"html", "text/html"},
        {".JSON", "application/json"},
        {"...", "text/plain"},
        {"bad", "text/\x01x"},
        {"latin", "text/html;charset=latin1"},
        {"TXT", "TEXT/Plain"},
    });
    const MimeTable& t = mime_map();
    // Six pairs go in and four remain: "..." has no extension left once its dots are removed, and
    // "bad" has a control character in its type. ".JSON" and "TXT" are stored under "json" and
    // "txt".
    EXPECT_EQ(t.size(), 4u);
    EXPECT_EQ(t.at("html"), "text/html; charset=utf-8");
    EXPECT_EQ(t.at("json"), "application/json");
    EXPECT_EQ(t.at("latin"), "text/html;charset=latin1");
    EXPECT_EQ(t.at("txt"), "TEXT/Plain; charset=utf-8");
    EXPECT_FALSE(t.contains("bad"));
    // The configured table replaces the built-in one whole.
    EXPECT_EQ(mime_header_for_extension("png"), "application/octet-stream");

    std::vector<std::string> warned;
    for (const auto& e : cap.events()) {
        // Other events may be captured too, so only the message under test is counted.
        if (e.message != "skipping invalid mime type value") continue;
        EXPECT_EQ(e.level, logging::Level::Warn);
        // The "?" makes an event without the field fail the comparison below, instead of reading
        // an empty optional.
        warned.push_back(e.field("extension") ? *e.field("extension") : "?");
    }
    EXPECT_EQ(warned, std::vector<std::string>{"bad"});  // "..." is dropped without a message
}

TEST_F(MimeTableTest, TableOfOnlyInvalidPairsFallsBackToBuiltIn) {
    logging::EventCapture cap;
    // The first pair has no extension after its dot and the second has a newline in its type. With
    // both dropped nothing is left to install, which is treated like an empty configuration.
    update_mime_map({{".", "text/plain"}, {"x", "a\nb"}});
    EXPECT_EQ(mime_map().size(), 30u);
    EXPECT_EQ(mime_header_for_extension("css"), "text/css; charset=utf-8");
    EXPECT_TRUE(cap.has(logging::Level::Warn, "skipping invalid mime type value"));
}

TEST_F(MimeTableTest, ValuesStayValidAfterReplacement) {
    update_mime_map({{"a", "text/a"}});
    // This view is held across the next update on purpose. The text behind a returned value must
    // outlive the table it came from, because a caller may still be using it when the
    // configuration changes.
    std::string_view before = mime_header_for_extension("a");
    update_mime_map({{"a", "text/b"}});
    EXPECT_EQ(before, "text/a; charset=utf-8");
    EXPECT_EQ(mime_header_for_extension("a"), "text/b; charset=utf-8");
}

TEST_F(MimeTableTest, MimeFromPaths) {
    update_mime_map({});
    struct Case {
        std::string path;
        std::string type;
    };
    // Only the last path segment counts, and in it only the text after the last dot:
    // "archive.tar.gz" is looked up as "gz". A trailing slash is ignored, so "/a/b.png/" is still
    // an image, and a name ending in a dot has no extension.
    const std::vector<Case> cases = {
        {"/a/INDEX.HTML", "text/html; charset=utf-8"},
        {"/a/index.html", "text/html; charset=utf-8"},
        {"/a/archive.tar.gz", "application/gzip"},
        {"/a/README", "application/octet-stream"},
        {"/a/.hidden", "application/octet-stream"},
        {"/a/file.", "application/octet-stream"},
        {"/a/..", "application/octet-stream"},
        {"/a.d/README", "application/octet-stream"},  // a dot in a directory does not count
        {"/a/..css", "text/css; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"/a/b.png/", "image/png"},
        {"/a/b.\xFF", "application/octet-stream"},  // not UTF-8: no extension
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mime_for_path(c.path), c.type);
    }
}
