// Override files as the parser reads them: directives, flags, sections and what is dropped.
#include "htkirvo/file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "support/temp_dir.hpp"

namespace kirvo::htkirvo {
namespace {

// The path is the same for every call, because the nesting test looks for it as the tail of a log
// message. Only the directives of the result are kept.
std::vector<Directive> parse(std::string_view text) { return parse_htkirvo_text(text, "/srv/.htkirvo").directives; }

// Builds an expected condition. The parser takes one leading "!" off the pattern and records it as
// negate, so "!on" is expected as "on" with negate true, and "!!y" as "!y" with negate true.
Directive cond(std::string test, std::string pattern, bool nocase = false, bool ornext = false, bool negate = false) {
    return Directive{RewriteCond{std::move(test), std::move(pattern), nocase, ornext, negate}};
}

// Builds an expected rule. Unlike in a condition, a leading "!" stays in the pattern text: "!^a"
// is expected unchanged.
Directive rule(std::string pattern, std::string substitution, RuleFlags flags = {}) {
    return Directive{RewriteRule{std::move(pattern), std::move(substitution), std::move(flags)}};
}

// Starts from default flags, so a flag text that sets nothing compares equal to a plain
// RuleFlags{}.
RuleFlags flags_of(std::string_view text) {
    RuleFlags f;
    parse_rule_flags(text, f);
    return f;
}

// Compares the whole message and the level, so the same text logged at another level, or with one
// more word at its end, does not count.
std::size_t count_events(const logging::EventCapture& cap, logging::Level level, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : cap.events())
        if (e.level == level && e.message == message) ++n;
    return n;
}

// Compares whole directive lists, so a dropped line shows as a missing element and a wrong order
// fails too. A blank ends the flags word: "[NC, OR]" gives only NC, since "OR]" is already another
// word, while "[NC,OR]" gives both. Rules and conditions short of an argument vanish, but
// RewriteEngine without one means off and RewriteBase without one means "/".
TEST(HtkirvoParse, DirectiveLines) {
    RuleFlags rule_flags;
    rule_flags.last = true;
    rule_flags.qsappend = true;
    rule_flags.redirect = 301;
    rule_flags.env = {{"FOO", "bar"}};
    struct Case {
        std::string text;
        std::vector<Directive> expected;
    } cases[] = {
        {"", {}},
        {"# a comment\n\n   \t\n  # another\n", {}},
        {"RewriteEngine On", {Directive{RewriteEngine{true}}}},
        {"rewriteengine ON", {Directive{RewriteEngine{true}}}},
        {"REWRITEENGINE on", {Directive{RewriteEngine{true}}}},
        {"RewriteEngine 1", {Directive{RewriteEngine{false}}}},
        {"RewriteEngine yes", {Directive{RewriteEngine{false}}}},
        {"RewriteEngine", {Directive{RewriteEngine{false}}}},
        {"RewriteBase", {Directive{RewriteBase{"/"}}}},
        {"RewriteBase /blog/", {Directive{RewriteBase{"/blog/"}}}},
        {"RewriteCond %{HTTPS} !on [NC]", {cond("%{HTTPS}", "on", true, false, true)}},
        {"RewriteCond %{X} y [NC, OR]", {cond("%{X}", "y", true)}},
        {"RewriteCond %{X} y [NC,OR]", {cond("%{X}", "y", true, true)}},
        {"RewriteCond %{X} y [nocase,ornext,bogus]", {cond("%{X}", "y", true, true)}},
        {"RewriteCond %{X} !!y", {cond("%{X}", "!y", false, false, true)}},
        {"RewriteCond %{X} !", {cond("%{X}", "", false, false, true)}},
        {"RewriteCond %{X}", {}},
        {"RewriteRule ^(.*)$ index.php?q=$1 [L,QSA,R=301,E=FOO:bar]", {rule("^(.*)$", "index.php?q=$1", rule_flags)}},
        {"RewriteRule !^a - [L] extra", {rule("!^a", "-", flags_of("L"))}},
        {"RewriteRule foo", {}},
        {"Deny from all", {Directive{DenyAll{}}}},
        {"deny FROM ALL", {Directive{DenyAll{}}}},
        {"Deny from 10.0.0.0/8", {}},
        {"Allow from all", {Directive{AllowAll{}}}},
        {"Allow from 192.0.2.1", {}},
        {"Require all denied", {Directive{RequireAllDenied{}}}},
        {"Require  ALL\tGranted", {Directive{RequireAllGranted{}}}},
        {"Require valid-user", {}},
        {"Options -Indexes\nOrder deny,allow\nDirectoryIndex index.php\nErrorDocument 404 /404.html", {}},
        // CR before LF goes; "#" inside a line is an ordinary character.
        {"RewriteEngine on\r\nRewriteRule a#b c\r\n", {Directive{RewriteEngine{true}}, rule("a#b", "c")}},
    };
    for (const auto& c : cases) {
        // The cases run in one test body, so the trace text is what tells which input a failure
        // belongs to.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.expected);
    }
}

// Double quotes may open in the middle of a word and join with what surrounds them: ab"c d"e is
// the single word "abc de". A backslash escapes a quote or a backslash inside quotes and is an
// ordinary character outside them. An empty quoted word disappears, so in the line with "" the
// pattern is x and the substitution y. Single quotes are kept as text here.
TEST(HtkirvoParse, Quoting) {
    struct Case {
        std::string line;
        std::string pattern;
        std::string substitution;
    } cases[] = {
        {R"(RewriteRule "^a b$" "/c d")", "^a b$", "/c d"},
        {R"(RewriteRule ab"c d"e x)", "abc de", "x"},
        {R"(RewriteRule "a\"b\\c" x)", R"(a"b\c)", "x"},
        {R"(RewriteRule a\b x)", R"(a\b)", "x"},
        {R"(RewriteRule "" x y)", "x", "y"},
        {"RewriteRule \t 'a' \t b", "'a'", "b"},
        {R"(RewriteRule "open x)", "open x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<Directive> d = parse(c.line);
        // An empty substitution marks the case that must yield no directive. The unclosed quote
        // swallows the rest of the line as one word, "open x", which leaves the rule without a
        // substitution.
        if (c.substitution.empty()) {
            EXPECT_TRUE(d.empty());
            continue;
        }
        // Has to stop the test on a wrong size, because the next statement indexes the first
        // element.
        ASSERT_EQ(d.size(), 1u);
        // The pointer leads into d and is null when the directive is of another type, hence the
        // check before it is used.
        const auto* r = d[0].get_if<RewriteRule>();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pattern, c.pattern);
        EXPECT_EQ(r->substitution, c.substitution);
    }
}

