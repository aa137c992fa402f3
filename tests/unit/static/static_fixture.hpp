#pragma once
// Small document trees in a fresh temporary directory, and helpers to run the coroutines and
// read the bodies of static answers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/body.hpp"
#include "core/message.hpp"
#include "static/page_maker.hpp"

namespace kirvo::test {

namespace asio = boost::asio;

// A temporary directory (0755) removed with everything in it at the end.
class TempTree {
public:
    TempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kirvo-static-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = made;
        ::chmod(base_.c_str(), 0755);
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& base() const { return base_; }
    std::string path(std::string_view rel) const { return base_ + "/" + std::string(rel); }

    // Writes a file (parents created), optionally with a modification time in whole seconds.
    std::string file(std::string_view rel, std::string_view content, std::optional<time_t> mtime = std::nullopt) const {
        const std::string p = path(rel);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        if (mtime) set_mtime(rel, *mtime, 0);
        return p;
    }
    void set_mtime(std::string_view rel, time_t secs, long nsecs) const {
        struct timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
        ::utimensat(AT_FDCWD, path(rel).c_str(), times, 0);
    }
    std::string dir(std::string_view rel) const {
        const std::string p = path(rel);
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), 0755);
        return p;
    }
    void symlink(std::string_view target, std::string_view rel) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        if (::symlink(std::string(target).c_str(), path(rel).c_str()) != 0) throw std::runtime_error("symlink failed");
    }

private:
    std::string base_;
};

// Runs a coroutine to its end on a local io_context.
template <class T>
T run_coro(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failed;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr ep, T value) {
        failed = ep;
        if (!ep) out.emplace(std::move(value));
    });
    io.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
}

// The bytes of a file range.
inline std::string read_range(const core::FileRange& r) {
    std::string out(r.length, '\0');
    std::uint64_t got = 0;
    while (got < r.length) {
        ssize_t n = ::pread(r.file->fd(), out.data() + got, r.length - got, static_cast<off_t>(r.offset + got));
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    out.resize(got);
    return out;
}

struct BodyRead {
    std::string bytes;
    std::uint64_t largest_piece = 0;
    std::size_t pieces = 0;
};

// Every byte of a body; for a stream also the size of its largest piece.
inline BodyRead read_body(const core::Body& body) {
    BodyRead out;
    if (const auto* s = body.bytes()) {
        out.bytes = *s;
        out.largest_piece = s->size();
        out.pieces = 1;
    } else if (const auto* f = body.file()) {
        out.bytes = read_range(*f);
        out.largest_piece = f->length;
        out.pieces = 1;
    } else if (const auto* st = body.stream(); st && *st) {
        core::BodyStream& stream = **st;
        run_coro([&]() -> asio::awaitable<int> {
            for (;;) {
                auto r = co_await stream.next();
                if (!r.ok() || !r.value()) break;
                const core::BodyChunk& c = *r.value();
                out.largest_piece = std::max(out.largest_piece, c.size());
                ++out.pieces;
                out.bytes += c.bytes() ? *c.bytes() : read_range(*c.file());
            }
            co_return 0;
        }());
    }
    return out;
}

// The header names of a response, in order.
inline std::vector<std::string> header_names(const core::Response& r) {
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    return names;
}

inline std::string test_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Stand-ins for the pipeline's page builders: the error page carries its status and message
// as the body, the layout marks its three parts.
inline router::PageMaker test_page_maker() {
    router::PageMaker m;
    m.error_page = [](const config::Pages&, const config::SiteErrorPages* site, std::uint16_t status,
                      std::string_view message, std::optional<std::string_view> id) {
        core::Response r;
        r.status = status;
        r.headers.append("content-type", "text/html; charset=utf-8");
        r.body = core::Body{std::string(site ? "site:" : "") + std::string(message) + "|" + std::string(id.value_or("-"))};
        return r;
    };
    m.layout = [](std::string_view title, std::string_view heading, std::string_view content) {
        return "[" + std::string(title) + "][" + std::string(heading) + "][" + std::string(content) + "]";
    };
    m.escape = &test_escape;
    return m;
}

}  // namespace kirvo::test
