#pragma once
// The CGI/1.1 parameters a FastCGI application receives for one request: the fixed
// meta-variables, one HTTP_* parameter per request header, the cookie and authorization
// parameters, then the operator's fastcgi_env and fastcgi_param pairs. A later value for a
// name replaces an earlier one. Pure: the clock is an input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cidr.hpp"
#include "core/error.hpp"
#include "core/headers.hpp"
#include "core/message.hpp"
#include "router/vars.hpp"

namespace kirvo::php_fpm {

using TemplatePairs = std::vector<std::pair<std::string, std::string>>;

struct CgiInputs {
    std::string_view method;
    std::string_view target;          // the request target as received (its authority gives SERVER_PORT)
    core::HttpVersion version = core::HttpVersion::Http11;
    const core::HeaderMap* headers = nullptr;
    std::string_view request_path;    // the working request path (after rewrites, prefix included)
    std::string_view query;           // the query of the request URI
    std::optional<std::string_view> authority;  // an HTTP/2 or HTTP/3 request's authority
    // From script resolution.
    std::string script_file;          // lossy text of the script file path
    std::string_view script_name;
    std::optional<std::string_view> query_override;
    std::optional<std::string_view> split_path_info;
    std::optional<std::string_view> location_prefix;
    std::string document_root;        // lossy text
    // From the body preparation.
    std::string_view content_type;
    std::uint64_t content_length = 0;
    // Connection facts.
    std::string_view host;
    std::optional<std::string_view> client_addr;
    std::optional<std::uint16_t> client_port;
    std::optional<core::IpAddr> local_addr;
    std::optional<std::uint16_t> server_port;  // the port the request arrived on
    bool tls = false;
    std::uint32_t pid = 0;
    // The time of the request, milliseconds since the epoch (0 before 1970).
    std::uint64_t now_ms = 0;
    const TemplatePairs* fastcgi_env = nullptr;
    const TemplatePairs* fastcgi_param = nullptr;
};

// The derived values Part of the parameters and the trace line show.
struct CgiDerived {
    std::string script_name;
    std::optional<std::string> path_info;
    std::string query;
    std::string request_uri;
    std::string php_self;
};

CgiDerived derive_cgi_values(const CgiInputs& in);

// SCRIPT_NAME from the script name and the location prefix.
std::string cgi_script_name(std::string_view script_name, std::optional<std::string_view> location_prefix);

// SERVER_PORT: the port the request arrived on (applications build their absolute URLs from
// it); without one, the port written in the request's authority, else 443 or 80.
std::uint16_t cgi_server_port(std::optional<std::uint16_t> arrival_port, std::string_view target,
                              std::optional<std::string_view> authority, bool tls);

// The whole parameter map, in insertion order.
router::VarMap build_cgi_params(const CgiInputs& in, const CgiDerived& d);

// The same parameters as PARAMS records (see `params_records_of`), written straight from the
// inputs when no name can come twice (no templates, request headers of distinct names), else
// through the map.
core::Result<std::string> cgi_params_records(const CgiInputs& in, const CgiDerived& d);

}  // namespace kirvo::php_fpm
