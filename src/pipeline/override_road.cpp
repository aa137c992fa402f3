/*
 * Answers requests by the override files under a site's root instead of by a location.
 * `decide_overrides` evaluates the files along a path and follows internal rewrites until it has
 * an answer, an unchanged path or a settled rewrite. `serve_overrides` then passes the path to
 * `serve_unchanged` or `serve_rewrite`, which reach the static server, the site's PHP location or
 * an error page. `guard_script_by_overrides` takes the same decision ahead of a PHP script and
 * comes back empty when the script may run. Serving a rewrite through PHP changes the target and
 * paths in the request context.
 */
#include "pipeline/override_road.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include <cstring>
#include <span>
#include <vector>

#include "core/async.hpp"
#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "logging/log.hpp"
#include "pipeline/app_state.hpp"
#include "pipeline/pages.hpp"
#include "pipeline/path_normalization.hpp"
#include "pipeline/php_dispatch.hpp"
#include "pipeline/request_context.hpp"
#include "pipeline/response_headers.hpp"
#include "router/header_policy.hpp"
#include "static/serve_static.hpp"
#include "static/try_candidates.hpp"

namespace kirvo::pipeline {

// What the override files decide for one path (see `decide_overrides`). Outside the anonymous
// namespace: the frame of the exported `guard_script_by_overrides` holds one.
struct OverrideDecision {
    // When set, it is the whole result and `outcome` is left at its default, so readers test this
    // member first.
    std::optional<core::Response> answer;
    htkirvo::HtkirvoOutcome outcome;
};

namespace {

using htkirvo::HtkirvoOutcome;
using BlockingPool = std::shared_ptr<boost::asio::thread_pool>;

enum class PathKind : std::uint8_t { Other, File, Directory };

// Symbolic links followed; a path that cannot be examined is neither.
PathKind path_kind(const std::string& path) {
    // `stat` reads only up to the first NUL byte, so `a.txt` followed by a NUL and `.php` would be
    // examined as `a.txt`; such a path counts as neither kind.
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return PathKind::Other;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathKind::Other;
    if (S_ISREG(st.st_mode)) return PathKind::File;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    return PathKind::Other;
}

bool site_has_php(const router::Site& site) noexcept {
    for (const router::Route& r : site.routes)
        if (r.backend.is<router::RouteBackend::Php>()) return true;
    return false;
}

const std::vector<std::string>& try_uri() {
    // Static, because the static server's options take the list as a span, which owns nothing: a
    // local vector would be gone while the coroutine still reads it.
    static const std::vector<std::string> list{"$uri"};
    return list;
}
const std::vector<std::string>& try_uri_or_dir() {
    static const std::vector<std::string> list{"$uri", "$uri/"};
    return list;
}

// Reads and evaluates the opened files on the blocking pool. It owns copies of everything it
// reads, so a request abandoned meanwhile leaves it nothing dangling.
struct PoolEvaluation {
    std::shared_ptr<const std::vector<htkirvo::OpenedFile>> files;
    std::shared_ptr<const htkirvo::HtkirvoContext> context;
    HtkirvoOutcome operator()() const { return htkirvo::evaluate_files(*files, *context); }
};

boost::asio::awaitable<HtkirvoOutcome> evaluate_overrides(boost::asio::thread_pool& pool, std::string_view root,
                                                          std::string_view path, htkirvo::HtkirvoContext context) {
    // The files are opened on the calling thread; one file above the limit is enough to send the
    // evaluation of them all to the pool.
    std::vector<htkirvo::OpenedFile> files = htkirvo::open_override_files(root, path);
    bool large = false;
    for (const htkirvo::OpenedFile& f : files)
        if (f.size() > INLINE_OVERRIDE_FILE_LIMIT) large = true;
    if (!large) co_return htkirvo::evaluate_files(files, context);
    PoolEvaluation job{std::make_shared<const std::vector<htkirvo::OpenedFile>>(std::move(files)),
                       std::make_shared<const htkirvo::HtkirvoContext>(std::move(context))};
    co_return co_await core::run_blocking(pool, std::move(job));
}

// A PHP file named without a PHP location to run it: the ERROR event `event`, then 500.
core::Response php_not_configured(const RequestContext& ctx, const std::string& event) {
    logging::error("kirvo", event);
    return ctx.site_error_page(500, "PHP handler not configured");
}

core::Response not_found(const RequestContext& ctx) { return ctx.site_error_page(404, "route not found for host"); }

// The static server answers for `path` from the site's root with the site's index list, no
// listings, directory redirects on. A PHP script it hands back (a PHP index, say) goes to the
// site's PHP location for its path, as on the road of a static location; one that no PHP
// location takes is not found, never sent as a file.
boost::asio::awaitable<core::Result<core::Response>> serve_site_path(const BlockingPool& pool,
                                                                     RequestContext& ctx, const router::Site& site,
                                                                     std::string path,
                                                                     std::span<const std::string> try_files,
                                                                     bool php_flag) {
    router::StaticOptions options;
    options.try_files = try_files;
    options.index = site.index;
    options.autoindex = false;
    options.auto_dir_redirect = true;
    options.site_has_php = php_flag;
    options.chunk_size = site.sendfile_max_chunk;
    // The error page is passed as a pointer into `site`, which must therefore stay alive across
    // the await below.
    const router::StaticPages pages{*ctx.facts.pages, site.error_page ? &*site.error_page : nullptr,
                                    std::optional<std::string_view>(ctx.facts.request_id),
                                    router::PageMaker{&pages::build_error_response, &pages::builtin_page,
                                                      &pages::html_escape}};
    auto served = co_await router::serve_static(*pool, *site.root, ctx.req, path, path, options, pages);
    if (!served.ok()) co_return std::move(served).error();
    if (served->is_php()) {
        std::shared_ptr<const router::Site> site_ptr = ctx.facts.pre_site;
        auto handed = co_await hand_found_script_to_php(ctx, std::move(site_ptr), std::move(*served->php()), pool);
        if (!handed) co_return not_found(ctx);
        if (handed->ok()) apply_response_headers(handed->value(), ctx.facts.request_id, ctx.facts.version);
        co_return std::move(*handed);
    }
    core::Response r = std::move(*served->response());
    router::apply_site_headers_with_route(site, {}, std::nullopt, ctx.facts.headers, r.headers, false, r.status);
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    co_return r;
}

core::Response redirect_answer(const RequestContext& ctx, const HtkirvoOutcome::Redirect& redirect) {
    core::Response r;
    r.status = override_redirect_status(redirect.status);
    // A location that the check turns down leaves the redirect status with no `location` header.
    if (auto location = override_redirect_location(redirect.location)) r.headers.set("location", std::move(*location));
    apply_response_headers(r, ctx.facts.request_id, ctx.facts.version);
    return r;
}

// `rewrite.path` is settled (`normalize_decoded_path`) and its override files had their say.
boost::asio::awaitable<core::Result<core::Response>> serve_rewrite(const BlockingPool& pool,
                                                                   RequestContext& ctx, const router::Site& site,
                                                                   const HtkirvoOutcome::Rewrite& rewrite) {
    RequestFacts& f = ctx.facts;
    std::string target = core::encode_uri_path(rewrite.path);
    // An empty query is dropped, so the target gets no bare `?` at its end: `/a` with query `x=1`
    // becomes `/a?x=1`, with an empty one it stays `/a`.
    if (rewrite.query && !rewrite.query->empty()) {
        target.push_back('?');
        target.append(target_safe_query(*rewrite.query));
    }
    // The location is looked up again for the rewritten path, but only a PHP one is used; a match
    // of another kind is ignored and the path is tried as a file under the site's root.
    std::optional<router::MatchResult> match =
        ctx.state.router->find_route(f.host, rewrite.path, ctx.conn.tls, ctx.conn.listener);
    if (match && match->route->backend.is<router::RouteBackend::Php>()) {
        // Saved before the facts are overwritten, since the hand-off takes both the path left
        // behind and the new one.
        std::string previous_path = f.routing_path;
        // A target that does not parse is not installed: the request keeps its former one, while
        // the paths below still change.
        if (boost::urls::parse_origin_form(target)) ctx.req.target = std::move(target);
        f.working_path = rewrite.path;
        f.routing_path = rewrite.path;
        // `$request_uri` stays the address the client sent: the FastCGI cache keeps each
        // rewritten page apart by it.
        std::string script_path = rewrite.path;
        core::Result<core::Response> served =
            co_await hand_off_to_php(ctx, std::move(*match), std::move(script_path), std::move(previous_path), pool);
        if (!served.ok()) co_return std::move(served).error();
        apply_response_headers(*served, f.request_id, f.version);
        co_return served;
    }
    // Decided by name alone, before the disk is looked at: a missing `/x.php` also answers 500
    // rather than 404, and an existing one is not sent as text.
    if (names_php_target(rewrite.path))
        co_return php_not_configured(ctx, fmt::format("[{}] htkirvo rewrite to PHP file '{}' but no PHP location block "
                                                      "configured",
                                                      f.request_id, rewrite.path));
    // A rewrite must name a regular file here; a directory falls to the 404, without a try of the
    // index list.
    if (path_kind(override_file_path(*site.root, rewrite.path)) == PathKind::File)
        co_return co_await serve_site_path(pool, ctx, site, rewrite.path, try_uri(), false);
    co_return not_found(ctx);
}

boost::asio::awaitable<core::Result<core::Response>> serve_unchanged(const BlockingPool& pool,
                                                                     RequestContext& ctx, const router::Site& site,
                                                                     const std::string& file_path, PathKind kind) {
    const std::string path = ctx.facts.routing_path;
    const bool has_php = site_has_php(site);
    // A script on a site with no PHP location gets a 500 instead of being passed to the static
    // server.
    if (kind == PathKind::File && has_php_extension(file_path)) {
        if (!has_php)
            co_return php_not_configured(ctx, fmt::format("[{}] htkirvo passthrough to PHP file '{}' but no PHP "
                                                          "location block configured",
                                                          ctx.facts.request_id, path));
        co_return co_await serve_site_path(pool, ctx, site, path, try_uri_or_dir(), true);
    }
    if (kind == PathKind::File) co_return co_await serve_site_path(pool, ctx, site, path, try_uri_or_dir(), has_php);
    if (kind == PathKind::Directory) {
        if (!has_php) {
            // The first index name that is a regular file decides. With `index.php, index.html`
            // and no PHP location, an existing `index.php` answers 500; if only `index.html`
            // exists, the loop ends there and the static server takes the directory.
            for (const std::string& name : site.index) {
                std::string candidate = file_path;
                if (!candidate.ends_with('/')) candidate.push_back('/');
                candidate.append(name);
                if (path_kind(candidate) != PathKind::File) continue;
                if (name.ends_with(".php") || name.ends_with(".PHP"))
                    co_return php_not_configured(ctx, fmt::format("[{}] htkirvo directory index '{}' is PHP but no "
                                                                  "PHP location block configured",
                                                                  ctx.facts.request_id, name));
                break;
            }
        }
        co_return co_await serve_site_path(pool, ctx, site, path, try_uri_or_dir(), has_php);
    }
    co_return not_found(ctx);
}

// What the override files along a path decide, followed through internal rewrites: the files
// along each rewritten path's directories decide again (a rewrite into a guarded directory
// meets its guard), up to `MAX_OVERRIDE_PASSES` rewrites. An answer (a redirect, a refusal, a
// rewrite loop or a rewritten path with no valid form) ends the road; otherwise the outcome
// is `Unchanged`, or the `Rewrite` whose path the files then left alone.
boost::asio::awaitable<OverrideDecision> decide_overrides(boost::asio::thread_pool& pool, RequestContext& ctx,
                                                          const std::string& root, std::string path) {
    std::optional<std::string> query;
    if (const std::optional<std::string_view> q = split_target(ctx.req.target).query) query = std::string(*q);
    HtkirvoOutcome settled{HtkirvoOutcome::Unchanged{}};
    for (std::size_t pass = 0;; ++pass) {
        // The context gets copies, because `path` and `query` are still needed for the comparison
        // with the rewrite.
        htkirvo::HtkirvoContext context = override_context(ctx, root, path, query);
        const HtkirvoOutcome outcome = co_await evaluate_overrides(pool, root, path, std::move(context));
        if (const auto* redirect = std::get_if<HtkirvoOutcome::Redirect>(&outcome.value))
            co_return OverrideDecision{redirect_answer(ctx, *redirect), {}};
        if (std::holds_alternative<HtkirvoOutcome::Forbidden>(outcome.value))
            co_return OverrideDecision{ctx.site_error_page(403, "access denied by htkirvo"), {}};
        if (std::holds_alternative<HtkirvoOutcome::TooLong>(outcome.value)) {
            logging::warn("kirvo", "htkirvo rewrite made the path too long",
                          {{"site", ctx.facts.pre_site ? ctx.facts.pre_site->name : std::string()},
                           {"path", path},
                           {"request_id", ctx.facts.request_id}});
            co_return OverrideDecision{ctx.site_error_page(500, "rewritten path too long"), {}};
        }
        const auto* rewrite = std::get_if<HtkirvoOutcome::Rewrite>(&outcome.value);
        // The files left this path alone: `settled` holds the rewrite of the previous pass, or
        // `Unchanged` on the first. A chain from `/a` to `/b` to `/c` thus ends as one rewrite to
        // `/c`.
        if (rewrite == nullptr) co_return OverrideDecision{std::nullopt, std::move(settled)};
        // Tested after the files have judged the path, so the last rewritten path still meets its
        // guard. Were the limit 2, passes 0 and 1 could rewrite, and pass 2 could still refuse,
        // redirect or leave the path alone, but one more rewrite counts as a loop.
        if (pass == MAX_OVERRIDE_PASSES)
            co_return OverrideDecision{ctx.site_error_page(500, "rewrite loop detected"), {}};
        // The rewritten path gets one form, like a client's, before anything looks at it.
        RequestPath next = normalize_decoded_path(rewrite->path);
        if (next.fault != nullptr) co_return OverrideDecision{ctx.site_error_page(400, "invalid rewritten URI"), {}};
        // A rule that gives back the path and query it was given settles them; asking the
        // files again would only repeat it until the loop limit.
        const bool same = next.path == path && rewrite->query == query;
        // `same` has to be worked out before this point, from the old values that are replaced
        // here.
        path = std::move(next.path);
        query = rewrite->query;
        settled = HtkirvoOutcome{HtkirvoOutcome::Rewrite{path, query}};
        if (same) co_return OverrideDecision{std::nullopt, std::move(settled)};
    }
}

boost::asio::awaitable<core::Result<core::Response>> serve_overrides(const BlockingPool& pool,
                                                                     RequestContext& ctx) {
    const router::Site* site = ctx.facts.pre_site.get();
    if (site == nullptr || !site->root) co_return not_found(ctx);
    const std::string root = *site->root;
    // Built from the path before any rewrite; `file_path` and `kind` are used only when the
    // outcome is unchanged.
    const std::string file_path = override_file_path(root, ctx.facts.routing_path);
    const PathKind kind = path_kind(file_path);

    OverrideDecision decided = co_await decide_overrides(*pool, ctx, root, ctx.facts.routing_path);
    if (decided.answer) co_return std::move(*decided.answer);
    if (const auto* rewrite = std::get_if<HtkirvoOutcome::Rewrite>(&decided.outcome.value))
        co_return co_await serve_rewrite(pool, ctx, *site, *rewrite);
    co_return co_await serve_unchanged(pool, ctx, *site, file_path, kind);
}

}  // namespace

// Joins the path to the root segment by segment. Empty segments and `..` are dropped, not
// resolved, so `..` cannot climb out of the root and a trailing slash is lost: root `/srv/www`
// with `/a//../b/` gives `/srv/www/a/b`, and an empty path gives the root itself. A `.` segment is
// kept.
std::string override_file_path(std::string_view root, std::string_view path) {
    std::string out(root);
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == "..") continue;
        if (!out.ends_with('/')) out.push_back('/');
        out.append(segment);
    }
    return out;
}

