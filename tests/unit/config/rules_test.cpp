// Return, rewrite and if rules; server-level rules in the final "/" location; nested
// locations flattened depth-first.

#include <gtest/gtest.h>

#include "config/rules.hpp"
#include "core/text.hpp"
#include "logging/capture.hpp"
#include "site_test_support.hpp"

namespace kirvo::config {
namespace {

using logging::Level;
using testing::first_directive;
using testing::location;
using testing::server;
using Args = std::vector<std::string>;

TEST(RulesReturn, Forms) {
    struct Case {
        Args args;
        std::optional<std::uint16_t> status;  // none: no rule
        std::optional<std::string> location;
    };
    // The first word is the status if it reads as an unsigned 16-bit number; the rest is joined
    // with single spaces into the location. Otherwise all words form the location of a 302. So
    // 70000, above 65535, gives 302 with "70000 x", and -1 gives 302 with "-1", while +307 is
    // accepted as 307. No words at all give no rule.
    const std::vector<Case> cases = {
        {{}, std::nullopt, std::nullopt},
        {{"404"}, 404, std::nullopt},
        {{"301", "/new$request_uri"}, 301, "/new$request_uri"},
        {{"/moved"}, 302, "/moved"},
        {{"200", "hello world"}, 200, "hello world"},
        {{"200", "a", "b"}, 200, "a b"},
        {{"70000", "x"}, 302, "70000 x"},
        {{"+307", "/t"}, 307, "/t"},
        {{"-1"}, 302, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::join(c.args, " "));
        auto rule = parse_return_rule(c.args);
        // Has to be fatal: the lines below dereference both optionals, and this is what ensures
        // that they are set or unset together.
        ASSERT_EQ(rule.has_value(), c.status.has_value());
        if (!rule) continue;
        EXPECT_EQ(rule->status, *c.status);
        // The text of a 200 reply is stored here as well, and body stays empty.
        EXPECT_EQ(rule->location, c.location);
        EXPECT_FALSE(rule->body);
        EXPECT_FALSE(rule->condition_variable);
        EXPECT_FALSE(rule->condition_pattern);
        EXPECT_FALSE(rule->condition_value);
        EXPECT_FALSE(rule->condition_operator);
        // 7 is the code for a rule without a condition. It differs from 0, the code for Truthy, so
        // an unconditional rule cannot be mistaken for a conditional one.
        EXPECT_EQ(condition_code(rule->condition_operator), 7u);
    }
}

TEST(RulesRewrite, Forms) {
    struct Case {
        Args args;
        bool rule;
        std::optional<std::string> flag;
        std::optional<std::uint16_t> status;
        bool redirect;
    };
    // A pattern without a replacement is no rule. "last" and "break" are kept as flags, whereas
    // "redirect" and "permanent" turn into status 302 and 301 and leave the flag unset. Flags are
    // matched with their case, so LAST gives a plain rule without a flag, and words after the
    // third are ignored.
    const std::vector<Case> cases = {
        {{"^/a$"}, false, std::nullopt, std::nullopt, false},
        {{"^/a$", "/b"}, true, std::nullopt, std::nullopt, false},
        {{"^/a$", "/b", "last"}, true, "last", std::nullopt, false},
        {{"^/a$", "/b", "break", "extra"}, true, "break", std::nullopt, false},
        {{"^/a$", "/b", "redirect"}, true, std::nullopt, 302, true},
        {{"^/a$", "/b", "permanent"}, true, std::nullopt, 301, true},
        {{"^/a$", "/b", "LAST"}, true, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::join(c.args, " "));
        auto rule = parse_rewrite_rule(c.args);
        ASSERT_EQ(rule.has_value(), c.rule);
        if (!rule) continue;
        EXPECT_EQ(rule->regex, "^/a$");
        EXPECT_EQ(rule->replacement, "/b");
        EXPECT_EQ(rule->flag, c.flag);
        EXPECT_EQ(rule->status, c.status);
        EXPECT_EQ(rule->redirect, c.redirect);
        EXPECT_FALSE(rule->condition_operator);
    }
}

TEST(RulesIf, Conditions) {
    using Op = ConditionOperator;
    // An unset condition means that the line cannot be read, in which case the rules inside the
    // block are not used.
    struct Case {
        std::string text;  // the if line as written in a file
        std::optional<ConditionSpec> condition;
    };
    // The parentheses may touch the words, stand apart or be absent. All leading dollar signs are
    // dropped from the variable, and nothing but "$" leaves no name and so no condition; an
    // operator without a value gives none either. Quotes around the value are removed, even a
    // second pair inside the first, but a single quote character is kept as the value. A run of
    // spaces in the value shrinks to one: "x  y" becomes "x y".
    const std::vector<Case> cases = {
        {"if ($http_x)", ConditionSpec{"http_x", std::nullopt, Op::Truthy}},
        {"if ($$x)", ConditionSpec{"x", std::nullopt, Op::Truthy}},
        {"if ( $x )", ConditionSpec{"x", std::nullopt, Op::Truthy}},
        {"if ($)", std::nullopt},
        {"if ()", std::nullopt},
        {"if ($a =)", std::nullopt},
        {"if ($request_method = POST)", ConditionSpec{"request_method", "POST", Op::Equal}},
        {"if ($a == b)", ConditionSpec{"a", "b", Op::Equal}},
        {"if ($a <> b)", ConditionSpec{"a", "b", Op::Equal}},
        {"if ($a != b)", ConditionSpec{"a", "b", Op::NotEqual}},
        {"if ($a ~ ^x)", ConditionSpec{"a", "^x", Op::Match}},
        {"if ($a !~ ^x)", ConditionSpec{"a", "^x", Op::NotMatch}},
        {"if ($uri ~* \"\\.php$\")", ConditionSpec{"uri", "\\.php$", Op::MatchInsensitive}},
        {"if ($a !~* x)", ConditionSpec{"a", "x", Op::NotMatchInsensitive}},
        {"if ($a = '\"x\"')", ConditionSpec{"a", "x", Op::Equal}},
        {"if ($a = \"x  y\")", ConditionSpec{"a", "x y", Op::Equal}},
        {"if ($a = 'x' y)", ConditionSpec{"a", "x y", Op::Equal}},
        {"if ($a = \"'\")", ConditionSpec{"a", "'", Op::Equal}},
        {"if $a = b", ConditionSpec{"a", "b", Op::Equal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The line goes through the real reader, so the condition parser gets the words split and
        // unquoted as they would be in a file. The empty block only completes the directive.
        ConfigDirective d = first_directive(c.text + " { }");
        EXPECT_EQ(parse_if_condition(d.args), c.condition);
    }
    // An empty word list must give no condition instead of reading a first word that is not there.
    EXPECT_FALSE(parse_if_condition({}));
}

TEST(RulesIf, ApplyingAConditionCopiesItIn) {
    ConditionSpec condition{"request_method", "POST", ConditionOperator::NotEqual};
    // The rule is parsed without a condition first and then gets a copy of it; the status from the
    // return line stays as it was.
    ReturnConfig r = apply_condition_to_return(*parse_return_rule({"405"}), condition);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.condition_variable, "request_method");
    EXPECT_EQ(r.condition_value, "POST");
    EXPECT_EQ(r.condition_operator, ConditionOperator::NotEqual);
    EXPECT_EQ(condition_code(r.condition_operator), 2u);
    // The compared text goes into condition_value; condition_pattern remains unset.
    EXPECT_FALSE(r.condition_pattern);

    // A truth test has nothing to compare with, so the value stays unset and the operator alone
    // marks the rule as conditional.
    RewriteRuleConfig w = apply_condition_to_rewrite(*parse_rewrite_rule({"a", "b"}),
                                                     ConditionSpec{"x", std::nullopt, ConditionOperator::Truthy});
    EXPECT_EQ(w.condition_variable, "x");
    EXPECT_FALSE(w.condition_value);
    EXPECT_EQ(w.condition_operator, ConditionOperator::Truthy);
    EXPECT_EQ(condition_code(w.condition_operator), 0u);
}

TEST(RulesLocation, PlainAndConditionalRulesShareOneListInFileOrder) {
    logging::EventCapture cap;
    // The if block holds a directive that is not a rule and another if, to show that these are
    // skipped while the return and the rewrite around them are used. The last three lines are all
    // unreadable in some way.
    RouteConfig r = location(
        "return 301 /first;\n"
        "if ($request_method = POST) { return 403; set $x 1; if ($y) { return 500; } rewrite ^/p /q last; }\n"
        "rewrite ^/a /b;\nreturn 302 /last;\nif ($a =) { return 410; }\nreturn;\nrewrite ^/lonely;",
        ParseContext{"s.conf", true});
    // The conditional 403 sits between the two plain returns, as in the file. The 500 of the inner
    // if, the 410 under the unreadable condition and the bare return add nothing.
    ASSERT_EQ(r.returns.size(), 3u);
    EXPECT_EQ(r.returns[0].location, "/first");
    EXPECT_FALSE(r.returns[0].condition_operator);
    EXPECT_EQ(r.returns[1].status, 403);
    EXPECT_EQ(r.returns[1].condition_variable, "request_method");
    EXPECT_EQ(r.returns[1].condition_operator, ConditionOperator::Equal);
    EXPECT_EQ(r.returns[2].location, "/last");
    // The rewrite inside the if stands before ^/a in the text and so comes first. "rewrite
    // ^/lonely" has no replacement and is left out.
    ASSERT_EQ(r.rewrite.size(), 2u);
    EXPECT_EQ(r.rewrite[0].regex, "^/p");
    EXPECT_EQ(r.rewrite[0].condition_value, "POST");
    EXPECT_EQ(r.rewrite[1].regex, "^/a");
    EXPECT_FALSE(r.rewrite[1].condition_operator);

    std::vector<std::pair<std::string, std::string>> warned;
    for (const auto& e : cap.events())
        if (e.message == "unsupported directive ignored") warned.emplace_back(*e.field("scope"), *e.field("directive"));
    // Names inside an if block are reported under the scope "location if", including the nested
    // if. The last entry is the if with the unreadable condition, reported under the scope of the
    // location itself.
    EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{
                          {"location if", "set"}, {"location if", "if"}, {"location", "if"}}));
}

TEST(RulesServer, ServerRulesGoToAFinalRootLocation) {
    logging::EventCapture cap;
    // The rules stand before, between and after the locations to show that their place in the file
    // decides only their order among themselves, not where the final location goes.
    SiteConfig site = server(
        "return 301 /a;\n"
        "location /x { location /x/y { } }\n"
        "if ($host = old.example) { return 301 https://new.example$request_uri; set $x 1; }\n"
        "rewrite ^/old /new permanent;\n"
        "location /z { return 404; }\n"
        "if ($a =) { return 403; }\n"
        "return 302 /c;",
        "t", ParseContext{"t.conf", true});
    // The three written locations, with /x/y directly after its parent, and then the one made for
    // the server's rules.
    ASSERT_EQ(site.location.size(), 4u);
    EXPECT_EQ(site.location[0].path, "/x");
    EXPECT_EQ(site.location[1].path, "/x/y");
    EXPECT_EQ(site.location[2].path, "/z");
    // The 404 belongs to /z alone; server-level rules are not mixed into the written locations.
    EXPECT_EQ(site.location[2].returns.size(), 1u);

    // The whole struct is compared, so a member set by mistake fails the test as well. The
    // expected rules are built with the same parse functions that other tests here check by
    // themselves.
    RouteConfig expected;
    expected.path = "/";
    expected.returns = {*parse_return_rule({"301", "/a"}),
                        apply_condition_to_return(*parse_return_rule({"301", "https://new.example$request_uri"}),
                                                  ConditionSpec{"host", "old.example", ConditionOperator::Equal}),
                        *parse_return_rule({"302", "/c"})};
    expected.rewrite = {*parse_rewrite_rule({"^/old", "/new", "permanent"})};
    // Marks the location as made from server-level rules, which tells it from a "/" written in the
    // file.
    expected.server_rules = true;
    EXPECT_EQ(site.location[3], expected);
    EXPECT_FALSE(site.location[2].server_rules);
    EXPECT_FALSE(site.location[3].modifier);
    EXPECT_FALSE(site.location[3].root);
    EXPECT_FALSE(site.location[3].sendfile_max_chunk);

    std::vector<std::pair<std::string, std::string>> warned;
    for (const auto& e : cap.events())
        if (e.message == "unsupported directive ignored") warned.emplace_back(*e.field("scope"), *e.field("directive"));
    EXPECT_EQ(warned, (std::vector<std::pair<std::string, std::string>>{{"server if", "set"}, {"server", "if"}}));
}

// The final "/" location of server-level rules is shadowed by every location that matches, so
// a site that has any location is warned about, at every load and not only under the test.
TEST(RulesServer, RulesBesideLocationsAreWarnedAbout) {
    struct Case {
        const char* name;
        const char* body;
        std::size_t line;  // of the first server-level rule; 0: no warning
    };
    const std::vector<Case> cases = {
        {"return beside location /", "listen 80;\nreturn 301 https://$host$request_uri;\nlocation / { }", 3},
        {"rewrite after a longer prefix", "location /api { }\nrewrite ^/old /new;", 3},
        {"exact location", "location = /x { }\nreturn 403;", 3},
        {"regex location", "location ~ \\.php$ { }\nreturn 403;", 3},
        {"conditional return", "location / { }\nif ($host = a) { return 403; }", 3},
        {"first of several rules", "location / { }\n\nrewrite ^/a /b;\nreturn 404;", 4},
        {"nested location only", "location /a { location /a/b { } }\nreturn 404;", 3},
        {"rules alone", "return 301 https://example.com;\nrewrite ^/a /b;", 0},
        {"locations alone", "location / { }\nlocation /a { return 404; }", 0},
        {"unreadable if beside a location", "location / { }\nif ($a =) { return 403; }", 0},
        {"if without rules beside a location", "location / { }\nif ($a) { set $b 1; }", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logging::EventCapture cap;
        // The flag for unknown directives is off, yet the warning has to appear. The file name in
        // the context is one that must not show up in the event.
        server(c.body, "shop", ParseContext{"ignored.conf", false});
        std::vector<logging::CapturedEvent> warned;
        // Matches on part of the message, so a warning with slightly different wording is still
        // caught in the cases that expect none.
        for (const auto& e : cap.events())
            if (e.message.find("server-level") != std::string::npos) warned.push_back(e);
        if (c.line == 0) {
            EXPECT_TRUE(warned.empty());
            continue;
        }
        // One warning for the site, however many server-level rules it has. The fatal check also
        // guards the index used below.
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, Level::Warn);
        EXPECT_EQ(warned[0].message,
                  "server-level return/rewrite rules of site shop apply only to requests that no location matches");
        EXPECT_EQ(*warned[0].field("site"), "shop");
        EXPECT_EQ(*warned[0].field("file"), "test.conf");  // the file the rule was read from
        EXPECT_EQ(*warned[0].field("line"), std::to_string(c.line));
    }
}

TEST(RulesServer, FinalLocationIgnoresTheServerRoot) {
    // The root and the chunk size are handed down to written locations but not to the final one,
    // which exists only to carry rules.
    SiteConfig site = server("root /srv;\nsendfile_max_chunk 1m;\nrewrite ^/a /b;");
    ASSERT_EQ(site.location.size(), 1u);
    EXPECT_EQ(site.location[0].path, "/");
    EXPECT_FALSE(site.location[0].root);
    EXPECT_FALSE(site.location[0].sendfile_max_chunk);
    EXPECT_TRUE(site.location[0].returns.empty());
    EXPECT_EQ(site.location[0].rewrite.size(), 1u);
}

TEST(RulesServer, NoServerRulesNoFinalLocation) {
    // Neither line gives a rule: the if holds only a set directive and the return has no
    // arguments. An empty "/" location would otherwise be added to the site.
    EXPECT_TRUE(server("if ($a) { set $b 1; }\nreturn;").location.empty());
}

// Reduces the routes to their paths, so that one comparison checks the number of locations and
// their order.
std::vector<std::string> paths(const std::vector<RouteConfig>& routes) {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(r.path);
    return out;
}

TEST(RulesNested, FlattenedDepthFirst) {
    SiteConfig site = server(
        "location /a { root /r; location /a/b { location /a/b/c { } } location /a/d { root /d; location /a/d/e { } } }\n"
        "location /f { location /f/g { } }\n");
    // A parent comes before its children, and all its descendants come before its next sibling:
    // /a/b/c precedes /a/d.
    EXPECT_EQ(paths(site.location), (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/d", "/a/d/e", "/f", "/f/g"}));
    // The root of /a reaches its child and grandchild, neither of which sets one.
    EXPECT_EQ(site.location[1].root, "/r");
    EXPECT_EQ(site.location[2].root, "/r");
    // /a/d replaces the root for itself and for its child /a/d/e.
    EXPECT_EQ(site.location[3].root, "/d");
    EXPECT_EQ(site.location[4].root, "/d");
    // What /a and /a/d set must not leak into a sibling, and the server has no root to hand down.
    EXPECT_FALSE(site.location[5].root);
    EXPECT_FALSE(site.location[6].root);
}

TEST(RulesNested, RootAndChunkSizeHandedDown) {
    SiteConfig site = server(
        "root /srv;\nsendfile_max_chunk 8k;\n"
        "location /a { sendfile_max_chunk 1k; location /a/b { } }\n"
        "location /c { alias /alias; location /c/d { location /c/d/e { root /e; } } }\n");
    EXPECT_EQ(paths(site.location), (std::vector<std::string>{"/a", "/a/b", "/c", "/c/d", "/c/d/e"}));
    // 1k set in the location itself gives 1024 and takes precedence over the server's 8k.
    EXPECT_EQ(site.location[0].sendfile_max_chunk, 1024u);
    // The chunk size handed down is the server's, never the parent's own.
    EXPECT_EQ(site.location[1].sendfile_max_chunk, 8192u);
    // /a sets no root of its own, so the server's passes through it to the child.
    EXPECT_EQ(site.location[1].root, "/srv");
    // The alias path is handed down as an ordinary root. strip_prefix is not, so the child looks
    // up files with its full path.
    EXPECT_EQ(site.location[3].root, "/alias");
    EXPECT_FALSE(site.location[3].strip_prefix);
    EXPECT_EQ(site.location[4].root, "/e");
}

TEST(RulesNested, ErrorDiscardsEverything) {
    // The bad location comes after a valid parent and a valid child, yet the result is the error
    // alone and no partial list.
    auto routes = parse_nested_location_configs(first_directive("location /a { location /a/b { } location { } }"),
                                                std::nullopt, std::nullopt, ParseContext{});
    ASSERT_FALSE(routes.ok());
    EXPECT_EQ(routes.error().text(), "location block missing path");

    // A location line that ends in a semicolon has no block. That is not an error; it just gives
    // no routes.
    auto none = parse_nested_location_configs(first_directive("location /a;"), std::nullopt, std::nullopt, {});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kirvo::config
