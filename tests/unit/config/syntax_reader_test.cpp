// Tokens, escapes, the directive tree and the positioned syntax errors of the reader.

#include <gtest/gtest.h>

#include "config/syntax.hpp"

namespace kirvo::config {
namespace {

using Args = std::vector<std::string>;
using List = std::vector<ConfigDirective>;

// Leaves children as std::nullopt, which marks a directive ended by a semicolon. It sets no file
// or line, which does no harm because equality ignores both, as the last check of
// DirectivesKnowWhereTheyWereWritten shows.
ConfigDirective leaf(std::string name, Args args = {}) { return {std::move(name), std::move(args), std::nullopt}; }
// Holds a child list even when that list is empty, so "events { }" becomes an engaged optional
// with zero elements. An engaged optional never equals std::nullopt, which keeps an empty block
// apart from a leaf of the same name.
ConfigDirective block(std::string name, Args args, List children) {
    return {std::move(name), std::move(args), std::move(children)};
}

// Returns an empty list on failure so that the caller can go on with its table. The check has to
// be an EXPECT because the ASSERT macros expand to a plain return, which does not compile in a
// function with a result. A caller that indexes the list must check its size first.
List parse_ok(std::string_view text) {
    auto r = parse_nginx_text(text, "test.conf");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : List{};
}

// Checks the error kind here for every row and hands back only the text. If the parse succeeds by
// mistake, the empty string it returns also fails the caller's comparison, so the row's name
// appears with the mismatch.
std::string parse_error(std::string_view text) {
    auto r = parse_nginx_text(text, "test.conf");
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    EXPECT_EQ(r.error().kind(), core::KirvoError::Kind::ConfigError);
    return r.error().text();
}

TEST(SyntaxReader, Trees) {
    struct Case {
        std::string_view name;
        std::string_view text;
        List out;
    };
    // The escape rows are easiest to read with the C++ escapes removed. In "two backslashes and a
    // line feed" the reader sees two backslashes and a line feed between quotes and yields the
    // line feed alone: the pair becomes one backslash, which is then dropped before the line feed.
    // Within quotes a backslash goes before the string's own quote, but stays before the other
    // kind. In a bare word it stays before quotes, blanks and semicolons, though a blank or
    // semicolon escaped this way no longer ends the word.
    const Case cases[] = {
        {"empty file", "", {}},
        {"comments and white space only", "# one\n  \t\r\n# two without line feed", {}},
        {"plain directives", "user nobody;\nworker_processes 4;",
         {leaf("user", {"nobody"}), leaf("worker_processes", {"4"})}},
        {"no arguments", "a;", {leaf("a")}},
        {"nested blocks", "http { server { listen 80; } events { } }",
         {block("http", {}, {block("server", {}, {leaf("listen", {"80"})}), block("events", {}, {})})}},
        {"block with arguments", "location = /x { }", {block("location", {"=", "/x"}, {})}},
        {"brace inside an argument list is an empty argument", "a b }\nc d;", {leaf("a", {"b", "", "c", "d"})}},
        {"brace glued to a word is part of it", "server{ listen 80;\n\"}\";", {leaf("server{", {"listen", "80"}), leaf("}")}},
        {"hash inside a word", "a#b c#d;", {leaf("a#b", {"c#d"})}},
        {"comment between arguments", "a # note ; x\n b;", {leaf("a", {"b"})}},
        {"comment right after a semicolon", "a;# note\nb;", {leaf("a"), leaf("b")}},
        {"quoted strings hold anything", "a \"x y;{}#\" 'q\"q';", {leaf("a", {"x y;{}#", "q\"q"})}},
        {"empty quoted string", "a \"\" '';", {leaf("a", {"", ""})}},
        {"quoted name", "\"na me\" x;", {leaf("na me", {"x"})}},
        {"word after a closing quote", "a \"b\"c d\"e\";", {leaf("a", {"b", "c", "d", "e"})}},
        {"quoted line feed", "a \"l1\nl2\";", {leaf("a", {"l1\nl2"})}},
        {"backslash n stays", "a \"x\\ny\" x\\ty;", {leaf("a", {"x\\ny", "x\\ty"})}},
        {"escaped line feed loses its backslash", "a \"l1\\\nl2\";", {leaf("a", {"l1\nl2"})}},
        {"two backslashes and a line feed", "a \"\\\\\n\";", {leaf("a", {"\n"})}},
        {"double backslash", "a a\\\\b \"c\\\\d\";", {leaf("a", {"a\\b", "c\\d"})}},
        {"own quote loses its backslash", "a 'it\\'s' \"say \\\"hi\\\"\";", {leaf("a", {"it's", "say \"hi\""})}},
        {"other quote keeps its backslash", "a 'keep\\\"' \"keep\\'\";", {leaf("a", {"keep\\\"", "keep\\'"})}},
        {"bare word keeps backslashes before quotes", "a x\\\"y;", {leaf("a", {"x\\\"y"})}},
        {"escaped blank and semicolon in a word", "a a\\ b c\\;d;", {leaf("a", {"a\\ b", "c\\;d"})}},
        {"word may begin with a backslash", "a \\$x;", {leaf("a", {"\\$x"})}},
        {"dollar and braces in words", "return 301 https://$host$request_uri;",
         {leaf("return", {"301", "https://$host$request_uri"})}},
        {"UTF-8 tokens", "server_name \xc3\xa9t\xc3\xa9.example;", {leaf("server_name", {"\xc3\xa9t\xc3\xa9.example"})}},
        {"CRLF line ends", "a b;\r\nc;\r\n", {leaf("a", {"b"}), leaf("c")}},
        {"raw Lua block skipped", "content_by_lua_block { if x then ngx.say(\"}\") end -- }\n local t = { [[ } ]] } }\nafter;",
         {leaf("content_by_lua_block"), leaf("after")}},
        {"raw Lua block keeps arguments", "x_by_lua_block arg { a = {1, 2} }\nb;", {leaf("x_by_lua_block", {"arg"}), leaf("b")}},
        {"unclosed Lua block takes the rest", "a;\nx_by_lua_block { t = { 1", {leaf("a"), leaf("x_by_lua_block")}},
        {"Lua scan stops at a foreign character", "x_by_lua_block { $ } z;", {leaf("x_by_lua_block"), leaf("$", {"", "z"})}},
        {"Lua scan stops at a malformed string", "x_by_lua_block { s = 'open\n' b;",
         {leaf("x_by_lua_block"), leaf("open\n", {"b"})}},
        {"Lua ending with semicolon is no block", "x_by_lua_block v;", {leaf("x_by_lua_block", {"v"})}},
    };
    // One failing row does not stop the table, since both the helper and the comparison use
    // EXPECT. The trace adds the row's name to failures reported inside parse_ok too, where the
    // message would otherwise point at the same helper line for every row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_ok(c.text), c.out);
    }
}

TEST(SyntaxReader, ErrorTexts) {
    struct Case {
        std::string_view name;
        std::string_view text;
        // A reason may span two lines: the first gives the failure itself, the second the context
        // in which it happened, with its own position.
        std::string_view reason;  // after "failed to parse nginx config test.conf: "
    };
    // Which position is reported depends on the failure. An unclosed block is reported where its
    // item begins, before any white space: for "a;", a line feed and "server {" that is offset 2,
    // right after the semicolon. A bad first token gives two places, the failure and the start of
    // the item, such as 0x7 and 0x2 for an unclosed quote. A stray brace is reported at the brace
    // itself, after white space and comments have been passed over.
    const Case cases[] = {
        {"directive starting with a semicolon", "a;\n;", "Parsing Error: 0x2(1:2) err: Kind(GeneralFailure)"},
        {"semicolon position is before white space and comments", "a; # c\n  ;",
         "Parsing Error: 0x2(1:2) err: Kind(GeneralFailure)"},
        {"directive starting with a brace at the top", "{ a; }", "Parsing Error: 0x0(1:0) err: Kind(GeneralFailure)"},
        {"directive starting with a brace in a block", "http {\n  { }\n}",
         "Parsing Error: 0x6(1:6) err: Kind(GeneralFailure)"},
        {"after a closed block", "a { }\n;", "Parsing Error: 0x5(1:5) err: Kind(GeneralFailure)"},
        {"arguments run into the end", "a b", "Parsing Error: 0x3(1:3) err: Kind(RepetitionCutShort)"},
        {"end of file after a line feed", "a b\n", "Parsing Error: 0x4(2:0) err: Kind(RepetitionCutShort)"},
        {"missing semicolon before the closing brace", "server {listen 80}",
         "Parsing Error: 0x12(1:18) err: Kind(RepetitionCutShort)"},
        {"block not closed", "a;\nserver {\n  listen 80;\n",
         "Parsing Failure: 0x2(1:2) err: Kind(GeneralFailure)\n0x2(1:2) err: Context(\"expected block end brace\")"},
        {"innermost unclosed block", "http {\n server {\n",
         "Parsing Failure: 0x6(1:6) err: Kind(GeneralFailure)\n0x6(1:6) err: Context(\"expected block end brace\")"},
        {"outer block not closed", "a;\nhttp { server { } ",
         "Parsing Failure: 0x2(1:2) err: Kind(GeneralFailure)\n0x2(1:2) err: Context(\"expected block end brace\")"},
        {"unclosed Lua block inside a block", "http {\n x_by_lua_block { y",
         "Parsing Failure: 0x0(1:0) err: Kind(GeneralFailure)\n0x0(1:0) err: Context(\"expected block end brace\")"},
        {"missing double quote", "a \"abc", "Parsing Error: 0x6(1:6) err: ExpectedChar('\"')"},
        {"missing single quote", "a\n 'x y", "Parsing Error: 0x7(2:5) err: ExpectedChar('\\'')"},
        {"quoted text ending in a backslash", "a 'ab\\", "Parsing Error: 0x3(1:3) err: ExpectedChar('\\'')"},
        {"word ending in a backslash", "a b\\", "Parsing Error: 0x2(1:2) err: Kind(BadEscape)"},
        {"invalid UTF-8 word", "a \xff;", "Parsing Error: 0x2(1:2) err: Kind(FailedConversion)"},
        {"invalid UTF-8 quoted", "a x \"\xc3\";", "Parsing Error: 0x4(1:4) err: Kind(FailedConversion)"},
        {"bad first token", "x;\n\"abc",
         "Parsing Error: 0x7(2:4) err: ExpectedChar('\"')\n0x2(1:2) err: Context(\"unexpected item token\")"},
        {"bad first token in a block", "b {\n\xfe;\n}",
         "Parsing Error: 0x4(2:0) err: Kind(FailedConversion)\n0x3(1:3) err: Context(\"unexpected item token\")"},
        {"bad first word escape", "a;\nb\\",
         "Parsing Error: 0x3(2:0) err: Kind(BadEscape)\n0x2(1:2) err: Context(\"unexpected item token\")"},
        {"first error wins", "a \"x\n;\n{", "Parsing Error: 0x8(3:1) err: ExpectedChar('\"')"},
        // A brace that closes no block would silently end the file and drop what follows.
        {"stray brace at the top", "a b;\n}\nc;\n",
         "Parsing Error: 0x5(2:0) err: Kind(GeneralFailure)\n0x5(2:0) err: Context(\"unexpected }\")"},
        {"stray brace after a closed block", "server {\n  listen 80;\n}\n}\nserver { listen 81; }",
         "Parsing Error: 0x18(4:0) err: Kind(GeneralFailure)\n0x18(4:0) err: Context(\"unexpected }\")"},
        {"brace left over when a Lua scan stops early", "x_by_lua_block { s = 'open\n' b; }",
         "Parsing Error: 0x20(2:5) err: Kind(GeneralFailure)\n0x20(2:5) err: Context(\"unexpected }\")"},
        {"brace of a block glued to its name", "server{ listen 80; }\nmore;",
         "Parsing Error: 0x13(1:19) err: Kind(GeneralFailure)\n0x13(1:19) err: Context(\"unexpected }\")"},
        {"stray brace after comments", "# only a comment\n  }",
         "Parsing Error: 0x13(2:2) err: Kind(GeneralFailure)\n0x13(2:2) err: Context(\"unexpected }\")"},
    };
    // The whole text is compared, not a part of it, so a change in wording, position format or
    // file name prefix shows up here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_error(c.text), "failed to parse nginx config test.conf: " + std::string(c.reason));
    }
}

