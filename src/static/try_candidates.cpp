/*
 * Works out from text alone which paths and queries a request is tried with, and tests or reshapes
 * single paths. build_candidates cuts each try_files entry and sends both halves through
 * substitute_try_entry. The functions share no state and open no file, so they can be called in
 * any order.
 */
#include "static/try_candidates.hpp"

#include "core/text.hpp"
#include "router/mime.hpp"
#include "router/utf8.hpp"

namespace kirvo::router {

std::string substitute_try_entry(std::string_view part, std::string_view request_path, std::string_view query) {
    std::string out;
    out.reserve(part.size() + request_path.size());
    for (std::size_t i = 0; i < part.size();) {
        // A name matches by prefix, whatever follows it: with the path "/a", "$uri.html" gives
        // "/a.html".
        const std::string_view rest = part.substr(i);
        // "$args" is the same query under the name most configurations use.
        if (rest.starts_with("$query_string")) {
            out.append(query);
            // The step is the length of the name just matched (13 here, 5 and 4 below); a shorter
            // one would copy the name's tail into the result.
            i += 13;
        } else if (rest.starts_with("$args")) {
            out.append(query);
            i += 5;
        } else if (rest.starts_with("$uri")) {
            out.append(request_path);
            i += 4;
        } else {
            // A "$" that starts none of the names above is copied as it stands.
            out.push_back(part[i]);
            ++i;
        }
    }
    return out;
}

std::vector<TryCandidate> build_candidates(std::span<const std::string> try_files, std::string_view request_path,
                                           std::string_view query) {
    std::vector<TryCandidate> out;
    if (try_files.empty()) {
        out.push_back(TryCandidate{std::string(request_path), std::nullopt});
        return out;
    }
    out.reserve(try_files.size());
    // The entry's own "?" starts its query: the request path is decoded and may hold a "?"
    // itself, which stays part of the path it names.
    auto substitute = [&](std::string_view part) { return substitute_try_entry(part, request_path, query); };
    for (const std::string& entry : try_files) {
        TryCandidate c;
        const std::size_t q = entry.find('?');
        c.path = substitute(std::string_view(entry).substr(0, q));
        if (q != std::string::npos) {
            const std::string rest = substitute(std::string_view(entry).substr(q + 1));
            const std::string_view trimmed = core::trim_unicode(rest);
            // For "/index.php?$query_string" the query "a=1" gives "a=1", while an empty query
            // leaves nullopt, not an empty string.
            if (!trimmed.empty()) c.query = std::string(trimmed);
        }
        out.push_back(std::move(c));
    }
    return out;
}

bool has_override_file_segment(std::string_view path) noexcept {
    std::size_t i = 0;
    // i may equal the size, so the empty segment behind a trailing "/" is tested too. The last
    // segment sets i one past the size, which ends the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (core::iequals(path.substr(i, j - i), ".htkirvo")) return true;
        i = j + 1;
    }
    return false;
}

bool is_php_script(std::string_view path, bool site_has_php) noexcept {
    if (!site_has_php) return false;
    auto ext = path_extension(path);
    return ext && core::iequals(*ext, "php");
}

// "/\host/a" gives "/host/a", and an empty path gives "/".
std::string local_redirect_path(std::string_view path) {
    while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
    std::string out;
    out.reserve(path.size() + 1);
    out.push_back('/');
    out.append(path);
    return out;
}

// "/a?b?c" gives "b?c"; "/a" and "/a?" both give the empty text. The result points into `target`.
std::string_view target_query(std::string_view target) noexcept {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace kirvo::router
