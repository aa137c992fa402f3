/*
 * Checks directory listings from their smallest pieces upward: href encoding, the parent link,
 * filling in the page template, then a real directory read on a thread pool. The string tests hand
 * names straight to autoindex_page and compare the exact HTML, so no disk is involved.
 * autoindex_dir then runs the same steps over a temporary tree and returns a full response or an
 * I/O error. The last test drops to read_directory_names and runs it from several threads on one
 * shared handle.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>

#include "static/autoindex.hpp"
#include "static_fixture.hpp"

using namespace kirvo;
using namespace kirvo::router;
using kirvo::test::TempTree;

namespace {

// Sets only the listing template; the other fields of Pages keep their defaults.
config::Pages with_template(std::string text) {
    config::Pages p;
    p.autoindex_html = std::move(text);
    return p;
}

// With nothing but the placeholder in the template, the page equals the entry list, so tests can
// compare it whole.
const config::Pages ENTRIES_ONLY = with_template("{{ENTRIES}}");

// Unreserved characters pass through and every other byte becomes a percent sign and two
// upper-case hex digits. A slash is encoded too, since a name must stay one path segment. The two
// UTF-8 bytes of é give two escapes.
TEST(Autoindex, EncodesHrefNames) {
    EXPECT_EQ(encode_href_name("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(encode_href_name(" a/b?"), "%20a%2Fb%3F");
    EXPECT_EQ(encode_href_name("é"), "%C3%A9");
}

TEST(Autoindex, SortsByEncodedName) {
    // The encoded names compare as "%20a", "B", "b" by byte value (0x25, 0x42, 0x62), so upper
    // case sorts before lower case.
    const std::string page = autoindex_page({"b", "B", " a"}, ENTRIES_ONLY, "/", test::test_page_maker());
    EXPECT_EQ(page,
              "<li><a href=\"/%20a\"> a</a></li>\n"
              "<li><a href=\"/B\">B</a></li>\n"
              "<li><a href=\"/b\">b</a></li>\n");
}

// The same name is written twice under different rules: percent-encoded in the href and
// HTML-escaped in the visible text. Paths with and without a trailing slash both give exactly one
// slash before the name.
TEST(Autoindex, EscapesNamesAndPaths) {
    const auto maker = test::test_page_maker();
    EXPECT_EQ(autoindex_page({"<x>&\"'"}, ENTRIES_ONLY, "/d", maker),
              "<li><a href=\"/d/%3Cx%3E%26%22%27\">&lt;x&gt;&amp;&quot;&#x27;</a></li>\n");
    // A name that is not UTF-8 shows U+FFFD, encoded in its href.
    EXPECT_EQ(autoindex_page({"a\xff"}, ENTRIES_ONLY, "/", maker),
              "<li><a href=\"/a%EF%BF%BD\">a\xEF\xBF\xBD</a></li>\n");
    // The request path is the decoded one: every href carries it encoded again.
    EXPECT_EQ(autoindex_page({"x", "y"}, ENTRIES_ONLY, "/q\"/", maker),
              "<li><a href=\"/q%22/x\">x</a></li>\n<li><a href=\"/q%22/y\">y</a></li>\n");
    // Left raw, the question mark would start a query and the hash a fragment, and the link would
    // lead elsewhere.
    EXPECT_EQ(autoindex_page({"x"}, ENTRIES_ONLY, "/a b?#/", maker), "<li><a href=\"/a%20b%3F%23/x\">x</a></li>\n");
}

// The link drops the last segment, whether or not a slash follows it: "/a/b/" and "/a/b" both lead
// to "/a/". A path of slashes alone is the root and has no parent. "//x" gives "/", not "//".
TEST(Autoindex, ParentLink) {
    const auto maker = test::test_page_maker();
    struct Case {
        std::string path, want;
    };
    const std::vector<Case> cases = {
        {"/", ""},
        {"///", ""},
        {"/a/b/", "<li><a href=\"/a/\">..</a></li>\n"},
        {"/a/b", "<li><a href=\"/a/\">..</a></li>\n"},
        {"/a", "<li><a href=\"/\">..</a></li>\n"},
        {"/a/", "<li><a href=\"/\">..</a></li>\n"},
        {"//x", "<li><a href=\"/\">..</a></li>\n"},
        {"/a\"b/c", "<li><a href=\"/a%22b/\">..</a></li>\n"},
        {"/caf\xC3\xA9/x", "<li><a href=\"/caf%C3%A9/\">..</a></li>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent_link(c.path, maker), c.want);
    }
}

// Each occurrence of a placeholder is replaced, and a template without one comes back unchanged.
TEST(Autoindex, TemplatePlaceholders) {
    const auto maker = test::test_page_maker();
    EXPECT_EQ(autoindex_page({"f"}, with_template("static text"), "/d/", maker), "static text");
    EXPECT_EQ(autoindex_page({"f"}, with_template("{{ENTRIES}}{{ENTRIES}}"), "/d/", maker),
              "<li><a href=\"/d/f\">f</a></li>\n<li><a href=\"/d/f\">f</a></li>\n");
    // An ampersand in the path stays an ampersand, HTML-escaped in the href, whereas one in an
    // entry name becomes %26.
    EXPECT_EQ(autoindex_page({"f"}, with_template("<h1>{{DIRECTORY_PATH}}</h1><ul>{{PARENT_LINK}}{{ENTRIES}}</ul>"),
                             "/d&/", maker),
              "<h1>/d&amp;/</h1><ul><li><a href=\"/\">..</a></li>\n<li><a href=\"/d&amp;/f\">f</a></li>\n</ul>");
    // An empty directory at "/": no entries, no parent link.
    EXPECT_EQ(autoindex_page({}, with_template("[{{PARENT_LINK}}|{{ENTRIES}}]"), "/", maker), "[|]");
}

// Pages without a template fall back to the page maker's own layout, where entries follow each
// other without newlines. The line break in the output comes from the name itself, which carries
// %0A in its href.
TEST(Autoindex, BuiltInPage) {
    const std::string page = autoindex_page({"b", "a\nz"}, config::Pages{}, "/d<", test::test_page_maker());
    EXPECT_EQ(page,
              "[Index of /d&lt;][Index of /d&lt;][<p>Directory listing for <strong>/d&lt;</strong></p>"
              "<ul class=\"list\"><li><a href=\"/\">..</a></li>"
              "<li><a href=\"/d%3C/a%0Az\">a"
              "z</a></li><li><a href=\"/d%3C/b\">b</a></li></ul>]");
}

TEST(Autoindex, ListsADirectoryOnThePool) {
    TempTree t;
    const std::string dir = t.dir("d");
    t.file("d/.htkirvo", "x");
    t.file("d/.hidden", "x");
    t.file("d/file.txt", "x");
    t.dir("d/sub");
    boost::asio::thread_pool pool(1);
    auto r = test::run_coro(autoindex_dir(pool, dir, ENTRIES_ONLY, "/d/", test::test_page_maker()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(test::header_names(*r), std::vector<std::string>{"content-type"});
    EXPECT_EQ(*r->headers.get("content-type"), "text/html; charset=utf-8");
    // Dot files are listed like others, .htkirvo included. The order comes from sorting, as a
    // directory read promises none.
    EXPECT_EQ(*r->body.bytes(),
              "<li><a href=\"/d/.hidden\">.hidden</a></li>\n"
              "<li><a href=\"/d/.htkirvo\">.htkirvo</a></li>\n"
              "<li><a href=\"/d/file.txt\">file.txt</a></li>\n"
              "<li><a href=\"/d/sub\">sub</a></li>\n");

    // A failed open arrives as an error value with its errno, not as a response with an error
    // status.
    auto missing = test::run_coro(autoindex_dir(pool, t.path("none"), ENTRIES_ONLY, "/none/", test::test_page_maker()));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), core::KirvoError::Kind::Io);
    EXPECT_EQ(missing.error().io_error()->code, ENOENT);
    pool.join();
}

}  // namespace

namespace {

// Listings of one directory handle (the open-file cache hands the same one to every request of
// a thread for a moment, and listings run on the blocking pool) never share a read position:
// each one sees every entry once, and the handle's own position is left alone.
TEST(Autoindex, ListingsOfOneHandleAreIndependent) {
    TempTree t;
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        want.push_back("entry-" + std::to_string(1000 + i));
        t.file("dir/" + want.back(), "x");
    }
    std::sort(want.begin(), want.end());
    int fd = ::open(t.path("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto handle = std::make_shared<const core::FileHandle>(fd);

    auto names = read_directory_names(*handle);
    ASSERT_TRUE(names.ok());
    // Seeking by zero from the current position only reports it, so this shows that the listing
    // did not move the shared offset.
    EXPECT_EQ(::lseek(handle->fd(), 0, SEEK_CUR), 0);

    // Many listings at once through the same handle.
    boost::asio::thread_pool pool(4);
    // Sized before any task is posted: each task writes through a reference to its own element, so
    // no lock is needed, but the vector must not grow until the join.
    std::vector<std::vector<std::string>> results(16);
    for (auto& out : results)
        boost::asio::post(pool, [&out, handle] {
            for (int k = 0; k < 20; ++k) {
                auto r = read_directory_names(*handle);
                if (!r.ok()) return;
                out = std::move(r).value();
                std::sort(out.begin(), out.end());
                // Stops at a listing of the wrong length, so that a later good round cannot
                // overwrite it before the comparison below.
                if (out.size() != 300) return;
            }
        });
    // Waits for every posted task; the results may be read only after this.
    pool.join();
    for (const auto& r : results) EXPECT_EQ(r, want);
}

}  // namespace
