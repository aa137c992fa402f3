#pragma once
// The CGI response a FastCGI application writes to STDOUT (header lines, an empty line, the
// body) turned into an HTTP response, and the removal of the headers a location hides. Pure
// functions: no I/O, no failure.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::php_fpm {

// Status 200 unless a valid Status line says otherwise (100..999), the header lines that are
// valid (Set-Cookie lines all kept, other names last line wins, Content-Type first), the bytes
// after the first CR LF CR LF as body. Without that separator the whole output is the body.
core::Response parse_cgi_response(std::string_view output);

// The same for a header block alone (the bytes before the first CR LF CR LF): status and
// headers, no body.
core::Response parse_cgi_head(std::string_view head);

// Removes every header named in `hide` or `ignore` (whole names, ASCII case ignored) unless it
// is named in `pass`.
void filter_fastcgi_headers(core::Response& response, const std::vector<std::string>& pass,
                            const std::vector<std::string>& hide, const std::vector<std::string>& ignore);

// The framing of the application's answer is this server's own business: transfer-encoding,
// connection, keep-alive, proxy-connection and upgrade go, and content-length too except on a
// HEAD answer (where it tells the length a GET would have had).
void drop_cgi_framing_headers(core::Response& response, bool head_request);

// A status a final HTTP answer cannot carry (1xx, 600..999): Php "invalid status {n} from
// FastCGI application".
core::Status check_cgi_status(std::uint16_t status);

}  // namespace kirvo::php_fpm
