/*
 * Turns a status and a message into a complete HTML response, from a stored template when one
 * applies and from a fixed layout otherwise. The error path escapes the message and the request id
 * first, then either fills the placeholders of the chosen template or builds a fragment for the
 * layout. The welcome path shares that layout, and both paths end in one helper that sets status,
 * content type and body. No state is kept between calls, and stored templates are copied before
 * they are changed.
 */
#include "pipeline/pages.hpp"

#include <fmt/format.h>

#include "core/status_reason.hpp"

namespace kirvo::pages {

namespace {

// Goes into the badge and the footer unescaped, so it must stay valid as HTML text. The welcome
// page's title and heading hold their own copy, which a change here does not reach.
constexpr std::string_view BRAND = "Vessik KIRVO";

// Appended as plain text, not passed through fmt::format, which is why its braces stand single.
// The class names card, badge and footer are the ones builtin_page writes, so renaming one means
// changing both places.
constexpr std::string_view STYLE =
    "      :root { color-scheme: light dark; --bg: #0f172a; --panel: #111827; --panel-border: #1f2937; "
    "--text: #e5e7eb; --muted: #9ca3af; --accent: #38bdf8; --shadow: 0 10px 30px rgba(0,0,0,0.25); }\n"
    "      * { box-sizing: border-box; }\n"
    "      body { margin: 0; min-height: 100vh; font-family: 'Inter', system-ui, -apple-system, sans-serif; "
    "color: var(--text); background: radial-gradient(circle at 20% 20%, rgba(56,189,248,0.08), transparent 40%), "
    "radial-gradient(circle at 80% 10%, rgba(56,189,248,0.06), transparent 35%), "
    "linear-gradient(135deg, #0b1224, #0f172a); display: flex; align-items: center; justify-content: center; "
    "padding: 40px 16px; }\n"
    "      .card { width: min(860px, 100%); background: var(--panel); border: 1px solid var(--panel-border); "
    "border-radius: 18px; padding: 32px; box-shadow: var(--shadow); backdrop-filter: blur(6px); }\n"
    "      h1 { font-size: 32px; margin: 0 0 12px; letter-spacing: -0.02em; }\n"
    "      p { color: var(--muted); font-size: 16px; line-height: 1.6; margin: 0 0 12px; }\n"
    "      .footer { border-top: 1px solid var(--panel-border); margin-top: 20px; padding-top: 12px; "
    "color: var(--muted); font-size: 14px; }\n"
    "      a { color: var(--accent); text-decoration: none; }\n"
    "      a:hover { text-decoration: underline; }\n"
    "      .badge { display: inline-block; padding: 6px 10px; border-radius: 12px; font-size: 13px; "
    "font-weight: 600; color: var(--accent); background: rgba(56,189,248,0.12); "
    "border: 1px solid rgba(56,189,248,0.35); margin-bottom: 16px; }\n"
    "      .list { list-style: none; padding: 0; margin: 0; display: grid; "
    "grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); gap: 8px; }\n"
    "      .list a { display: block; padding: 12px 14px; border: 1px solid var(--panel-border); "
    "border-radius: 12px; background: rgba(255,255,255,0.02); transition: border-color 0.15s, background 0.15s; }\n"
    "      .list a:hover { border-color: rgba(56,189,248,0.55); background: rgba(56,189,248,0.08); "
    "text-decoration: none; }\n";

// The body is taken by value: a freshly built page is moved in, while a stored page is copied at
// the call and stays intact.
core::Response html_response(std::uint16_t status, std::string body) {
    core::Response r;
    r.status = status;
    r.headers.set("content-type", std::string(HTML_CONTENT_TYPE));
    r.body = core::Body(std::move(body));
    return r;
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. `what` must not be empty,
// since an empty text is found at every position and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// The result points into one of the arguments and lives only as long as they do; null means the
// built-in page. Presence decides, not content, so an empty stored page still counts. A site with
// a page for 404 and no default answers 500 with the global page.
const std::string* choose_template(const config::Pages& pages, const config::SiteErrorPages* site_pages,
                                   std::uint16_t status) {
    if (site_pages != nullptr) {
        if (auto it = site_pages->pages.find(status); it != site_pages->pages.end()) return &it->second;
        if (site_pages->default_page) return &*site_pages->default_page;
    }
    if (pages.error_html) return &*pages.error_html;
    return nullptr;
}

}  // namespace

// Each input byte is looked at once, so the "&" of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". With both quote characters covered, the result also fits inside
// a quoted attribute.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string builtin_page(std::string_view title, std::string_view heading, std::string_view content) {
    std::string out;
    // An estimate with some room for the fixed markup; a longer page only costs another
    // allocation.
    out.reserve(STYLE.size() + title.size() + heading.size() + content.size() + 512);
    out += "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"utf-8\">\n"
           "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n    <title>";
    out += title;
    out += "</title>\n    <style>\n";
    out += STYLE;
    out += "    </style>\n  </head>\n  <body>\n    <main class=\"card\">\n      <div class=\"badge\">";
    out += BRAND;
    out += "</div>\n      <h1>";
    out += heading;
    out += "</h1>\n      <div>";
    out += content;
    out += "</div>\n      <div class=\"footer\">Powered by ";
    out += BRAND;
    out += "</div>\n    </main>\n  </body>\n</html>\n";
    return out;
}

core::Response build_error_response(const config::Pages& pages, const config::SiteErrorPages* site_pages,
                                    std::uint16_t status, std::string_view message,
                                    std::optional<std::string_view> request_id) {
    const std::string escaped_id = html_escape(request_id.value_or("-"));
    const std::string escaped_message = html_escape(message);
    if (const std::string* tmpl = choose_template(pages, site_pages, status)) {
        // Works on a copy, because the template serves later errors too.
        std::string page = *tmpl;
        replace_all(page, "{{STATUS_CODE}}", std::to_string(status));
        // html_escape leaves braces alone, so the order shows: a "{{REQUEST_ID}}" inside the
        // message is filled in by the next call, while a "{{STATUS_CODE}}" there stays as text,
        // its turn being over.
        replace_all(page, "{{ERROR_MESSAGE}}", escaped_message);
        replace_all(page, "{{REQUEST_ID}}", escaped_id);
        return html_response(status, std::move(page));
    }
    std::string_view phrase = core::reason_phrase(status);
    if (phrase.empty()) phrase = "<unknown status code>";
    // The message is an argument here and not part of the format string, so braces in it are
    // printed as they are.
    const std::string content = fmt::format(
        "<p>{}</p><p class=\"footer\">Request ID: <strong>{}</strong></p>", escaped_message, escaped_id);
    return html_response(status, builtin_page(fmt::format("Error {}", status), fmt::format("{} {}", status, phrase),
                                              content));
}

core::Response build_default_response(const config::Pages& pages) {
    if (pages.default_html) return html_response(200, *pages.default_html);
    return html_response(200, builtin_page("Vessik KIRVO", "Welcome to Vessik KIRVO",
                                           "<p>Your site is configured but no content matched this host.</p>"
                                           "<p>Update your routes or deploy your app to replace this page.</p>"));
}

}  // namespace kirvo::pages