TEST(SyntaxReader, DirectivesKnowWhereTheyWereWritten) {
    auto top = parse_ok("a;\n\n  server {\r\n # note\n listen 80\n  ssl;\n \"q\n\" x; }\nlast;");
    // Stops the test before top[1] and top[2] are touched, since parse_ok gives an empty list when
    // parsing fails.
    ASSERT_EQ(top.size(), 3u);
    struct Where {
        const ConfigDirective* d;
        std::size_t line;
    };
    const auto& kids = children_of(top[1]);
    ASSERT_EQ(kids.size(), 2u);
    for (const Where& w : {Where{&top[0], 1}, Where{&top[1], 3}, Where{&kids[0], 5}, Where{&kids[1], 7},
                           Where{&top[2], 9}}) {
        SCOPED_TRACE(w.d->name);
        EXPECT_EQ(w.d->file, "test.conf");
        EXPECT_EQ(w.d->line, w.line);
    }
    // Where a directive stands is no part of what it says.
    ConfigDirective moved = top[0];
    moved.file = "other.conf";
    moved.line = 40;
    EXPECT_EQ(moved, top[0]);
}

TEST(SyntaxReader, ChildrenOfAndHttpLifting) {
    // The outer block is spelled in capitals and has another http block inside, while "httpx" only
    // shares the prefix.
    auto top = parse_ok("a;\nHTTP { b; http { c; } }\nd;\nhttp { e; }\nhttpx { f; }");
    std::vector<std::string> names;
    for (const auto* d : with_http_children(top)) names.push_back(d->name);
    // Top-level directives come first in file order, followed by the children of each top-level
    // http block. The name is matched without regard to case, so "b" and the inner "http" are
    // lifted out of "HTTP". Lifting goes one level deep: "c" is absent because its parent was
    // itself lifted, and "f" is absent because "httpx" is another name.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "HTTP", "d", "http", "httpx", "b", "http", "e"}));
    // A leaf has no child list, yet children_of can be called on it and gives an empty one, so
    // callers need no check beforehand.
    EXPECT_TRUE(children_of(top[0]).empty());
    EXPECT_EQ(children_of(top[1]).size(), 2u);
}

}  // namespace
}  // namespace kirvo::config
