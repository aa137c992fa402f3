/*
 * Answers a request from the files below a document root: with a redirect, a file, a script to
 * hand on, a directory listing or an error page. walk_static decides which, trying redirects, then
 * the candidates through Walk::examine, then the fallback file, and the first match wins. These
 * steps share one OpenMemo, so a path tested for a redirect and met again as a candidate is opened
 * once. serve_static runs the walk to its end first and goes on to list_static_directory only when
 * the outcome is a listing.
 */
#include "static/serve_static.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "static/autoindex.hpp"
#include "static/file_conditions.hpp"
#include "static/file_methods.hpp"
#include "static/file_response.hpp"
#include "static/open_beneath.hpp"
#include "static/safe_join.hpp"
#include "static/try_candidates.hpp"

namespace kirvo::router {

namespace {

// The query is joined on after the caller has encoded the path, so the encoding never touches it:
// "/docs/" with "a=1" gives "/docs/?a=1".
core::Result<StaticResponse> redirect(std::string location, std::string_view query) {
    if (!query.empty()) {
        location.push_back('?');
        location.append(query);
    }
    // The location carries text from the request, so it is checked as a header value before it is
    // appended; a bad one becomes an error instead of a response.
    if (!core::is_valid_built_header_value(location)) return core::KirvoError::http("invalid header value");
    core::Response r;
    r.status = 301;
    r.headers.append("location", std::move(location));
    return StaticResponse{std::move(r)};
}

std::string with_leading_slash(std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    return fmt::format("/{}", path);
}

// The path J/I of an index name below the directory J.
std::string index_path(std::string_view dir, std::string_view name) {
    std::string p(dir);
    if (!p.empty() && !p.ends_with('/')) p.push_back('/');
    p.append(name);
    return p;
}

// The file answer for a regular file found by the walk.
core::Result<StaticResponse> answer_file(const OpenedPath& file, std::optional<std::uint64_t> chunk_size,
                                         const FileRequest& request, const StaticPages& pages) {
    // The order matters: a refused name gets its answer whatever the method, and a method that is
    // not served gets its own answer even when the file could not be opened. Only then does a
    // missing handle become an error, with EIO standing in when no errno was recorded.
    if (is_refused_file_name(file.path)) return StaticResponse{refused_name_response()};
    if (auto other = static_method_answer(request.method, pages)) return StaticResponse{std::move(*other)};
    if (!file.file) return core::KirvoError::io_errno(file.open_error != 0 ? file.open_error : EIO);
    return StaticResponse{file_answer(file.file, file.st, file.path, chunk_size, request)};
}

// What one candidate of the walk gives.
struct PairOutcome {
    // Next leaves both other fields unset and sends the walk to the following candidate. Answer
    // comes with `answer` filled, which the caller dereferences unchecked, and List comes with
    // `directory` filled.
    enum class Kind : std::uint8_t { Next, Answer, List } kind = Kind::Next;
    std::optional<core::Result<StaticResponse>> answer;
    OpenedPath directory;  // for List
};

// Holds views and references into the arguments and locals of walk_static, so it must not outlive
// that call.
struct Walk {
    std::string_view root;
    const StaticOptions& options;
    const FileRequest& request;
    const StaticPages& pages;
    OpenMemo& memo;