// A redirect status that is no number, or is too large, falls back to 302: 65536 does, while 999
// is taken as it stands. A later R replaces an earlier one, so "R=301,R" ends at 302. F and gone
// set last as well. The environment entry splits at its first colon, so "A:b:c" is A with the
// value "b:c"; without a colon it is dropped.
TEST(HtkirvoParse, RuleFlags) {
    // Applies a change to default flags, so each case names just the fields that differ and the
    // comparison still covers those that must stay untouched.
    auto with = [](auto fn) {
        RuleFlags f;
        fn(f);
        return f;
    };
    struct Case {
        std::string text;
        RuleFlags expected;
    } cases[] = {
        {"[L]", with([](RuleFlags& f) { f.last = true; })},
        {"[last,END,chain]", with([](RuleFlags& f) { f.last = f.end = f.chain = true; })},
        {"[F]", with([](RuleFlags& f) { f.forbidden = f.last = true; })},
        {"[gone]", with([](RuleFlags& f) { f.gone = f.last = true; })},
        {"[R]", with([](RuleFlags& f) { f.redirect = 302; })},
        {"[r=+307]", with([](RuleFlags& f) { f.redirect = 307; })},
        {"[R=abc]", with([](RuleFlags& f) { f.redirect = 302; })},
        {"[R=+]", with([](RuleFlags& f) { f.redirect = 302; })},
        {"[R=65536]", with([](RuleFlags& f) { f.redirect = 302; })},
        {"[R=999]", with([](RuleFlags& f) { f.redirect = 999; })},
        {"[R,R=301]", with([](RuleFlags& f) { f.redirect = 301; })},
        {"[R=301,R]", with([](RuleFlags& f) { f.redirect = 302; })},
        {"[REDIRECT=301]", {}},
        {"[S=2]", with([](RuleFlags& f) { f.skip = 2; })},
        {"[S=x]", {}},
        {"[NC,QSA]", with([](RuleFlags& f) { f.nocase = f.qsappend = true; })},
        {"[nocase,qsappend]", with([](RuleFlags& f) { f.nocase = f.qsappend = true; })},
        {"[NE,noescape,PT,passthrough,unknown]", {}},
        {"[E=novalue]", {}},
        {"[e=A:b:c,E=B:]", with([](RuleFlags& f) { f.env = {{"A", "b:c"}, {"B", ""}}; })},
        {"[[ L , , NC ]]", with([](RuleFlags& f) { f.last = f.nocase = true; })},
    };
    for (const auto& c : cases) {
        // The flag parser gets its text directly here, without the splitting into words that a
        // file line goes through. That is why blanks around the commas in "[[ L , , NC ]]" do no
        // harm in this table.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(flags_of(c.text), c.expected);
    }
}