// Compares what follows the last dot of the last segment, or the whole segment when it has no dot.
// So `/a/x.PHP`, `/.php` and even `/php` count, which is wider than `has_php_extension`.
bool names_php_target(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (const std::size_t dot = segment.rfind('.'); dot != std::string_view::npos) segment = segment.substr(dot + 1);
    return core::iequals(segment, "php");
}

// Asks for a name before the extension: `x.PHP` counts, while `php` has no dot and `.php` has
// nothing in front of it, so neither does.
bool has_php_extension(std::string_view file_path) noexcept {
    const std::size_t slash = file_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return core::iequals(name.substr(dot + 1), "php");
}

// Keeps a three-digit status as it is and turns the others into 302: 301 stays 301, while 0 and
// 1000 become 302.
std::uint16_t override_redirect_status(std::uint16_t status) noexcept {
    return status >= 100 && status <= 999 ? status : 302;
}

// Gives nothing for a text with a control character other than tab, since a line break in a header
// value could begin a header of its own. A leading slash or backslash goes through
// `local_redirect_path`, as browsers read the two alike; other text, such as an absolute address,
// is returned unchanged.
std::optional<std::string> override_redirect_location(std::string_view location) {
    for (const char c : location) {
        // Unsigned, because bytes from 0x80 up are negative where `char` is signed and would pass
        // for control characters.
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) return std::nullopt;
    }
    if (location.starts_with('/') || location.starts_with('\\')) return router::local_redirect_path(location);
    return std::string(location);
}

