#pragma once
// Request paths as routing sees them: the site's normalisation mode, the split of a request
// target into its parts, and the guard against naming per-directory override files.

#include <optional>
#include <string>
#include <string_view>

#include "config/site_config.hpp"

namespace kirvo::pipeline {

// `Off` leaves the path alone. `Default` drops empty and "." segments and lets ".." remove the
// last kept one. `Nginx` keeps empty segments and lets ".." remove back to (and including) the
// last non-empty one. In both, a path of two or more bytes ending in "/" keeps a final "/".
std::string normalize_path(std::string_view path, config::PathNormalization mode);

// Some "/"-separated segment is ".htkirvo" in any letter case.
bool has_override_file_segment(std::string_view path) noexcept;

// Why a rebuilt path and query (after normalisation or an internal rewrite) cannot stand as a
// request target, or null when it can: it must start with "/" and every byte must be visible
// ASCII other than "#", or 0x80 and above. Nothing is encoded, so whatever the HTTP parser
// accepted from a client (brackets, braces, a bare "%", raw UTF-8) stays acceptable.
const char* rebuilt_target_fault(std::string_view path_and_query) noexcept;

// The parts of a request target: origin form ("/p?q"), absolute form ("http://h/p?q"), or a
// target without a path (authority form, "*").
struct TargetParts {
    std::string_view prefix;  // "scheme://authority" of an absolute target, else empty
    std::string_view path;
    std::optional<std::string_view> query;  // the text after the first "?", when there is one
    bool has_path_and_query = false;         // origin or absolute form
};
TargetParts split_target(std::string_view target) noexcept;

// The path ("/" when empty), then "?" and the query when the target has one (even an empty one).
std::string path_and_query(const TargetParts& target);

// The host of an authority: user information and port removed; IPv6 literals keep brackets.
std::string_view authority_host(std::string_view authority) noexcept;

}  // namespace kirvo::pipeline
