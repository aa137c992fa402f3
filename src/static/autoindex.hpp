#pragma once
// The HTML listing of one directory: one link per entry, sorted, a link to the parent, in the
// operator's autoindex.html template or the built-in page.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/pages.hpp"
#include "core/body.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "static/page_maker.hpp"

namespace kirvo::router {

// The names a directory holds ("." and ".." never among them), in the order the system gives.
// Reads through a duplicate of `dir`, which must be open for reading.
core::Result<std::vector<std::string>> read_directory_names(const core::FileHandle& dir);
core::Result<std::vector<std::string>> read_directory_names(const std::string& path);

// The percent-encoded form of a name in an href: ASCII letters, digits and "-._~" are kept,
// every other byte is "%" and two upper-case hexadecimal digits.
std::string encode_href_name(std::string_view name);

// The parent link of `request_path`, or the empty text when it has none (the path is "/").
std::string parent_link(std::string_view request_path, const PageMaker& maker);

// The listing page of `names` (raw bytes; not UTF-8 is shown with U+FFFD) at `request_path`.
std::string autoindex_page(const std::vector<std::string>& names, const config::Pages& pages,
                           std::string_view request_path, const PageMaker& maker);

// 200 with the one header content-type "text/html; charset=utf-8" and the page.
core::Response autoindex_response(std::string page);

// Lists the directory `directory` (a path already confined to its root); the directory is read
// on `pool`. Fails with the `Io` error of opening or reading it.
boost::asio::awaitable<core::Result<core::Response>> autoindex_dir(boost::asio::thread_pool& pool,
                                                                   std::string directory,
                                                                   const config::Pages& pages,
                                                                   std::string request_path, PageMaker maker);

// The same for a directory already open (read through a duplicate descriptor).
boost::asio::awaitable<core::Result<core::Response>> autoindex_open_dir(
    boost::asio::thread_pool& pool, std::shared_ptr<const core::FileHandle> dir, const config::Pages& pages,
    std::string request_path, PageMaker maker);

}  // namespace kirvo::router
