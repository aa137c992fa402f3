#pragma once
// One HTTP request served through a FastCGI server: script resolution, the request body,
// the CGI parameters, one connection, the records out, the records back, the error output and
// the CGI response. Without `keep_conn` the connection closes when the call ends, or, for an
// answer that is not buffered, when the last of its body has been read; with it, a connection
// whose answer ended cleanly is kept by the thread for a next request (see kept_connections.hpp).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/route_config.hpp"
#include "core/cidr.hpp"
#include "core/error.hpp"
#include "core/message.hpp"
#include "core/paths.hpp"
#include "router/regex.hpp"

namespace kirvo::php_fpm {

// The most of a buffered answer held in memory; the rest waits in a temporary file.
inline constexpr std::size_t ANSWER_MEMORY_LIMIT = 256 * 1024;

// An empty list of header names, for settings that name none.
inline const std::vector<std::string> kNoNames;

// The per-request settings the PHP route handler builds from the location. The location's
// lists are referred to, not copied: a location outlives its requests.
struct FastcgiRequestConfig {
    std::optional<std::uint64_t> output_limit;
    const std::vector<std::pair<std::string, std::string>>* fastcgi_param = nullptr;
    const std::vector<std::pair<std::string, std::string>>* fastcgi_env = nullptr;
    const std::vector<std::string>* pass_header = &kNoNames;
    const std::vector<std::string>* hide_header = &kNoNames;
    const std::vector<std::string>* ignore_headers = &kNoNames;
    // The index files in the order they are tried: `index_first` when set (the backend's own
    // index, when the location's list lacks it), then `index`.
    const std::string* index_first = nullptr;
    std::span<const std::string> index;
    std::chrono::seconds send_timeout{0};
    const router::Regex* split_path_info = nullptr;
    bool request_buffering = true;
    // On: the whole answer is read before it is sent, held in memory up to a few buffers and
    // in a temporary file in `temp_path` beyond them. Off: once its header block is in, the
    // answer goes to the client record by record as the application writes it.
    bool buffering = true;
    std::string_view temp_path{core::CLIENT_BODY_DIR};
    bool catch_stderr = false;
    bool keep_conn = false;
};

// Everything one call reads. References must outlive the call.
struct PhpCall {
    core::Request* request = nullptr;  // its body is consumed
    const core::HeaderMap* headers = nullptr;  // the request's fields; null: those of `request`
    bool expects_continue = false;     // the request asked for "100 Continue"
    std::string request_path;          // empty: the path of the request URI
    std::string script_path;           // empty: the request path
    std::optional<std::string> location_prefix;
    std::optional<std::uint64_t> max_body_size;
    std::chrono::seconds body_timeout{0};
    // The texts below are the location's, the site's and the request's, which outlive the call.
    std::string_view document_root;
    const config::PhpFpmConfig* backend = nullptr;
    const std::vector<std::string>* try_files = nullptr;
    std::optional<std::string_view> fallback_file;
    std::string_view host;
    std::string_view site_name;
    const FastcgiRequestConfig* settings = nullptr;
    std::optional<std::string_view> client_addr;
    std::optional<std::uint16_t> client_port;
    std::optional<core::IpAddr> local_addr;
    std::optional<std::uint16_t> server_port;  // the port the request arrived on
    bool tls = false;
    std::optional<std::string> upstream;
    bool trace = false;
    bool directory_redirect = true;
    bool slash_redirects = true;  // off for a request another road handed over
    boost::asio::thread_pool* pool = nullptr;  // for name lookups of the FastCGI address
};

// Filled by `handle_php`: a failure caused by the client's side (its body too large, too
// slow, or gone), which says nothing about the FastCGI server's health.
struct PhpCallNote {
    bool client_side_failure = false;
};

boost::asio::awaitable<core::Result<core::Response>> handle_php(PhpCall call, PhpCallNote* note = nullptr);

// The Content-Length of a request as the exchange reads it: visible text, an optional "+",
// digits, fitting 64 bits.
std::optional<std::uint64_t> request_content_length(const core::HeaderMap& headers);

// The request path of a target: its path ("/" when an absolute URI has none), or empty.
std::string target_path(std::string_view target);
// The part of a target after its first "?", or empty.
std::string target_query(std::string_view target);

}  // namespace kirvo::php_fpm
