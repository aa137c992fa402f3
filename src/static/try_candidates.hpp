#pragma once
// The pure decisions of static serving: try_files candidates, the PHP test and the redirect
// targets built from the request path.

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

// One part of a try_files entry with every "$uri" replaced by `request_path` and every
// "$query_string" by `query`, in one pass: what a value brings along (a decoded path may hold
// "$query_string" or "?") is never read as part of the entry.
std::string substitute_try_entry(std::string_view part, std::string_view request_path, std::string_view query);

// Each entry cut at its own first "?", then both parts substituted (the trimmed second part is
// the query when not empty): a "?" of the decoded request path stays in the path. No entry gives the single
// candidate (`request_path`, no query).
std::vector<TryCandidate> build_candidates(std::span<const std::string> try_files, std::string_view request_path,
                                           std::string_view query);

// Some "/"-separated segment equals ".htkirvo" in any ASCII case.
bool has_override_file_segment(std::string_view path) noexcept;

// The PHP test: the site has a PHP location and the path's extension is "php" in any case.
bool is_php_script(std::string_view path, bool site_has_php) noexcept;

// A redirect target built from a request path begins with exactly one "/": a leading run of
// "/" or "\" becomes one "/" (so "//host" never leaves the site).
std::string local_redirect_path(std::string_view path);

// The part of a request target after its first "?", or the empty text.
std::string_view target_query(std::string_view target) noexcept;

}  // namespace kirvo::router
