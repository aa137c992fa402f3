#pragma once
// The pure decisions of static serving: try_files candidates, the percent-decoded form of a
// candidate path, the PHP test and the redirect targets built from the request path.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kirvo::router {

// One try_files entry after substitution.
struct TryCandidate {
    std::string path;
    std::optional<std::string> query;

    bool operator==(const TryCandidate&) const = default;
};

// Each entry with "$uri" replaced by `request_path`, then "$query_string" by `query`, cut at
// its first "?" (the trimmed rest is the query when not empty). No entry gives the single
// candidate (`request_path`, no query).
std::vector<TryCandidate> build_candidates(std::span<const std::string> try_files, std::string_view request_path,
                                           std::string_view query);

// Some "/"-separated segment equals ".htkirvo" in any ASCII case.
bool has_override_file_segment(std::string_view path) noexcept;

// The decoded form of a candidate path: each non-empty segment percent-decoded, read as UTF-8
// (invalid sequences become U+FFFD), trimmed of control characters, white space and U+FEFF,
// empty ones dropped; "/" in front and at the end as the candidate has them. Nothing when no
// segment is left, when the form equals the candidate, or when a decoded segment holds a NUL
// byte (a name cut short at the NUL must never be opened in its place).
std::optional<std::string> decoded_candidate_path(std::string_view path);

// The PHP test: the site has a PHP location and the path's extension is "php" in any case.
bool is_php_script(std::string_view path, bool site_has_php) noexcept;

// A redirect target built from a request path begins with exactly one "/": a leading run of
// "/" or "\" becomes one "/" (so "//host" never leaves the site).
std::string local_redirect_path(std::string_view path);

// The part of a request target after its first "?", or the empty text.
std::string_view target_query(std::string_view target) noexcept;

}  // namespace kirvo::router
