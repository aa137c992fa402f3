// Include expansion, the include file-name patterns and the failures of reading files.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/glob.hpp"
#include "config/syntax.hpp"
#include "reader_test_support.hpp"

namespace kirvo::config {
namespace {

using reader_testing::ScratchDir;

// Parses configuration files written to a scratch directory and checks how include lines are
// expanded, which errors they give and how file-name patterns match. Most tests write a small
// tree, parse its main file and reduce the result to top-level names or an error text through the
// helpers here. Expected texts that contain a path are built from the scratch directory at run
// time. GlobTest runs patterns over a fixed tree, and the last test matches single names without
// touching any files.
std::vector<std::string> names(const std::vector<ConfigDirective>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
}

// A parse error is recorded as a non-fatal failure and gives an empty list, so the failed result
// is never dereferenced. ASSERT macros cannot be used here because they need a function returning
// void.
std::vector<std::string> parse_names(const std::string& path) {
    auto r = parse_nginx_file(path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? names(*r) : std::vector<std::string>{};
}

// Also checks the error kind, which leaves callers only the text to compare. An unexpected success
// is recorded and returns before error() is read.
std::string parse_failure(const std::string& path) {
    auto r = parse_nginx_file(path);
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
    return r.error().text();
}

TEST(Include, ReadsMatchesInNameOrderAgainstTheFirstFilesDirectory) {
    ScratchDir dir;
    std::string main = dir.write("kirvo.conf", "first;\ninclude conf.d/*.conf;\nlast;\n");
    // Written before a.conf, so reading files in order of creation would not give the expected
    // order.
    dir.write("conf.d/b.conf", "b;\n");
    dir.write("conf.d/a.conf", "a;\ninclude extra.conf;\n");
    dir.write("conf.d/c.txt", "not_read;\n");
    // A nested relative include resolves against the main file's directory, not conf.d.
    dir.write("extra.conf", "extra;\n");
    dir.write("conf.d/extra.conf", "wrong;\n");
    // The matches are a.conf, b.conf and conf.d/extra.conf, in that order. "extra" comes from the
    // nested include in a.conf, and "wrong" appears once because the wildcard itself matches
    // conf.d/extra.conf. Resolving against conf.d would put "wrong" directly after "a" instead.
    EXPECT_EQ(parse_names(main), (std::vector<std::string>{"first", "a", "extra", "b", "wrong", "last"}));
}

TEST(Include, AtAnyDepthAndAbsolute) {
    ScratchDir dir;
    dir.write("inc/one.conf", "one 1;\n");
    dir.write("abs.conf", "abs;\n");
    // The included directives take the place of the include line in its own block: "one" lands
    // before listen inside server, and "abs" becomes a sibling of server. The second argument of
    // the absolute include is dropped.
    std::string main = dir.write("main.conf", "http { server { include inc/one.conf; listen 80; } include " +
                                                  (dir / "abs.conf") + " ignored-arg; }\n");
    auto r = parse_nginx_file(main);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ConfigDirective expected{
        "http",
        {},
        std::vector<ConfigDirective>{
            {"server", {}, std::vector<ConfigDirective>{{"one", {"1"}, std::nullopt}, {"listen", {"80"}, std::nullopt}}},
            {"abs", {}, std::nullopt}}};
    ASSERT_EQ(r->size(), 1u);
    // The expected tree sets no file or line, so this check relies on directive equality leaving
    // those two out.
    EXPECT_EQ((*r)[0], expected);
}

TEST(Include, IncludedDirectivesNameTheirOwnFile) {
    ScratchDir dir;
    const std::string inc = dir.write("conf.d/site.conf", "# the site\nserver {\n  listen 80;\n}\n");
    const std::string main = dir.write("main.conf", "a;\nhttp {\n  include conf.d/*.conf;\n}\n");
    auto r = parse_nginx_file(main);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].file, main);
    EXPECT_EQ((*r)[0].line, 1u);
    EXPECT_EQ((*r)[1].file, main);
    EXPECT_EQ((*r)[1].line, 2u);
    const auto& server = children_of((*r)[1]);
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(server[0].file, inc);
    EXPECT_EQ(server[0].line, 2u);
    ASSERT_EQ(children_of(server[0]).size(), 1u);
    EXPECT_EQ(children_of(server[0])[0].file, inc);
    EXPECT_EQ(children_of(server[0])[0].line, 3u);
}

// Covers a plain name as well as a wildcard below a directory that does not exist. The include
// lines themselves leave no entry in the result.
TEST(Include, NothingMatchingIsNoError) {
    ScratchDir dir;
    std::string main = dir.write("main.conf", "a;\ninclude missing.conf;\ninclude none/*.conf;\nb;\n");
    EXPECT_EQ(parse_names(main), (std::vector<std::string>{"a", "b"}));
}

// Cycle detection must follow the chain of files being read, not all files seen so far. By the
// time y.conf includes x.conf again, the first reading of it has ended.
TEST(Include, SameFileTwiceOutsideACycle) {
    ScratchDir dir;
    dir.write("x.conf", "x;\n");
    dir.write("y.conf", "include x.conf;\n");
    std::string main = dir.write("main.conf", "include x.conf;\ninclude y.conf;\nhttp { include x.conf; }\n");
    auto r = parse_nginx_file(main);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The third copy sits inside http and so is not among the top-level names.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"x", "x", "http"}));
}

