#pragma once
// Answering a request whose location serves static files: the trailing-slash redirects, the
// try_files candidates with their index files and listings, the fallback file and the 404
// page; or the hand-off of a PHP script to the caller's FastCGI road.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/pages.hpp"
#include "config/site_config.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "router/compress.hpp"
#include "static/open_beneath.hpp"
#include "static/page_maker.hpp"

namespace kirvo::router {

struct StaticResponse {
    // A PHP script found by try_files, an index name or the fallback, on a site that has a PHP
    // location. The request itself stays with the caller.
    struct Php {
        std::string script_uri;            // the URI path of the script; begins with "/"
        std::optional<std::string> query;  // the query that goes with the script
        std::string file_path;             // the confined file-system path of the script
    };

    std::variant<core::Response, Php> value;

    bool is_php() const noexcept { return std::holds_alternative<Php>(value); }
    core::Response* response() noexcept { return std::get_if<core::Response>(&value); }
    Php* php() noexcept { return std::get_if<Php>(&value); }
};

// The location's static settings (views into the route, read during the call).
struct StaticOptions {
    std::span<const std::string> try_files;  // Route::try_files
    std::span<const std::string> index;      // Route::index
    std::optional<std::string_view> fallback_file;
    bool autoindex = false;
    bool auto_dir_redirect = true;
    bool site_has_php = false;  // some location of the site has the PHP back end
    // Route::sendfile_max_chunk, else Site::sendfile_max_chunk.
    std::optional<std::uint64_t> chunk_size;
    // What the site's compression makes of the answers (none where they are not compressed).
    GzipOffer gzip;
};

// What the 404 page and the listing are built from.
struct StaticPages {
    const config::Pages& pages;
    const config::SiteErrorPages* site_pages = nullptr;  // the site's error pages, if any
    std::optional<std::string_view> request_id;
    PageMaker maker;  // every builder set
};

// The answer of the static road to a method it does not serve a file or a listing for:
// OPTIONS 204, another registered method 405 (both with `allow: GET, HEAD, OPTIONS`), an
// unknown one 501 (the error pages). Nothing for GET and HEAD.
std::optional<core::Response> static_method_answer(std::string_view method, const StaticPages& pages);

// Serves `request` from `root`. `request_path` is the path as routed and `mapped_path` the
// path after the location's prefix stripping (each "/" when empty): the files and the try_files
// "$uri" follow the mapped path, the redirects and the 404 text the routed one. The query, the
// method and the conditional and range headers are read from `request`. A file or a listing
// found for a method other than GET and HEAD is answered by `static_method_answer`; redirects,
// the 404 page and PHP hand-offs are the same for every method. Directory
// listings are read on `pool`; every other file-system call is made on the calling thread.
// Fails with the `Io` error of a file answer or a listing, or the `Http` error of a redirect
// target that cannot be a header value.
//
// Every reference and view must outlive the call: await it directly.
boost::asio::awaitable<core::Result<StaticResponse>> serve_static(boost::asio::thread_pool& pool, std::string root,
                                                                  const core::Request& request,
                                                                  std::string_view request_path,
                                                                  std::string_view mapped_path,
                                                                  const StaticOptions& options,
                                                                  const StaticPages& pages);

// A directory the walk found to list: read through its descriptor when it could be opened,
// else by path (which reports why it cannot be read).
struct StaticListing {
    OpenedPath directory;
    std::string request_path;  // the routed path the listing shows
};

// The part of `serve_static` that never waits: every answer but a directory listing, which it
// hands back for `list_static_directory`. Same arguments and errors as `serve_static`.
core::Result<std::variant<StaticResponse, StaticListing>> walk_static(std::string_view root,
                                                                     const core::Request& request,
                                                                     std::string_view request_path,
                                                                     std::string_view mapped_path,
                                                                     const StaticOptions& options,
                                                                     const StaticPages& pages);

// Reads the listing on `pool`. `pages` must outlive the call: await it directly.
boost::asio::awaitable<core::Result<StaticResponse>> list_static_directory(boost::asio::thread_pool& pool,
                                                                           StaticListing listing,
                                                                           const StaticPages& pages);

}  // namespace kirvo::router
