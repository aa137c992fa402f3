#pragma once
// Quick answers for the request targets the proxy builds on every request: most are plain
// ("http://host:port/path?query" or "/path?query", nothing but unreserved characters, the
// sub-delimiters, ':', '@', '/', '?' and well-formed percent escapes). Such a target is valid
// by construction and its parts are found without a full URI parse; anything else (brackets,
// user information, a fragment, a stray '%') gets a "no" here and is left to the full parser.

#include <optional>
#include <string_view>

namespace kirvo::router {

// `s` is an origin-form target ("/" then path and query) of plain characters. A "yes" proves
// it valid as an origin form and, unless it starts with "//", as a URI reference.
bool is_plain_origin_form(std::string_view s) noexcept;

// `s` is a plain origin form not starting with "//", or a plain absolute URI (below): valid as
// a URI reference.
bool is_plain_uri_reference(std::string_view s) noexcept;

// `s` is a path of plain characters (no '?') starting with '/'.
bool is_plain_absolute_path(std::string_view s) noexcept;

// The path and query of `uri` when it is an absolute URI with a plain scheme, a host of
// letters, digits, '-', '.', '_' or '~' with an optional port of digits, and a plain path and
// query; nothing otherwise. The path may be empty (the query then follows directly).
std::optional<std::string_view> plain_absolute_uri_rest(std::string_view uri) noexcept;

}  // namespace kirvo::router