TEST(Include, TextWithoutFileResolvesAgainstItsPathsDirectory) {
    ScratchDir dir;
    dir.write("inc.conf", "included;\n");
    // virtual.conf is never written; its path only supplies the directory for the relative
    // include.
    auto r = parse_nginx_text("include inc.conf;", dir / "virtual.conf");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"included"}));
}

TEST(Include, Failures) {
    ScratchDir dir;
    dir.write("bad.conf", "a {\n");
    // The stray brace is followed by a further valid block, so stopping quietly at the brace would
    // lose the second server.
    dir.write("stray.conf", "server { listen 80; }\n}\nserver { listen 81; }\n");
    dir.mkdir("adir.conf");
    dir.write("quote\"d.conf", "b \"x");
    // The pattern matches the link itself and the failure comes only when its target is opened. A
    // name that matches nothing is no error.
    dir.symlink("/nonexistent/kirvo/x.conf", "dangling.conf");
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    const std::string base = dir.path();
    const Case cases[] = {
        {"no argument", "include;", "failed to resolve includes: include directive expect one arg"},
        {"no argument inside a block", "http { server { include; } }",
         "failed to resolve includes: include directive expect one arg"},
        {"included file does not parse", "include bad.conf;",
         "failed to resolve includes: parse \"" + dir / "bad.conf" + "\""},
        {"stray brace in an included file", "include stray.conf;",
         "failed to resolve includes: parse \"" + dir / "stray.conf" + "\""},
        {"quote in the path is escaped", "include quote*.conf;",
         "failed to resolve includes: parse \"" + base + "/quote\\\"d.conf\""},
        {"included link leads nowhere", "include dangling.conf;",
         "failed to resolve includes: No such file or directory (os error 2)"},
        {"included file is a directory", "include adir.conf;", "failed to resolve includes: Is a directory (os error 21)"},
        {"unclosed class", "include /x/[;", "failed to resolve includes: Pattern syntax error near position 3: invalid range pattern"},
        {"empty class", "include /x/[]a;",
         "failed to resolve includes: Pattern syntax error near position 3: invalid range pattern"},
        {"three stars", "include /x/***;",
         "failed to resolve includes: Pattern syntax error near position 5: wildcards are either regular `*` or recursive `**`"},
        {"recursive glued before", "include /x/a**/b;",
         "failed to resolve includes: Pattern syntax error near position 3: recursive wildcards must form a single path component"},
        {"recursive glued after", "include /x/**a;",
         "failed to resolve includes: Pattern syntax error near position 5: recursive wildcards must form a single path component"},
        {"relative pattern counts from the joined path", "include [;",
         fmt::format("failed to resolve includes: Pattern syntax error near position {}: invalid range pattern",
                     base.size() + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites main.conf, so only one include is tested at a time against the same
        // set of files.
        std::string main = dir.write("main.conf", c.text);
        EXPECT_EQ(parse_failure(main), c.error);
    }
}

// Failures on the first file carry their own prefix and name the path, unlike the same system
// errors met through an include.
TEST(Include, MainFileCannotBeRead) {
    ScratchDir dir;
    std::string as_dir = dir.mkdir("kirvo.conf");
    EXPECT_EQ(parse_failure(as_dir), "failed to parse nginx config " + as_dir + ": Is a directory (os error 21)");
    std::string missing = dir / "missing.conf";
    EXPECT_EQ(parse_failure(missing),
              "failed to parse nginx config " + missing + ": No such file or directory (os error 2)");
}

// Both direct and indirect cycles must end in an error, including one that passes through a nested
// block.
TEST(Include, CyclesFail) {
    ScratchDir dir;
    dir.write("self.conf", "include self.conf;\n");
    dir.write("a.conf", "a;\ninclude b.conf;\n");
    dir.write("b.conf", "http { include a.conf; }\n");
    dir.write("loop/one.conf", "include loop/two.conf;\n");
    dir.write("loop/two.conf", "include link.conf;\n");
    std::string main = dir.write("main.conf", "include loop/one.conf;\n");
    // The chain is main.conf, loop/one.conf, loop/two.conf, link.conf. Comparing path spellings
    // alone would miss that the last is the first file again.
    dir.symlink(main, "link.conf");
    struct Case {
        std::string file;
        // The path by which the open file was reached the second time, which for the link is the
        // link's name and not main.conf.
        std::string through;
    };
    const Case cases[] = {
        {dir / "self.conf", dir / "self.conf"},
        {dir / "a.conf", dir / "a.conf"},
        {dir / "b.conf", dir / "b.conf"},
        // Reached again through a symbolic link to the first file.
        {main, dir / "link.conf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(parse_failure(c.file), "failed to resolve includes: include cycle through " + c.through);
    }
}

TEST(Include, DepthLimit) {
    ScratchDir dir;
    // main -> d1 -> ... -> d32 is accepted; one more level fails.
    for (int i = 1; i <= 33; ++i)
        dir.write(fmt::format("d{}.conf", i), i == 33 ? "leaf;\n" : fmt::format("level{};\ninclude d{}.conf;\n", i, i + 1));
    std::string deep = dir.write("deep.conf", "include d1.conf;\n");
    EXPECT_EQ(parse_failure(deep), "failed to resolve includes: include depth exceeds 32");
    // Starting at d2 puts d33 exactly 32 includes deep, while deep.conf reaches it at 33.
    std::string ok = dir.write("ok.conf", "include d2.conf;\n");
    auto r = parse_nginx_file(ok);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->back().name, "leaf");
    // d2 to d32 give 31 level directives, and the leaf makes 32.
    EXPECT_EQ(r->size(), 32u);
}

class GlobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree includes a hidden name and an upper-case one, to show that wildcards match a
        // leading dot and that case matters.
        for (const char* f : {"a.conf", "b.conf", ".hidden.conf", "B.conf", "x1.conf", "x2.conf", "notes.txt",
                              "sub/c.conf", "sub/deep/d.conf", "other/e.conf"})
            dir.write(f, "x;\n");
    }
    // Puts the scratch directory in front of the pattern and cuts it off the results again. The
    // extra 1 removes the slash, so expected lists hold paths such as "sub/c.conf".
    std::vector<std::string> glob(std::string_view rel) {
        auto r = glob_paths(dir / rel);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
        std::vector<std::string> out;
        if (!r.ok()) return out;
        for (const auto& p : *r) out.push_back(p.substr(dir.path().size() + 1));
        return out;
    }
    ScratchDir dir;
};

