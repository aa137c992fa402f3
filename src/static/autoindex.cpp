/*
 * Turns the raw names in a directory into a finished 200 response. Two coroutines, one given a
 * path and one an open handle, pass just the blocking read to the thread pool and build the page
 * themselves once the names are back. Each name becomes a complete link line, and the sorted lines
 * go either into the operator's template or, without line ends, into the built-in layout. A failed
 * read ends the coroutine with its error before a page is made.
 */
#include "static/autoindex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/uri_paths.hpp"
#include "router/utf8.hpp"

namespace kirvo::router {

namespace {

constexpr std::string_view HTML_CONTENT_TYPE = "text/html; charset=utf-8";

// Takes over `d` and closes it at the end and on a read error, so callers must not use it
// afterwards. An error midway drops the names read so far: no partial list is returned.
core::Result<std::vector<std::string>> read_names(DIR* d) {
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and sets errno only for the error,
        // so it must be zero before each call.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            // Saved first, since closedir may change errno.
            const int err = errno;
            ::closedir(d);
            if (err != 0) return core::KirvoError::io_errno(err);
            return names;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace

core::Result<std::vector<std::string>> read_directory_names(const core::FileHandle& dir) {
    // A descriptor of its own: a duplicate would share the read position with every other
    // listing of the same (cached) directory handle, and interleaved listings would skip or
    // repeat entries.
    int fd;
    do {
        fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return core::KirvoError::io_errno(errno);
    // On success the stream owns `fd`, and closedir in read_names closes it; on failure it must be
    // closed here.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        ::close(fd);
        return core::KirvoError::io_errno(err);
    }
    return read_names(d);
}

core::Result<std::vector<std::string>> read_directory_names(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return core::KirvoError::io_errno(errno);
    return read_names(d);
}

std::string encode_href_name(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7F too: "é" in
    // UTF-8 is C3 A9 and becomes "%C3%A9".
    for (unsigned char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

// "/a/b/" is cut to "/a/b", whose last slash is at 2, so the parent is "/a/". For "/a" the slash
// is at 0 and the parent is "/".
std::string parent_link(std::string_view request_path, const PageMaker& maker) {
    std::string_view t = request_path;
    while (t.ends_with('/')) t.remove_suffix(1);
    if (t.empty()) return {};
    const std::size_t slash = t.rfind('/');
    std::string parent = slash != std::string_view::npos && slash != 0 ? std::string(t.substr(0, slash)) : "/";
    if (!parent.ends_with('/')) parent.push_back('/');
    return fmt::format("<li><a href=\"{}\">..</a></li>\n", maker.escape(core::encode_uri_path(parent)));
}

std::string autoindex_page(const std::vector<std::string>& names, const config::Pages& pages,
                           std::string_view request_path, const PageMaker& maker) {
    const std::string escaped_path = maker.escape(request_path);
    // The request path is the decoded one: links carry it in URI form again.
    const std::string href_path = maker.escape(core::encode_uri_path(request_path));
    // Keeps exactly one slash before the name when the path is "/docs", and adds none to "/docs/".
    const std::string_view sep = request_path.ends_with('/') ? "" : "/";
    std::vector<std::string> lines;
    lines.reserve(names.size());
    for (const std::string& raw : names) {
        const std::string name = utf8_lossy(raw);
        lines.push_back(fmt::format("<li><a href=\"{}{}{}\">{}</a></li>\n", href_path, sep, encode_href_name(name),
                                    maker.escape(name)));
    }
    // The lines share their start up to the name, so the order is that of the encoded names, by
    // byte: "Z" comes before "a", and "é" before both because it starts with "%".
    std::sort(lines.begin(), lines.end());
    std::string entries;
    for (const std::string& l : lines) entries += l;
    const std::string parent = parent_link(request_path, maker);

    if (pages.autoindex_html) {
        std::string page = *pages.autoindex_html;
        replace_all(page, "{{DIRECTORY_PATH}}", escaped_path);
        replace_all(page, "{{PARENT_LINK}}", parent);
        replace_all(page, "{{ENTRIES}}", entries);
        return page;
    }

    // The built-in page takes the lines without their line ends.
    const std::string text = parent + entries;
    std::string joined;
    joined.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        std::size_t end = j == std::string::npos ? text.size() : j;
        std::size_t stop = end;
        // `stop > i` keeps the look back inside this line, so an empty line never tests the
        // character before it.
        if (j != std::string::npos && stop > i && text[stop - 1] == '\r') --stop;
        joined.append(text, i, stop - i);
        // Without a last line end, `end` is the text's size and this step ends the loop.
        i = end + 1;
    }
    const std::string title = fmt::format("Index of {}", escaped_path);
    const std::string content = fmt::format(
        "<p>Directory listing for <strong>{}</strong></p><ul class=\"list\">{}</ul>", escaped_path, joined);
    return maker.layout(title, title, content);
}

core::Response autoindex_response(std::string page) {
    core::Response r;
    r.status = 200;
    r.headers.append("content-type", std::string(HTML_CONTENT_TYPE));
    r.body = core::Body{std::move(page)};
    return r;
}

// `pages` is held by reference and used after the read, so it must outlive the coroutine; the
// other page inputs are its own copies.
boost::asio::awaitable<core::Result<core::Response>> autoindex_dir(boost::asio::thread_pool& pool,
                                                                   std::string directory,
                                                                   const config::Pages& pages,
                                                                   std::string request_path, PageMaker maker) {
    // Named, not a temporary inside the co_await: g++ 12 destroys such a closure twice.
    auto read = [directory = std::move(directory)] { return read_directory_names(directory); };
    auto names = co_await core::run_blocking(pool, std::move(read));
    if (!names.ok()) co_return std::move(names).error();
    co_return autoindex_response(autoindex_page(names.value(), pages, request_path, maker));
}

boost::asio::awaitable<core::Result<core::Response>> autoindex_open_dir(
    boost::asio::thread_pool& pool, std::shared_ptr<const core::FileHandle> dir, const config::Pages& pages,
    std::string request_path, PageMaker maker) {
    // The closure shares ownership of the handle, which keeps it alive while the pool reads
    // through it.
    auto read = [dir = std::move(dir)] { return read_directory_names(*dir); };
    auto names = co_await core::run_blocking(pool, std::move(read));
    if (!names.ok()) co_return std::move(names).error();
    co_return autoindex_response(autoindex_page(names.value(), pages, request_path, maker));
}

}  // namespace kirvo::router
