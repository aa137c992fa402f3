#pragma once
// Request paths as routing sees them: the one decoded and normalised path of a request (the
// form that chooses its location, finds its file and names its script), the refusal of targets
// that have no such form, the site's normalisation mode for the target forwarded to back ends,
// the split of a request target into its parts, and the guard against naming per-directory
// override files.

#include <optional>
#include <string>
#include <string_view>

#include "config/site_config.hpp"

namespace kirvo::pipeline {

// The one path of a request, or why the request is refused (400).
struct RequestPath {
    std::string path;             // decoded, dot segments resolved, runs of "/" merged
    const char* fault = nullptr;  // set when there is no such path
};

// Why a request target has no path to serve, or null: a target is either origin form (begins
// with "/") or an absolute "http" or "https" URI whose authority is valid and carries no user
// information. A fragment ("#"), a blank or a control byte anywhere refuses it, as do the
// authority form and "*".
const char* target_form_fault(std::string_view target) noexcept;

// The raw path of a target (its text before "?") made into the request's one path: every
// "%XX" decoded ("%2F" becomes a "/" like any other), then "." and ".." segments resolved and
// runs of "/" merged; a final "/" is kept, and one stands after a final "." or "..". Segments are
// never trimmed. Refused: a "%" without two hexadecimal digits, a decoded control byte (NUL
// included), a ".." that would climb above the root. An empty path is "/".
RequestPath normalize_request_path(std::string_view raw_path);

// The same for a path that is already decoded (the result of a rewrite or an override file's
// rule): no decoding; it must begin with "/".
RequestPath normalize_decoded_path(std::string_view path);

// The target forwarded to back ends keeps the client's own spelling, cleaned by the site's
// mode: `Off` leaves the path alone. `Default` drops empty and "." segments and lets ".." remove the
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

// A query built from decoded text (a rewrite rule's captures) made fit for a request target:
// blanks, control bytes and "#" as "%" and two upper-case hexadecimal digits, the rest as is.
std::string target_safe_query(std::string_view query);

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
