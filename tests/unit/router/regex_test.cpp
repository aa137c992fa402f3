/*
 * Covers the expression wrapper from pattern text to replaced path: named groups are rewritten to
 * the engine's spelling, the pattern is compiled, a search fills a Captures object, and templates
 * are expanded from it. Compile failures come back as ConfigError results. Expansion reads
 * captures from an earlier successful search, so each such test asserts the search first.
 */
#include <gtest/gtest.h>

#include "router/regex.hpp"
#include "router/vars.hpp"

namespace kirvo::router {
namespace {

// ASSERT macros return without a value, so a helper that returns one has to use EXPECT.
Regex must(std::string_view p) {
    auto r = Regex::compile(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().text());
    return std::move(r).value();
}

TEST(RegexTest, TranslatesNamedGroupsOutsideClassesAndEscapes) {
    struct Case {
        std::string_view in, out;
    };
    // Just the opener of a named group changes, by gaining a P. The scan has to track escapes and
    // classes, since the same characters are plain text there, and a pattern that ends inside the
    // opener comes back unchanged.
    const std::vector<Case> cases = {
        {"(?<year>\\d+)", "(?P<year>\\d+)"},
        {"(?P<y>a)", "(?P<y>a)"},
        {"\\(?<x>", "\\(?<x>"},        // escaped parenthesis: literal
        {"[(?<x>]", "[(?<x>]"},        // inside a class
        {"[]](?<a>b)", "[]](?P<a>b)"},  // "]" first in a class is a member
        {"[^]](?<a>b)", "[^]](?P<a>b)"},
        {"(?<=a)b", "(?<=a)b"},  // look-behind is left for the engine to refuse
        {"(?<!a)b", "(?<!a)b"},
        {"(?<", "(?<"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(translate_named_groups(c.in), c.out);
    }
}

TEST(RegexTest, CompileErrorsCarryTheEngineText) {
    // Unbalanced parentheses, a look-behind, a backreference and a reversed range, each refused at
    // compile time and not at the first search.
    for (std::string_view bad : {"(", "a)", "(?<=a)b", "(a)\\1", "[z-a]"}) {
        SCOPED_TRACE(std::string(bad));
        auto r = Regex::compile(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is(core::KirvoError::Kind::ConfigError));
        EXPECT_FALSE(r.error().text().empty());
    }
    EXPECT_EQ(Regex::compile("(").error().text(), "missing ): (");
}

TEST(RegexTest, SearchIsUnanchoredAndCaseInsensitiveWrapperWorks) {
    Regex png = must("\\.png$");
    EXPECT_TRUE(png.search("/a/b.png"));
    EXPECT_FALSE(png.search("/a/b.PNG"));
    EXPECT_FALSE(png.search("/a/b.png/x"));
    auto ci = Regex::compile_case_insensitive("\\.PNG$");
    ASSERT_TRUE(ci.ok());
    // pattern() gives the wrapped text, not the text passed in.
    EXPECT_EQ(ci->pattern(), "(?i:\\.PNG$)");
    EXPECT_TRUE(ci->search("/x.png"));
    EXPECT_TRUE(ci->search("/x.Png"));
    // The wrapper groups the whole pattern: an alternation stays inside it.
    auto alt = Regex::compile_case_insensitive("^/A|^/B");
    ASSERT_TRUE(alt.ok());
    EXPECT_TRUE(alt->search("/b"));
    // An empty pattern matches everything, the empty text too.
    EXPECT_TRUE(must("").search(""));
    // A default string_view has a null data pointer, unlike the literal above.
    EXPECT_TRUE(must("").search(std::string_view()));
}

TEST(RegexTest, CapturesNumberedAndNamed) {
    // Groups are numbered by opening parenthesis, named ones included: id is 1, the optional part
    // is 2 and edit is 3.
    Regex re = must("^/user/(?<id>[0-9]+)(/(edit))?");
    Captures c;
    ASSERT_TRUE(re.search("/user/42/view", c));
    EXPECT_EQ(re.group_count(), 3u);
    EXPECT_EQ(c.group(0), "/user/42");
    EXPECT_EQ(c.group(1), "42");
    EXPECT_EQ(c.named("id"), "42");
    EXPECT_EQ(c.group(2), std::nullopt);  // took no part
    EXPECT_EQ(c.group(9), std::nullopt);  // does not exist
    EXPECT_EQ(c.named("nope"), std::nullopt);
    EXPECT_EQ(c.match_begin(), 0u);
    // The end is one past the match: six characters of "/user/" plus two digits make 8, and
    // "/view" stays outside.
    EXPECT_EQ(c.match_end(), 8u);
    EXPECT_FALSE(re.search("/users", c));
}

TEST(RegexTest, ExpandReplacement) {
    // The lazy group still has to reach the end because of the $, so rest is "a/b" and group 2
    // takes no part.
    Regex re = must("^/old/(?<rest>.*?)(x)?$");
    Captures c;
    ASSERT_TRUE(re.search("/old/a/b", c));
    VarMap vars{{"host", "example.com"}, {"uri", "/old/a/b"}, {"v", "$1${1}$$"}};
    struct Case {
        std::string_view tmpl;
        std::string want;
        bool with_vars;
    };
    // Without variables $host is read as a group name, and an absent group gives nothing, hence
    // "//a/b". Incomplete references stay as typed. A number too large for any group counts as
    // absent and must not wrap round to a real one.
    const std::vector<Case> cases = {
        {"/new/$1", "/new/a/b", false},
        {"/new/${1}x", "/new/a/bx", false},
        {"/new/${rest}", "/new/a/b", false},
        {"/new/$rest", "/new/a/b", false},
        {"$$1", "$1", false},
        {"$2|$9|${9}|${nope}|$nope", "||||", false},  // absent groups expand to nothing
        {"$0", "/old/a/b", false},
        {"/$host/${1}", "/example.com/a/b", true},  // variables first, braces are captures
        {"/$host/${1}", "//a/b", false},
        {"$v", "$1${1}$$", true},  // substituted text is never scanned again
        {"$1a", "a/ba", false},    // a numbered reference is digits only: group 1, then "a"
        {"cost $", "cost $", false},
        {"a$-b", "a$-b", false},
        {"${", "${", false},
        {"${}", "${}", false},
        {"${1", "${1", false},
        {"$99999999999999999999999", "", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.tmpl));
        EXPECT_EQ(expand_replacement(k.tmpl, c, k.with_vars ? &vars : nullptr), k.want);
    }
}

TEST(RegexTest, ReplaceFirstKeepsTheRestOfTheSubject) {
    EXPECT_EQ(replace_first(must("^/old/(.*)$"), "/old/a", "/new/$1"), "/new/a");
    EXPECT_EQ(replace_first(must("^"), "/foo", "/x"), "/x/foo");  // empty match at the start
    EXPECT_EQ(replace_first(must("o"), "/foo", "0"), "/f0o");      // only the first match
    // No match gives nullopt, so a caller can tell it from a replacement that left the text the
    // same.
    EXPECT_EQ(replace_first(must("zzz"), "/foo", "0"), std::nullopt);
}

TEST(RegexTest, CopiesShareTheCompiledExpression) {
    Regex a = must("x+");
    Regex b = a;
    // Equal addresses show that a copy refers to the same stored pattern, not an equal one.
    EXPECT_EQ(&a.pattern(), &b.pattern());
}

}  // namespace
}  // namespace kirvo::router