// Files and FilesMatch both become a FilesMatch directive. A plain Files name is escaped to match
// literally, so wp-config.php turns into wp\-config\.php, while a FilesMatch argument is taken as
// a regular expression already. A section without an argument is kept with an empty pattern or
// name, and close tags match in any letter case.
TEST(HtkirvoParse, Sections) {
    struct Case {
        std::string text;
        std::vector<Directive> expected;
    } cases[] = {
        {"<Files 'wp-config.php'>\nDeny from all\n</Files>",
         {Directive{FilesMatch{R"(wp\-config\.php)", {Directive{DenyAll{}}}}}}},
        {"<FilesMatch '\\.(htpasswd|ini)$'>\n</FilesMatch>", {Directive{FilesMatch{R"(\.(htpasswd|ini)$)", {}}}}},
        {"<FilesMatch \"\"x\"\">\n</filesmatch>", {Directive{FilesMatch{"x", {}}}}},
        {"<Files>\n</Files>\n<FilesMatch>\n</FilesMatch>", {Directive{FilesMatch{"", {}}}, Directive{FilesMatch{"", {}}}}},
        {"<IfModule !mod_php.c>\nRewriteEngine On\n</IfModule>",
         {Directive{IfModule{"mod_php.c", true, {Directive{RewriteEngine{true}}}}}}},
        {"<IfModule>\n</IFMODULE>", {Directive{IfModule{"", false, {}}}}},
        {"<IfModule mod_rewrite.c>\n<IfModule mod_headers.c>\nRequire all denied\n</IfModule>\n</IfModule>",
         {Directive{IfModule{"mod_rewrite.c", false,
                             {Directive{IfModule{"mod_headers.c", false, {Directive{RequireAllDenied{}}}}}}}}}},
        // Dropped sections: their content goes with them, their own close lines included.
        {"<DirectoryMatch ^/x>\nDeny from all\n</DirectoryMatch>\nAllow from all\n</Directory>\nRewriteEngine on",
         {Directive{RewriteEngine{true}}}},
        {"<Limit GET POST>\nDeny from all\n</Limit>\nAllow from all", {Directive{AllowAll{}}}},
        {"<RequireAll>\n<IfModule x>\nDeny from all\n</IfModule>\n</RequireAll>\nAllow from all",
         {Directive{AllowAll{}}}},
        // A line without its final ">" opens a section of its first word.
        {"<IfModule mod_rewrite.c\nDeny from all\n</IfModule>\nAllow from all", {Directive{AllowAll{}}}},
        // Stray close lines, and a close line with a blank inside, close nothing.
        {"</IfModule>\nDeny from all", {Directive{DenyAll{}}}},
        {"<Files a>\nDeny from all\n</Files >\nAllow from all",
         {Directive{FilesMatch{"a", {Directive{DenyAll{}}, Directive{AllowAll{}}}}}}},
        // `<Files ~ "...">` names a regular expression, as <FilesMatch> does.
        {"<Files ~ \"^([\\._]ht|README$|VERSION$|COPYING$)\">\nRequire all denied\n</Files>",
         {Directive{FilesMatch{R"(^([\._]ht|README$|VERSION$|COPYING$))", {Directive{RequireAllDenied{}}}}}}},
        {"<Files ~ '\\.bak$'>\n</Files>", {Directive{FilesMatch{R"(\.bak$)", {}}}}},
        {"<Files ~>\n</Files>", {Directive{FilesMatch{R"(\~)", {}}}}},
        {"<Files ~a>\n</Files>", {Directive{FilesMatch{R"(\~a)", {}}}}},
        // A FilesMatch line never opens a Files section.
        {"<FilesMatch x>\n</Files>\n</FilesMatch>", {Directive{FilesMatch{"x", {}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Equality reaches into the children, so a directive that lands in the wrong section fails
        // the case even when the number of top-level directives is right.
        EXPECT_EQ(parse(c.text), c.expected);
    }
}

// The two kinds of nothing differ: an empty string means the tag matched but has no argument,
// nullopt means the line does not open this tag at all.
TEST(HtkirvoParse, StripTagOpen) {
    EXPECT_EQ(strip_tag_open("<IfModule mod_rewrite.c>", "IfModule"), "mod_rewrite.c");
    EXPECT_EQ(strip_tag_open("  <ifmodule   x y >  ", "IfModule"), "x y");
    EXPECT_EQ(strip_tag_open("<IfModule>", "IfModule"), "");
    // The tag name must end where the word ends. A mere prefix match would read this line as a
    // Files section with the argument "Match x".
    EXPECT_EQ(strip_tag_open("<FilesMatch x>", "Files"), std::nullopt);
    EXPECT_EQ(strip_tag_open("<IfModule mod_rewrite.c", "IfModule"), std::nullopt);
    EXPECT_EQ(strip_tag_open("<", "IfModule"), std::nullopt);
    // The backslash is escaped like the other special characters, so the two characters \. at the
    // start become the four characters \\\. in the result. The letters at both ends stay as they
    // are.
    EXPECT_EQ(escape_files_name(R"(a\.+*?()|[]{}^$#&-~z)"), R"(a\\\.\+\*\?\(\)\|\[\]\{\}\^\$\#\&\-\~z)");
}

TEST(HtkirvoParse, Events) {
    // Must exist before the parser runs, since the checks below read the events it has collected.
    logging::EventCapture cap;
    const std::vector<Directive> d = parse("Header set X a#b\n<IfModule a>\n<Files b>\nRewriteEngine on\n");
    EXPECT_EQ(count_events(cap, logging::Level::Trace, "htkirvo: ignoring unsupported directive: Header"), 1u);
    std::vector<std::string> missing;
    for (const auto& e : cap.events())
        if (e.level == logging::Level::Debug && e.message.starts_with("htkirvo: missing close tag")) missing.push_back(e.message);
    // The order counts: at the end of the text the innermost open section is reported first, so
    // Files comes before the IfModule around it.
    EXPECT_EQ(missing, (std::vector<std::string>{"htkirvo: missing close tag </Files>",
                                                 "htkirvo: missing close tag </IfModule>"}));
    // The sections keep what they read before the file ended.
    EXPECT_EQ(d, (std::vector<Directive>{Directive{IfModule{
                     "a", false, {Directive{FilesMatch{"b", {Directive{RewriteEngine{true}}}}}}}}}));

    // Without this the events of the first text would still be there and the total below could not
    // be 1.
    cap.clear();
    parse("<Limit GET>\nFrobnicate on\n</Limit>\nOptions +FollowSymLinks\nRequire foo");
    EXPECT_EQ(count_events(cap, logging::Level::Trace, "htkirvo: ignoring unsupported directive: Frobnicate"), 1u);
    // The total shows what stays silent: Options, the Limit section itself and a Require with an
    // unknown argument log nothing. An unknown directive is reported even inside a dropped
    // section.
    EXPECT_EQ(cap.events().size(), 1u);
}

// Wraps inner in depth sections and closes them all, so after is read at the top level. A newline
// is added behind inner but not behind after, which brings its own.
std::string nested(std::size_t depth, std::string_view inner, std::string_view after = "") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "<IfModule mod_rewrite.c>\n";
    text += inner;
    text += "\n";
    for (std::size_t i = 0; i < depth; ++i) text += "</IfModule>\n";
    text += after;
    return text;
}

// The innermost directives of a chain of single sections.
const std::vector<Directive>* innermost(const std::vector<Directive>& list, std::size_t& depth) {
    // Walks by pointer and copies nothing. The result points into the list passed in, so the
    // caller must keep that list alive while using it.
    const std::vector<Directive>* at = &list;
    depth = 0;
    // The size test comes first because front() on an empty list is undefined. The walk ends at a
    // list that is empty, has several entries or holds something other than an IfModule.
    while (at->size() == 1 && at->front().get_if<IfModule>()) {
        at = &at->front().get_if<IfModule>()->children;
        ++depth;
    }
    return at;
}

TEST(HtkirvoParse, SectionsNestAtMostThirtyTwoDeep) {
    logging::EventCapture cap;
    std::size_t depth = 0;
    // Held in a named variable because innermost returns a pointer into it.
    const std::vector<Directive> kept = parse(nested(MAX_SECTION_DEPTH, "Deny from all"));
    EXPECT_EQ(*innermost(kept, depth), std::vector<Directive>{Directive{DenyAll{}}});
    EXPECT_EQ(depth, MAX_SECTION_DEPTH);
    // The limit is inclusive: exactly MAX_SECTION_DEPTH levels are read without a message.
    EXPECT_EQ(count_events(cap, logging::Level::Debug,
                           "htkirvo: sections nested deeper than 32 ignored in /srv/.htkirvo"),
              0u);

    // One level more: the deepest section is dropped with its content, the rest stays, and the
    // lines after it are read in their place.
    const std::vector<Directive> cut = parse(nested(MAX_SECTION_DEPTH + 1, "Deny from all", "Allow from all\n"));
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1], Directive{AllowAll{}});
    // The walk follows only lists of one element, and cut has two, so it would stop there at depth
    // 0. The section chain is copied into a list of its own first.
    const std::vector<Directive> first{cut[0]};
    // The last section kept is empty, because its only content was the section that went beyond
    // the limit.
    EXPECT_TRUE(innermost(first, depth)->empty());
    EXPECT_EQ(depth, MAX_SECTION_DEPTH);
    EXPECT_EQ(count_events(cap, logging::Level::Debug,
                           "htkirvo: sections nested deeper than 32 ignored in /srv/.htkirvo"),
              1u);

    // A file of very deep nesting, closed or not, is read without recursion past the limit.
    cap.clear();
    const std::vector<Directive> deep = parse(nested(200000, "Deny from all", "Allow from all\n"));
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_EQ(deep[1], Directive{AllowAll{}});
    std::string unclosed;
    for (int i = 0; i < 200000; ++i) unclosed += "<Files x>\n";
    // None of these sections is closed, so each one lies inside the one before and a single
    // directive remains at the top.
    EXPECT_EQ(parse(unclosed).size(), 1u);
    // One message for each of the two texts, not one for each of the 199968 levels beyond the
    // limit in either.
    EXPECT_EQ(count_events(cap, logging::Level::Debug,
                           "htkirvo: sections nested deeper than 32 ignored in /srv/.htkirvo"),
              2u);
}

TEST(HtkirvoParse, ReadingFiles) {
    test::TempDir dir;
    // Writes in binary mode with an explicit length, so the bytes reach the file exactly as given.
    auto write = [&](const std::string& name, std::string_view bytes) {
        FILE* f = std::fopen((dir / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    write("good", "RewriteEngine on\n");
    // The byte e9 followed by a newline is not valid UTF-8. The file as a whole then gives no
    // result, rather than a RewriteBase with a damaged path.
    write("latin1", "RewriteBase /caf\xe9\n");
    ASSERT_EQ(::mkdir((dir / "adir").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

    const auto good = try_read_and_parse(dir / "good");
    // Stops the test before the empty result would be dereferenced below.
    ASSERT_TRUE(good);
    EXPECT_EQ(good->directives, std::vector<Directive>{Directive{RewriteEngine{true}}});
    EXPECT_FALSE(try_read_and_parse(dir / "missing"));
    EXPECT_FALSE(try_read_and_parse(dir / "latin1"));
    EXPECT_FALSE(try_read_and_parse(dir / "adir"));
    // A FIFO nobody writes to would block the reader for ever: it is no file.
    EXPECT_FALSE(try_read_and_parse(dir / "fifo"));
}

}  // namespace
}  // namespace kirvo::htkirvo