    PairOutcome examine(std::string joined, std::string_view url_path, const TryCandidate& candidate) {
        PairOutcome out;
        // Loose is enough because a refused path and a missing one both end as Next. The reference
        // stays valid while the index loop below adds more entries to the memo.
        const OpenedPath& found = memo.open_in_root(root, std::move(joined), MissingDetail::Loose);
        if (found.is_regular()) {
            out.kind = PairOutcome::Kind::Answer;
            // Scripts are split off before answer_file, so the static method rules do not apply to
            // them: a POST to a script is passed on, not answered with 405.
            if (is_php_script(found.path, options.site_has_php)) {
                out.answer = StaticResponse{
                    StaticResponse::Php{with_leading_slash(url_path), candidate.query, found.path}};
            } else {
                out.answer = answer_file(found, options.chunk_size, request, pages);
            }
            return out;
        }
        // This also passes over things that exist but are neither file nor directory, such as a
        // socket.
        if (!found.is_directory()) return out;

        for (const std::string& name : options.index) {
            // An absolute index name stands for itself; a relative one stays inside the root
            // like every other path derived from the request.
            OpenedPath index = name.starts_with('/')
                                   ? open_unconfined(name)
                                   : memo.open_in_root(root, index_path(found.path, name), MissingDetail::Loose);
            // A directory that bears an index name is skipped like a missing one, and the next
            // name gets its turn.
            if (!index.is_regular()) continue;
            out.kind = PairOutcome::Kind::Answer;
            if (is_php_script(index.path, options.site_has_php)) {
                // Trailing slashes are cut so that the format below adds exactly one: "/docs/"
                // with "index.php" gives "/docs/index.php", and "/" shrinks to "" and gives
                // "/index.php".
                std::string_view base = url_path;
                while (base.ends_with('/')) base.remove_suffix(1);
                std::string script = with_leading_slash(fmt::format("{}/{}", base, name));
                // `index` is an object of its own, not the memo's entry, so its path can be moved
                // out without spoiling a later look-up.
                out.answer = StaticResponse{StaticResponse::Php{std::move(script), candidate.query, std::move(index.path)}};
            } else {
                out.answer = answer_file(index, options.chunk_size, request, pages);
            }
            return out;
        }
        // Reached only when no index name matched. Without autoindex the outcome stays Next, so a
        // bare directory does not end the walk.
        if (options.autoindex) {
            out.kind = PairOutcome::Kind::List;
            // Copied because the listing leaves walk_static, where the memo dies; the shared
            // handle keeps the directory's descriptor open until then and beyond.
            out.directory = found;
        }
        return out;
    }
};

}  // namespace

// An empty result means the method is one to serve and the caller should go on; anything else is
// the complete answer.
std::optional<core::Response> static_method_answer(std::string_view method, const StaticPages& pages) {
    switch (static_method(method)) {
        case StaticMethod::Serve:
            return std::nullopt;
        case StaticMethod::Options: {
            core::Response r;
            r.status = 204;
            r.headers.append("allow", std::string(STATIC_ALLOW));
            return r;
        }
        case StaticMethod::NotAllowed: {
            core::Response r = pages.maker.error_page(pages.pages, pages.site_pages, 405,
                                                      fmt::format("method {} not allowed", method), pages.request_id);
            r.headers.set("allow", std::string(STATIC_ALLOW));
            return r;
        }
        case StaticMethod::NotImplemented:
            return pages.maker.error_page(pages.pages, pages.site_pages, 501,
                                          fmt::format("method {} not implemented", method), pages.request_id);
    }
    return std::nullopt;
}

core::Result<std::variant<StaticResponse, StaticListing>> walk_static(std::string_view root,
                                                                     const core::Request& request,
                                                                     std::string_view request_path,
                                                                     std::string_view mapped_path,
                                                                     const StaticOptions& options,
                                                                     const StaticPages& pages) {
    using Outcome = std::variant<StaticResponse, StaticListing>;
    // A finished answer (or its error) as the walk's outcome.
    auto done = [](core::Result<StaticResponse> r) -> core::Result<Outcome> {
        // Errors are passed through as errors, so a failed open is not turned into a 404 here.
        if (!r.ok()) return std::move(r).error();
        return Outcome{std::move(r).value()};
    };
    // The two paths have separate uses: `path` is what the client asked for and appears in
    // redirects, listings and the 404 text, while `mapped` names files below the root. An empty
    // one counts as "/".
    const std::string_view path = request_path.empty() ? std::string_view("/") : request_path;
    const std::string_view mapped = mapped_path.empty() ? std::string_view("/") : mapped_path;
    const std::string_view query = target_query(request.target);
    const FileRequest file_request = FileRequest::from(request, options.gzip);
    OpenMemo memo;

    // Directory redirects. A path with a trailing "/" is sent to its form without one only when
    // that form names a regular file (/file.txt/); a path that names nothing goes on to the
    // candidates, whose last one is often the application's front script.
    if (path.size() > 1 && path.ends_with('/')) {
        // The join drops empty segments: it names the path without its trailing "/".
        const OpenedPath& file = memo.open_in_root(root, build_joined_path(root, mapped), MissingDetail::Loose);
        // A request for "/file.txt/" is sent to "/file.txt". A directory found here falls through
        // to the candidates, since its trailing slash is already right.
        if (file.is_regular()) {
            std::string_view trimmed = path;
            while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
            return done(redirect(core::encode_uri_path(local_redirect_path(trimmed)), query));
        }
    } else if (options.auto_dir_redirect && path != "/") {
        const OpenedPath& dir = memo.open_in_root(root, build_joined_path(root, mapped), MissingDetail::Loose);
        // "/docs" is sent to "/docs/", so that relative links in its index page or listing resolve
        // below the directory instead of beside it.
        if (dir.is_directory()) {
            std::string location = core::encode_uri_path(local_redirect_path(path));
            if (!location.ends_with('/')) location.push_back('/');
            return done(redirect(std::move(location), query));
        }
    }

    // The candidates. They name what the location serves: the mapped path, so a location that
    // strips its prefix finds its files under its own root (the request path would look them up
    // under the prefix again). The path was decoded and normalised once, before the location
    // was chosen: a candidate names its file as it stands, never through a second, decoded
    // spelling that another location's rules would have seen.
    Walk walk{root, options, file_request, pages, memo};
    for (const TryCandidate& candidate : build_candidates(options.try_files, mapped, query)) {
        // The name is tested before any file-system call, and a match skips just this candidate,
        // not the walk.
        if (has_override_file_segment(candidate.path)) continue;
        // The candidate's own path is passed as the URL path too, so a script reached through a
        // front-controller candidate gets that candidate's URI, not the requested one.
        PairOutcome outcome = walk.examine(build_joined_path(root, candidate.path), candidate.path, candidate);
        if (outcome.kind == PairOutcome::Kind::Answer) return done(std::move(*outcome.answer));
        if (outcome.kind == PairOutcome::Kind::List) {
            // examine applies the method rules to files only, so a directory about to be listed
            // needs the check here.
            if (auto other = static_method_answer(request.method, pages))
                return Outcome{StaticResponse{std::move(*other)}};
            return Outcome{StaticListing{std::move(outcome.directory), std::string(path)}};
        }
    }

    // The location's fallback file.
    if (options.fallback_file) {
        const std::string_view fallback = *options.fallback_file;
        // Exact tells a fallback outside the root from one that is merely absent. The first is
        // answered at once with a plain 404; the second drops to the final 404, which names the
        // requested path.
        const OpenedPath& file = memo.open_in_root(root, build_joined_path(root, fallback), MissingDetail::Exact);
        if (file.kind == OpenedPath::Kind::Refused) {
            return Outcome{StaticResponse{
                pages.maker.error_page(pages.pages, pages.site_pages, 404, "not found", pages.request_id)}};
        }
        if (file.is_regular()) {
            if (is_php_script(file.path, options.site_has_php)) {
                StaticResponse::Php php;
                const std::size_t q = fallback.find('?');
                php.script_uri = with_leading_slash(fallback.substr(0, q));
                if (q != std::string_view::npos) php.query = std::string(fallback.substr(q + 1));
                php.file_path = file.path;
                return Outcome{StaticResponse{std::move(php)}};
            }
            return done(answer_file(file, options.chunk_size, file_request, pages));
        }
    }

    return Outcome{StaticResponse{pages.maker.error_page(pages.pages, pages.site_pages, 404,
                                                         fmt::format("{} not found", path), pages.request_id)}};
}

boost::asio::awaitable<core::Result<StaticResponse>> list_static_directory(boost::asio::thread_pool& pool,
                                                                           StaticListing listing,
                                                                           const StaticPages& pages) {
    // A starting value only, since the result needs one; both branches below overwrite it.
    core::Result<core::Response> r = core::KirvoError::io_errno(EIO);
    // The descriptor opened during the walk is preferred, so the directory listed is the one that
    // was examined even if its path has been replaced since. The path is used only when that open
    // failed.
    if (listing.directory.file) {
        r = co_await autoindex_open_dir(pool, listing.directory.file, pages.pages, std::move(listing.request_path),
                                        pages.maker);
    } else {
        r = co_await autoindex_dir(pool, listing.directory.path, pages.pages, std::move(listing.request_path),
                                   pages.maker);
    }
    if (!r.ok()) co_return std::move(r).error();
    co_return StaticResponse{std::move(r).value()};
}

// `root` is taken by value so that the coroutine owns the text the walk's views point into. The
// request, options and pages are references and must live until the coroutine finishes. The walk
// makes its blocking file calls on the calling thread; only a listing is given the pool.
boost::asio::awaitable<core::Result<StaticResponse>> serve_static(boost::asio::thread_pool& pool, std::string root,
                                                                  const core::Request& request,
                                                                  std::string_view request_path,
                                                                  std::string_view mapped_path,
                                                                  const StaticOptions& options,
                                                                  const StaticPages& pages) {
    auto walked = walk_static(root, request, request_path, mapped_path, options, pages);
    if (!walked.ok()) co_return std::move(walked).error();
    if (auto* listing = std::get_if<StaticListing>(&*walked))
        co_return co_await list_static_directory(pool, std::move(*listing), pages);
    co_return std::get<StaticResponse>(std::move(*walked));
}

}  // namespace kirvo::router
