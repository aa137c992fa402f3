/*
 * Decides what a request path under a PHP location comes to: a redirect, a 404, a plain file to
 * send, or a script for PHP. resolve_script builds one Resolver per request, and its run() tries
 * the slash redirect, the path-info split, a path ending in ".php", the candidates with their
 * index files, and last the fallback. Lookups below the root pass through rooted_path, which notes
 * status and descriptor in lists that kind_at and opened_file read afterwards. A script leaves
 * run() only through script_checks; resolve_script then sends it directly when its extension is
 * not PHP.
 */
#include "php_fpm/script_resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "core/text.hpp"
#include "core/uri_paths.hpp"
#include "router/log_lines.hpp"
#include "router/mime.hpp"
#include "router/utf8.hpp"
#include "static/open_beneath.hpp"
#include "static/safe_join.hpp"
#include "static/try_candidates.hpp"

namespace kirvo::php_fpm {

namespace {

// Missing covers every failed lookup, not just an absent name. Other is what exists but is neither
// a regular file nor a directory, such as a FIFO or a socket.
enum class Kind : std::uint8_t { Missing, File, Directory, Other };

Kind kind_of(const std::string& path) {
    // c_str() would end at the first NUL, so stat would answer for a shorter path than the one
    // asked about.
    if (std::memchr(path.data(), '\0', path.size()) != nullptr) return Kind::Missing;
    struct stat st {};
    // stat follows symbolic links, so a link counts as what it points to, and a dangling one as
    // Missing.
    if (::stat(path.c_str(), &st) != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
}

// The result is a view into the caller's text, so it must not outlive it; "/" gives an empty view.
std::string_view strip_leading_slashes(std::string_view s) noexcept {
    while (s.starts_with('/')) s.remove_prefix(1);
    return s;
}

// The location is set as given, so callers encode the path and add the query first.
core::Response redirect(std::string location) {
    core::Response r;
    r.status = 301;
    r.headers.set("location", std::move(location));
    return r;
}

core::Response not_found() {
    core::Response r;
    r.status = 404;
    r.body = core::Body(std::string("PHP script not found"));
    return r;
}

// A query of nullopt means the entry had no "?"; an empty string means it had one with nothing
// after it, which still overrides the query.
struct Candidate {
    std::string path;
    std::optional<std::string> query;
};

// Lives for a single resolution on one thread: its const methods fill the mutable lists below
// without a lock. The lists are searched from the front, which suits the few paths one request
// asks about.
class Resolver {
public:
    explicit Resolver(const ResolutionInput& in) : in_(in) {}

    Resolution run();

    // The descriptor of a regular file opened inside the root on the way, when `path` is one.
    std::shared_ptr<const core::FileHandle> opened_file(const std::string& path) const {
        // Only rooted_path adds entries here, so a path that was merely looked up by name in
        // kind_at gives nullptr and the caller has to open it.
        for (const auto& [key, file] : files_seen_)
            if (key == path) return file;
        return nullptr;
    }

private:
    void trace(const std::string& line) const {
        if (in_.trace) router::log_site_trace(in_.site_name, line);
    }
    // The reason goes to the site log alone; the client gets the same fixed 404 text whatever went
    // wrong.
    core::Response missing(std::string_view message) const {
        router::log_site_error(in_.site_name, message);
        return not_found();
    }
    std::optional<core::Response> slash_redirect() const;
    std::optional<ResolvedScript> resolve_candidate(std::string_view candidate) const;
    Resolution fallback(const std::vector<Candidate>& candidates, std::optional<std::string> path_info) const;
    Resolution script_checks(ResolvedScript s) const;
    // The query is appended after the path has been encoded, so that its own characters stay as
    // they came: "/docs/" with "a=1" becomes "/docs/?a=1".
    std::string with_query(std::string location) const {
        if (!in_.query.empty()) location.append("?").append(in_.query);
        return location;
    }
    // One resolution asks about the same path several times (the slash check, the script, its
    // checks): each containment proof and each status is looked up once. A path below the root
    // is opened the way the static road opens its files, so that its containment proof and its
    // status come with the opening (from the thread's recent openings when it is in use).
    std::optional<std::string> rooted_path(std::string_view relative) const;
    Kind kind_at(const std::string& path) const;

    // Held by reference, so the input must outlive the resolver.
    const ResolutionInput& in_;
    mutable router::OpenMemo openings_;
    // Keyed by the relative path as written, so "a" and "/a" are separate entries. An empty value
    // remembers a refusal, which is then not tried again.
    mutable std::vector<std::pair<std::string, std::optional<std::string>>> rooted_seen_;
    mutable std::vector<std::pair<std::string, Kind>> kinds_seen_;
    mutable std::vector<std::pair<std::string, std::shared_ptr<const core::FileHandle>>> files_seen_;
};

// Nothing is returned for a path that was refused or holds a NUL. A path that is merely absent
// still comes back, with Missing noted for it, and callers rely on that difference: the first
// leads to the fallback, the second to a "missing" answer that names the path.
std::optional<std::string> Resolver::rooted_path(std::string_view relative) const {
    for (const auto& [key, value] : rooted_seen_)
        if (key == relative) return value;
    std::optional<std::string> rooted;
    if (!core::has_nul(in_.document_root) && !core::has_nul(relative)) {
        const router::OpenedPath& opened =
            openings_.open_in_root(in_.document_root, router::build_joined_path(in_.document_root, relative),
                                   router::MissingDetail::Exact);
        if (opened.kind != router::OpenedPath::Kind::Refused) {
            // Noting the kind along with the path spares kind_at a second stat, and ties the
            // answer to the opening that was made.
            rooted = opened.path;
            if (!opened.found()) kinds_seen_.emplace_back(opened.path, Kind::Missing);
            else if (S_ISREG(opened.st.st_mode)) {
                kinds_seen_.emplace_back(opened.path, Kind::File);
                if (opened.file) files_seen_.emplace_back(opened.path, opened.file);
            }
            else if (S_ISDIR(opened.st.st_mode)) kinds_seen_.emplace_back(opened.path, Kind::Directory);
            else kinds_seen_.emplace_back(opened.path, Kind::Other);
        }
    }
    rooted_seen_.emplace_back(std::string(relative), std::move(rooted));
    // rooted has been moved into the list, so the result is copied back out of it.
    return rooted_seen_.back().second;
}

// Only paths that rooted_path has not noted reach the stat by name, such as an absolute index file
// or the joined fallback file.
Kind Resolver::kind_at(const std::string& path) const {
    for (const auto& [key, value] : kinds_seen_)
        if (key == path) return value;
    const Kind k = kind_of(path);
    kinds_seen_.emplace_back(path, k);
    return k;
}

// Works in both directions: "/about.html/" goes to "/about.html" when that is a file, and "/docs"
// to "/docs/" when that is a directory. The disk is asked about script_path, while the location is
// built from request_path. No value means that the resolution goes on.
std::optional<core::Response> Resolver::slash_redirect() const {
    const std::string& path = in_.request_path;
    if (path == "/") return std::nullopt;
    if (path.ends_with('/')) {
        // Only a path whose form without the "/" names a regular file is sent there; any
        // other goes on to the candidates (the rooted path has no trailing "/").
        auto rooted = rooted_path(in_.script_path);
        if (!rooted || kind_at(*rooted) != Kind::File) return std::nullopt;
        std::string_view trimmed = path;
        while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        return redirect(with_query(core::encode_uri_path(router::local_redirect_path(trimmed.empty() ? "/" : trimmed))));
    }
    // The setting governs only the adding of a slash; the removal above happens without it.
    if (!in_.directory_redirect) return std::nullopt;
    auto rooted = rooted_path(in_.script_path);
    if (!rooted || kind_at(*rooted) != Kind::Directory) return std::nullopt;
    return redirect(with_query(core::encode_uri_path(router::local_redirect_path(path + "/"))));
}

// Gives no value for a refused or absent path, for a special file and for a directory without a
// usable index. Query override and path info stay empty for run() to fill in.
std::optional<ResolvedScript> Resolver::resolve_candidate(std::string_view candidate) const {
    std::string relative(strip_leading_slashes(candidate));
    auto rooted = rooted_path(candidate);
    if (!rooted) return std::nullopt;
    const Kind k = kind_at(*rooted);
    if (k == Kind::File) return ResolvedScript{*rooted, relative, std::nullopt, std::nullopt};
    if (k != Kind::Directory) return std::nullopt;
    while (relative.ends_with('/')) relative.pop_back();
    // Position 0 stands for index_first and position i for index[i - 1]. With index_first unset
    // the loop starts at 1, so the null pointer is never read, and an empty list then ends it at
    // once.
    for (std::size_t i = in_.index_first ? 0 : 1; i <= in_.index.size(); ++i) {
        const std::string& name = i == 0 ? *in_.index_first : in_.index[i - 1];
        std::string path;
        if (name.starts_with('/')) {
            // The operator names this file itself.
            path = name;
            if (kind_at(path) != Kind::File) continue;
        } else {
            // Inside the root like the directory: an index that links out of it is none.
            auto index = rooted_path("/" + relative + "/" + name);
            if (!index || kind_at(*index) != Kind::File) continue;
            path = std::move(*index);
        }
        return ResolvedScript{path, relative.empty() ? name : relative + "/" + name, std::nullopt, std::nullopt};
    }
    return std::nullopt;
}

// The fallback file wins over the candidates whenever it is set. Callers that pass no candidates
// therefore get a 404 unless a fallback file is configured.
Resolution Resolver::fallback(const std::vector<Candidate>& candidates, std::optional<std::string> path_info) const {
    ResolvedScript s;
    s.path_info = std::move(path_info);
    std::optional<std::string> file;
    if (in_.fallback_file) {
        const std::string_view f = *in_.fallback_file;
        // For "/index.php?x=1" the name becomes "index.php" and the override "x=1". Without a "?",
        // q is npos and substr(0, q) takes the whole text.
        const std::size_t q = f.find('?');
        const std::string_view part = f.substr(0, q);
        s.script_name = std::string(strip_leading_slashes(part));
        if (q != std::string::npos) s.query_override = std::string(f.substr(q + 1));
        file = rooted_path(part);
    } else if (!candidates.empty()) {
        // No candidate resolved, so the last one is taken for its name and query, and
        // script_checks logs what is wrong with it.
        const Candidate& last = candidates.back();
        s.script_name = std::string(strip_leading_slashes(last.path));
        s.query_override = last.query;
        file = rooted_path(last.path);
    }
    if (!file) return missing("php script missing: no candidates");
    s.script_file = std::move(*file);
    return script_checks(std::move(s));
}

Resolution Resolver::script_checks(ResolvedScript s) const {
    // Tested here as well as in trace(), so that the line is not formatted when tracing is off.
    if (in_.trace)
        trace(fmt::format("php resolved script={} script_name={} query_override={}", router::utf8_lossy(s.script_file),
                          s.script_name,
                          s.query_override ? fmt::format("Some(\"{}\")", *s.query_override) : std::string("None")));
    Kind k = kind_at(s.script_file);
    if (k == Kind::Directory)
        return missing(fmt::format("php script is a directory: {}", router::utf8_lossy(s.script_file)));
    // Only fallback() can bring a Missing script this far, since the other routes have answered
    // that case already. The file was thus not found below the root and is now tried by plain
    // joining.
    if (k == Kind::Missing && in_.fallback_file) {
        const std::string_view f = *in_.fallback_file;
        const std::size_t q = f.find('?');
        const std::string_view part = f.substr(0, q);
        // The operator names this file: joined as written, without the containment check.
        std::string joined(in_.document_root);
        std::string_view rest = strip_leading_slashes(part);
        // Empty segments are skipped but ".." is kept: root "/srv/app/public" with "../index.php"
        // gives "/srv/app/public/../index.php".
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view seg = rest.substr(0, slash);
            if (!seg.empty()) {
                if (!joined.empty() && !joined.ends_with('/')) joined.push_back('/');
                joined.append(seg);
            }
            // Without this exit npos + 1 would wrap to 0, nothing would be removed and the loop
            // would not end.
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        const Kind jk = kind_at(joined);
        if (jk != Kind::Missing) {
            trace(fmt::format("php fallback resolved script={} via fallback_file", router::utf8_lossy(joined)));
            s.script_file = std::move(joined);
            s.script_name = std::string(strip_leading_slashes(part));
            s.query_override = q == std::string::npos ? std::nullopt : std::optional<std::string>(f.substr(q + 1));
            k = jk;
        }
    }
    if (k == Kind::Missing) return missing(fmt::format("php script missing: {}", router::utf8_lossy(s.script_file)));
    return s;
}

Resolution Resolver::run() {
    if (in_.slash_redirects)
        if (auto r = slash_redirect()) return std::move(*r);
    const std::string sp = in_.script_path.empty() ? std::string("/") : in_.script_path;

    // Kept apart from split_file, because the pattern may match while rooted_path refuses the
    // path; that case skips the candidates and goes to the fallback.
    bool split_took_script = false;
    std::optional<std::string> split_file;
    std::string split_name;
    std::optional<std::string> path_info;
    // With a pattern like ^(.+\.php)(/.*)$ the path "/index.php/a/b" gives the script "index.php"
    // and the path info "/a/b". The path info is also passed on to the later steps.
    if (in_.split_path_info != nullptr) {
        router::Captures caps;
        if (in_.split_path_info->search(sp, caps)) {
            if (auto g1 = caps.group(1)) {
                split_took_script = true;
                split_name = std::string(strip_leading_slashes(*g1));
                split_file = rooted_path(*g1);
            }
            if (auto g2 = caps.group(2)) path_info = std::string(*g2);
        }
    }
    // Answers an absent script before script_checks can see it, so a request that names a PHP file
    // which is not there gets a 404 and not the fallback file.
    auto readable_or_missing = [&](ResolvedScript s) -> Resolution {
        if (kind_at(s.script_file) == Kind::Missing)
            return missing(fmt::format("php script missing: {}", router::utf8_lossy(s.script_file)));
        return script_checks(std::move(s));
    };
    if (split_took_script && split_file)
        return readable_or_missing(ResolvedScript{*split_file, split_name, std::nullopt, path_info});
    // The match is case-sensitive: "/a.PHP" is resolved as a candidate instead, though
    // served_directly still leaves it a script.
    if (sp.ends_with(".php")) {
        auto file = rooted_path(sp);
        if (!file) return fallback({}, path_info);
        return readable_or_missing(
            ResolvedScript{*file, std::string(strip_leading_slashes(sp)), std::nullopt, path_info});
    }
    if (split_took_script) return fallback({}, path_info);

    std::vector<Candidate> candidates;
    if (in_.try_files.empty()) {
        candidates.push_back(Candidate{sp, std::nullopt});
    } else {
        const std::string uri = in_.request_path.empty() ? std::string("/") : in_.request_path;
        auto substitute = [&](std::string_view part) { return router::substitute_try_entry(part, uri, in_.query); };
        for (const std::string& entry : in_.try_files) {
            // The entry's own "?" starts its query override: a "?" of the decoded request path
            // stays part of the path it names.
            const std::size_t q = entry.find('?');
            const std::string_view e = entry;
            if (q == std::string::npos) candidates.push_back(Candidate{substitute(e), std::nullopt});
            else candidates.push_back(Candidate{substitute(e.substr(0, q)), substitute(e.substr(q + 1))});
        }
    }
    // The first candidate that names a file, or a directory with an index, wins and brings its own
    // query along.
    for (const Candidate& c : candidates) {
        if (auto s = resolve_candidate(c.path)) {
            s->query_override = c.query;
            s->path_info = path_info;
            return script_checks(std::move(*s));
        }
    }
    // The script path itself gets a turn even when no entry of try_files names it. Without
    // try_files this repeats the only candidate and is answered from the noted lookups.
    if (auto s = resolve_candidate(sp)) {
        s->path_info = path_info;
        return script_checks(std::move(*s));
    }
    return fallback(candidates, path_info);
}

}  // namespace

std::optional<std::string> build_rooted_path(std::string_view root, std::string_view relative) {
    return router::safe_join_path(root, relative);
}

Resolution resolve_script(const ResolutionInput& in) {
    Resolver resolver(in);
    Resolution r = resolver.run();
    auto* script = std::get_if<ResolvedScript>(&r);
    // The pointer is null when run() has already produced a finished answer, which is passed on
    // unchanged.
    if (script == nullptr || !served_directly(script->script_file)) return r;
    // A file that is not PHP is sent as it is; one that cannot be opened goes on as a script.
    // A file found inside the root is sent from the descriptor that proved it lies there (a
    // second open by name could meet a link swapped in meanwhile); only the operator's own
    // fallback file is opened by name.
    std::shared_ptr<const core::FileHandle> file = resolver.opened_file(script->script_file);
    if (!file) {
        const int fd = ::open(script->script_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // never wait on a FIFO
        if (fd < 0) return r;
        file = std::make_shared<const core::FileHandle>(fd);
    }
    struct stat st {};
    // Size and type come from the open descriptor, so they belong to the very file that is sent.
    // Anything but a regular file stays a script.
    if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
    core::Response resp;
    const auto ext = router::path_extension(script->script_file);
    resp.headers.set("content-type", std::string(ext ? router::mime_header_for_extension(*ext)
                                                     : router::mime_header_for_extension("")));
    resp.body = core::Body(core::FileRange{std::move(file), 0, static_cast<std::uint64_t>(st.st_size)});
    return resp;
}

// Only the last dot of the last component counts: "a.php.txt" is served directly, "a.PHP" is not.
bool served_directly(std::string_view script_file) {
    const std::size_t slash = script_file.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? script_file : script_file.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension, so ".profile" stays a script. The last dot of ".." is at
    // 1, not 0, hence its own test.
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    const std::string_view ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return false;
    return !core::iequals(ext, "php");
}

}  // namespace kirvo::php_fpm
