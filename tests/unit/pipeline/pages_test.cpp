/*
 * Checks how the error page and the welcome page are built, and the HTML escaping they rely on.
 * Most cases are table rows that pass a global page config, an optional site config, a status, a
 * message and an optional request id to build_error_response and compare the body that comes back.
 * The rows pin which template wins, the order in which placeholders are filled, and the text of
 * the built-in pages used when no template is configured.
 */
#include "pipeline/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace kirvo::pages {
namespace {

using pipeline::test::body_text;

// The most specific template wins: site page for the status, then site default, then global
// template, then built-in page. With `both` and status 500 the map holds only 404, so the site
// default is taken and its placeholder becomes "site-default 500".
TEST(Pages, TemplateOrder) {
    config::Pages global;
    global.error_html = "global {{STATUS_CODE}}";
    config::SiteErrorPages both;
    both.pages[404] = "site-404";
    both.default_page = "site-default {{STATUS_CODE}}";
    config::SiteErrorPages only_404;
    only_404.pages[404] = "only-404";

    struct Case {
        const char* name;
        const config::SiteErrorPages* site;
        const config::Pages* pages;
        std::uint16_t status;
        // Compared as a prefix, so the built-in row needs only the start of a long page.
        std::string body_prefix;
    };
    const config::Pages none;
    const std::vector<Case> cases = {
        {"site page for the status", &both, &global, 404, "site-404"},
        {"site default page", &both, &global, 500, "site-default 500"},
        {"global template when the site lacks the status", &only_404, &global, 500, "global 500"},
        {"global template without site pages", nullptr, &global, 403, "global 403"},
        {"built-in page", nullptr, &none, 403, "<!doctype html>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Response r = build_error_response(*c.pages, c.site, c.status, "msg", "id-1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_text(r).substr(0, c.body_prefix.size()), c.body_prefix);
        EXPECT_EQ(r.headers.size(), 1u);
        // This check has to stop the test, because the next line dereferences the pointer.
        ASSERT_NE(r.headers.get("content-type"), nullptr);
        EXPECT_EQ(*r.headers.get("content-type"), "text/html; charset=utf-8");
    }
}

// The order of replacement shows in the result: the status goes in before the message and the
// request id after it. A message is HTML-escaped on insertion, and so is a request id.
TEST(Pages, TemplatePlaceholders) {
    struct Case {
        const char* tmpl;
        const char* message;
        // Without an id the placeholder becomes "-".
        std::optional<std::string_view> id;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"{{STATUS_CODE}}/{{STATUS_CODE}}", "m", "r", "502/502"},
        {"no placeholders", "m", "r", "no placeholders"},
        {"[{{ERROR_MESSAGE}}] [{{REQUEST_ID}}]", "<b>", std::nullopt, "[&lt;b&gt;] [-]"},
        // A request-id placeholder that arrives inside the message is replaced too, a status one stays.
        {"{{ERROR_MESSAGE}}", "{{REQUEST_ID}} {{STATUS_CODE}}", "abc", "abc {{STATUS_CODE}}"},
        {"{{REQUEST_ID}}", "m", "a\"b'c&", "a&quot;b&#x27;c&amp;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        config::Pages p;
        p.error_html = c.tmpl;
        EXPECT_EQ(body_text(build_error_response(p, nullptr, 502, c.message, c.id)), c.expected);
    }
}

TEST(Pages, BuiltInErrorPage) {
    const config::Pages none;
    const std::string page = body_text(build_error_response(none, nullptr, 403, "access denied", std::nullopt));
    EXPECT_NE(page.find("<title>Error 403</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>403 Forbidden</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>access denied</p><p class=\"footer\">Request ID: <strong>-</strong></p>"),
              std::string::npos);
    EXPECT_NE(page.find("<div class=\"badge\">Vessik KIRVO</div>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"footer\">Powered by Vessik KIRVO</div>"), std::string::npos);

    // 599 has no standard reason phrase, so the heading falls back to a fixed text, while the
    // caller's message "<b>" arrives escaped.
    const std::string odd = body_text(build_error_response(none, nullptr, 599, "<b>", "x"));
    EXPECT_NE(odd.find("<h1>599 <unknown status code></h1>"), std::string::npos);
    EXPECT_NE(odd.find("<p>&lt;b&gt;</p>"), std::string::npos);

    for (auto [status, heading] : std::vector<std::pair<std::uint16_t, std::string>>{
             {404, "404 Not Found"}, {413, "413 Payload Too Large"}, {418, "418 I'm a teapot"},
             {422, "422 Unprocessable Entity"}, {426, "426 Upgrade Required"}}) {
        SCOPED_TRACE(status);
        EXPECT_NE(body_text(build_error_response(none, nullptr, status, "m", "r")).find("<h1>" + heading + "</h1>"),
                  std::string::npos);
    }
}

// Unlike error templates, the configured welcome text is returned as written, with its
// placeholders left in place.
TEST(Pages, WelcomePage) {
    config::Pages p;
    p.default_html = "hello {{STATUS_CODE}} {{REQUEST_ID}}";
    core::Response r = build_default_response(p);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_text(r), "hello {{STATUS_CODE}} {{REQUEST_ID}}");

    const std::string builtin = body_text(build_default_response(config::Pages{}));
    EXPECT_NE(builtin.find("<title>Vessik KIRVO</title>"), std::string::npos);
    EXPECT_NE(builtin.find("<h1>Welcome to Vessik KIRVO</h1>"), std::string::npos);
    EXPECT_NE(builtin.find("<p>Your site is configured but no content matched this host.</p>"
                           "<p>Update your routes or deploy your app to replace this page.</p>"),
              std::string::npos);
}

// Input is escaped in one pass: "<" gives "&lt;" and never "&amp;lt;". Bytes outside ASCII pass
// unchanged.
TEST(Pages, HtmlEscape) {
    EXPECT_EQ(html_escape("plain text é"), "plain text é");
    EXPECT_EQ(html_escape("a&b"), "a&amp;b");
    EXPECT_EQ(html_escape("<\"'>&"), "&lt;&quot;&#x27;&gt;&amp;");
    EXPECT_EQ(html_escape(""), "");
}

}  // namespace
}  // namespace kirvo::pages
