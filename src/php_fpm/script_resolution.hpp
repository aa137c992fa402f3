#pragma once
// What a request path means under a PHP location's document root: a slash redirect, a 404, a
// file that is not PHP (served directly), or the PHP script to run. Every looked-up path is
// kept inside the root (symbolic links resolved), except the fallback-file retry, which the
// operator names. Blocking file-system calls: run on the blocking pool.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/message.hpp"
#include "router/regex.hpp"

namespace kirvo::php_fpm {

struct ResolutionInput {
    std::string request_path;  // the working request path
    std::string script_path;   // the working script path
    std::string query;         // the query of the request URI
    // The texts and lists below are the location's and the site's, which outlive the resolution.
    std::string_view document_root;
    std::span<const std::string> try_files;
    std::optional<std::string_view> fallback_file;
    const router::Regex* split_path_info = nullptr;
    // The index files in the order they are tried: `index_first` when set, then `index`.
    const std::string* index_first = nullptr;
    std::span<const std::string> index;
    bool directory_redirect = true;
    // Off for a request another road handed over: that road settled the slash form already,
    // and a second opinion here would send the client back and forth between the two.
    bool slash_redirects = true;
    bool trace = false;
    std::string_view site_name;
};

struct ResolvedScript {
    std::string script_file;
    std::string script_name;  // relative to the root, without a leading "/"
    std::optional<std::string> query_override;
    std::optional<std::string> path_info;
};

// A finished answer (301, 404, a file served directly) or the script.
using Resolution = std::variant<core::Response, ResolvedScript>;

// The path under `root` for `relative` (segments "", "." and ".." dropped), or nothing when it
// lies outside the root once symbolic links are resolved.
std::optional<std::string> build_rooted_path(std::string_view root, std::string_view relative);

// Writes its site-log lines (errors always, trace lines when asked) as it goes.
Resolution resolve_script(const ResolutionInput& in);

// The extension rule of the direct serving: a final component with a valid UTF-8 extension
// other than "php" (any case) is not a script.
bool served_directly(std::string_view script_file);

}  // namespace kirvo::php_fpm
