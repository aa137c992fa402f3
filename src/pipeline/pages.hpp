#pragma once
// Error and welcome pages: the operator's templates when there are any, else the built-in
// layout (which the directory listing uses too). Pure functions over the caller's copy of the
// templates; the common response headers are added later by the caller.
//
// Nothing here reaches above the configuration layer, so lower layers that answer with pages
// (static file serving) can share it once it sits where they may include it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/pages.hpp"
#include "config/site_config.hpp"
#include "core/message.hpp"

namespace kirvo::pages {

inline constexpr std::string_view HTML_CONTENT_TYPE = "text/html; charset=utf-8";

// Escapes & < > " ' as &amp; &lt; &gt; &quot; &#x27;; every other byte is copied.
std::string html_escape(std::string_view text);

// The built-in page: a dark card holding the heading and the content. `title`, `heading` and
// `content` are inserted as given; callers escape what came from a request.
std::string builtin_page(std::string_view title, std::string_view heading, std::string_view content);

// The page for `status`: the site's page for that status, else the site's default page, else
// the global error.html, else the built-in page. Templates get "{{STATUS_CODE}}",
// "{{ERROR_MESSAGE}}" (escaped) and "{{REQUEST_ID}}" (escaped, "-" when there is none)
// replaced, in that order, each over the result of the one before. Never fails.
core::Response build_error_response(const config::Pages& pages, const config::SiteErrorPages* site_pages,
                                    std::uint16_t status, std::string_view message,
                                    std::optional<std::string_view> request_id);

// The welcome page: default.html exactly as stored, else the built-in welcome page; 200.
core::Response build_default_response(const config::Pages& pages);

}  // namespace kirvo::pages