// Describes one pass to the evaluator. `path` and the file name derived from it follow the
// rewrites, while `the_request` is made from the target received and so reads the same on each
// pass.
htkirvo::HtkirvoContext override_context(const RequestContext& ctx, std::string_view root, std::string_view path,
                                         std::optional<std::string> query) {
    const RequestFacts& f = ctx.facts;
    htkirvo::HtkirvoContext c;
    c.path = path.empty() ? std::string("/") : std::string(path);
    c.query = std::move(query);
    c.the_request = fmt::format("{} {} {}", ctx.req.method, f.received_target, core::http_version_text(f.version));
    c.host = f.host;
    c.document_root = std::string(root);
    c.request_filename = override_file_path(root, c.path);
    c.method = ctx.req.method;
    c.remote_addr = f.client_ip;
    c.is_tls = ctx.conn.tls;
    return c;
}

bool overrides_may_decide(const router::Site& site) noexcept { return site.htkirvo && site.root; }

// Needs a matched location: `match` is read without a test.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> guard_php_by_overrides(
    const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx) {
    return guard_script_by_overrides(pool, ctx, *ctx.facts.match->site, ctx.facts.routing_path);
}

// An empty result lets the script run; a filled one takes its place, with a redirect, a refusal or
// the response for the rewritten path. `site` is held by reference across the awaits, so the
// caller must keep it alive until the end.
boost::asio::awaitable<std::optional<core::Result<core::Response>>> guard_script_by_overrides(
    const std::shared_ptr<boost::asio::thread_pool>& pool, RequestContext& ctx, const router::Site& site,
    std::string script_path) {
    using Out = std::optional<core::Result<core::Response>>;
    if (!overrides_may_decide(site)) co_return Out{};
    // The script's own path: its directories, and its name for <FilesMatch> sections.
    OverrideDecision decided = co_await decide_overrides(*pool, ctx, *site.root, std::move(script_path));
    if (decided.answer) co_return Out{std::move(*decided.answer)};
    const auto* rewrite = std::get_if<HtkirvoOutcome::Rewrite>(&decided.outcome.value);
    if (rewrite == nullptr) co_return Out{};
    co_return Out{co_await serve_rewrite(pool, ctx, site, *rewrite)};
}

// The returned coroutine refers to the pool captured in the function object, so that object must
// live until the coroutine has finished, not only until the call returns.
DispatchFn make_override_dispatcher(std::shared_ptr<boost::asio::thread_pool> pool) {
    return [pool = std::move(pool)](RequestContext& ctx) { return serve_overrides(pool, ctx); };
}

}  // namespace kirvo::pipeline