TEST_F(GlobTest, Forms) {
    using V = std::vector<std::string>;
    struct Case {
        std::string_view pattern;
        V out;
    };
    const Case cases[] = {
        {"*.conf", {".hidden.conf", "B.conf", "a.conf", "b.conf", "x1.conf", "x2.conf"}},
        {"?.conf", {"B.conf", "a.conf", "b.conf"}},
        {"[a-b].conf", {"a.conf", "b.conf"}},
        {"[!a].conf", {"B.conf", "b.conf"}},
        {"x[12].conf", {"x1.conf", "x2.conf"}},
        {"A.conf", {}},
        {"a.conf", {"a.conf"}},
        {"sub", {"sub"}},
        {"*/*.conf", {"other/e.conf", "sub/c.conf"}},
        {"**/*.conf",
         {".hidden.conf", "B.conf", "a.conf", "b.conf", "other/e.conf", "sub/c.conf", "sub/deep/d.conf", "x1.conf",
          "x2.conf"}},
        {"sub/**/d.conf", {"sub/deep/d.conf"}},
        {"sub/**/c.conf", {"sub/c.conf"}},
        {"missing/*.conf", {}},
        {"a.conf/*", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(glob(c.pattern), c.out);
    }
}

TEST_F(GlobTest, RecursionSurvivesALinkLoop) {
    // The link points back to the root of the tree. Following it during recursion would find
    // d.conf again under sub/loop, or never end.
    dir.symlink(dir.path(), "sub/loop");
    EXPECT_EQ(glob("**/d.conf"), (std::vector<std::string>{"sub/deep/d.conf"}));
}

TEST(GlobName, Matching) {
    struct Case {
        std::string_view pattern, name;
        bool match;
    };
    // A closing bracket placed first in a class is a member of it, and a hyphen placed last stands
    // for itself. "?" takes a whole character, here one of two bytes. The whole name must match,
    // so "a*b*c" fails on "abca" because of the final "a". An unclosed class simply matches
    // nothing here, whereas an include with one reports an error.
    const Case cases[] = {
        {"*", ".dot", true},       {"*.conf", "a.conf.bak", false}, {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "abca", false},   {"[]]", "]", true},               {"[!]]", "a", true},
        {"[a-]", "-", true},        {"\xc3\xa9?", "\xc3\xa9x", true},  {"?", "\xc3\xa9", true},
        {"[", "[", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + std::string(c.name));
        EXPECT_EQ(glob_name_matches(c.pattern, c.name), c.match);
    }
}

}  // namespace
}  // namespace kirvo::config
