/*
 * Builds the complete directive tree of a configuration file or text: the bytes go to
 * read_directives, then every include is replaced in place by the directives of the files its
 * pattern matches. One IncludeExpander serves the whole load, so relative patterns at any depth
 * resolve against the directory of the outermost file, not of the file that holds the include. It
 * also keeps the chain of open files that stops cycles. Failures come back as config errors, never
 * as a partial tree.
 */
#include "config/syntax.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "config/context.hpp"
#include "config/glob.hpp"
#include "config/syntax_reader.hpp"
#include "core/text.hpp"

namespace kirvo::config {

namespace {

// The outermost list has depth 0 and the files it includes have depth 1, so 32 nested files pass
// and the 33rd is refused. This also stops long chains of distinct files, which the cycle check
// does not see.
constexpr int kMaxIncludeDepth = 32;

// Device and inode together identify a file whatever path led to it, so a symbolic or hard link to
// an open file still counts as the same file in the cycle check.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// Both members come from one open descriptor, so they describe the same file even if the path is
// replaced meanwhile.
struct FileBytes {
    std::string bytes;
    FileId id;
};

// Reads a whole file; the identity is that of the file opened (symbolic links resolved).
core::Result<FileBytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    FileBytes out{};
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        return core::KirvoError::io_errno(e);
    }
    out.id = {st.st_dev, st.st_ino};
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived; reading again loses nothing.
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return core::KirvoError::io_errno(e);
        }
        // Only a read of zero bytes ends the loop. The size from fstat is not used, so a file that
        // grows or reports size 0 is still read to its end.
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The directory holding `path`: "" for a bare name, "/" for a file in the root.
std::string parent_dir(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return "";
    // "/etc/x//a.conf" is cut to "/etc/x/" here and trimmed to "/etc/x" below.
    std::string_view dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) return "/";
    return std::string(dir);
}

// An empty base leaves `rel` as it is, relative to the working directory. A slash is added only
// where the base lacks one, so "/" and "a" give "/a".
std::string join_path(const std::string& base, std::string_view rel) {
    if (base.empty()) return std::string(rel);
    if (base.back() == '/') return base + std::string(rel);
    return base + "/" + std::string(rel);
}

// A path in double quotes, escaped like a string literal.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up do not turn negative and fall under the control
    // test; UTF-8 text is copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

core::KirvoError include_error(std::string_view reason) {
    return core::KirvoError::config(fmt::format("failed to resolve includes: {}", reason));
}

// expand and read_included call each other, one level deeper per file. The chain holds only files
// still being expanded, so including one file twice side by side is allowed, while including it
// from within itself is an error.
class IncludeExpander {
public:
    explicit IncludeExpander(std::string base) : base_(std::move(base)) {}

    // Registers the outermost file, which read_included never opens itself; without this its own
    // inclusion would be noticed one round late.
    void enter(FileId id) { open_.push_back(id); }

    // Replaces every include of `list` (at any depth) by the directives of its files.
    core::Status expand(std::vector<ConfigDirective>& list, int depth) {
        std::vector<ConfigDirective> out;
        out.reserve(list.size());
        for (auto& d : list) {
            if (d.name != "include") {
                // Depth counts files, not blocks, so nested blocks pass it on unchanged.
                if (d.children) KIRVO_TRY_VOID(expand(*d.children, depth));
                out.push_back(std::move(d));
                continue;
            }
            if (d.args.empty()) return include_error("include directive expect one arg");
            const std::string& arg = d.args[0];
            std::string pattern = !arg.empty() && arg[0] == '/' ? arg : join_path(base_, arg);
            auto matches = glob_paths(pattern);
            if (!matches.ok()) return include_error(matches.error().text());
            for (const std::string& path : *matches) {
                // The included directives take the place of the include, keeping the order of
                // matches and of lines. An empty match list simply drops the include.
                KIRVO_TRY(auto included, read_included(path, depth + 1));
                for (auto& c : included) out.push_back(std::move(c));
            }
        }
        // Reached only on success. After an earlier error return the list has elements already
        // moved out, so callers must discard it, as they do here.
        list = std::move(out);
        return {};
    }

private:
    core::Result<std::vector<ConfigDirective>> read_included(const std::string& path, int depth) {
        // Files open on the current include chain are tracked, so a file that includes
        // itself (directly or through others) cannot recurse without end.
        if (depth > kMaxIncludeDepth) return include_error(fmt::format("include depth exceeds {}", kMaxIncludeDepth));
        // Read before the cycle test, because the identity is known only once the file is open.
        auto file = read_file(path);
        if (!file.ok()) return include_error(file.error().text());
        for (const FileId& id : open_)
            if (id == file->id) return include_error("include cycle through " + display_path(path));
        const std::string shown = display_path(path);
        auto parsed = read_directives(file->bytes, shown);
        if (std::holds_alternative<SyntaxError>(parsed)) return include_error("parse " + quoted(shown));
        auto list = std::move(std::get<std::vector<ConfigDirective>>(parsed));
        open_.push_back(file->id);
        auto status = expand(list, depth);
        // Popped before the status is looked at, so the chain stays balanced on failure too.
        open_.pop_back();
        if (!status.ok()) return std::move(status).error();
        return list;
    }

    std::string base_;
    std::vector<FileId> open_;
};

core::Result<std::vector<ConfigDirective>> parse_bytes(std::string_view bytes, const std::string& path,
                                                       const FileId* id) {
    const std::string shown = display_path(path);
    auto parsed = read_directives(bytes, shown);
    if (std::holds_alternative<SyntaxError>(parsed))
        return core::KirvoError::config(fmt::format("failed to parse nginx config {}: {}", shown,
                                                    describe_syntax_error(bytes, std::get<SyntaxError>(parsed))));
    auto list = std::move(std::get<std::vector<ConfigDirective>>(parsed));
    IncludeExpander expander(parent_dir(path));
    // Text from memory has no identity, so only the files it includes can take part in a cycle.
    if (id) expander.enter(*id);
    KIRVO_TRY_VOID(expander.expand(list, 0));
    return list;
}

}  // namespace

const std::vector<ConfigDirective>& children_of(const ConfigDirective& d) noexcept {
    // Static, so the returned reference stays valid for a directive without children; otherwise it
    // lives only as long as `d` keeps its block.
    static const std::vector<ConfigDirective> empty;
    return d.children ? *d.children : empty;
}

core::Result<std::vector<ConfigDirective>> parse_nginx_file(const std::string& path) {
    auto file = read_file(path);
    if (!file.ok())
        return core::KirvoError::config(
            fmt::format("failed to parse nginx config {}: {}", display_path(path), file.error().text()));
    return parse_bytes(file->bytes, path, &file->id);
}

core::Result<std::vector<ConfigDirective>> parse_nginx_text(std::string_view text, const std::string& path) {
    return parse_bytes(text, path, nullptr);
}

// The result points into `top`, which must outlive it unchanged. For `http { a; b; } c;` it lists
// http, c, a, b: the http block itself stays in the list.
std::vector<const ConfigDirective*> with_http_children(const std::vector<ConfigDirective>& top) {
    std::vector<const ConfigDirective*> out;
    out.reserve(top.size());
    for (const auto& d : top) out.push_back(&d);
    for (const auto& d : top)
        if (core::iequals(d.name, "http"))
            for (const auto& c : children_of(d)) out.push_back(&c);
    return out;
}

}  // namespace kirvo::config
