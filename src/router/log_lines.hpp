#pragma once
// The lines of a site's own log file: one access line per answered request, and free-form
// error and trace lines. Lines carry no timestamp; the site-log writer adds the line end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kirvo::router {

// "{scheme} {site} {path} {status} ip={client or -} req={request_id}"
std::string format_site_access_line(std::string_view scheme, std::string_view site, std::string_view path,
                                    std::uint16_t status, std::optional<std::string_view> client,
                                    std::string_view request_id);

// Queue one line for the site's log; never blocks, never fails.
void log_site_access(std::string_view site, std::string_view scheme, std::string_view path, std::uint16_t status,
                     std::optional<std::string_view> client, std::string_view request_id);
// "ERROR {message}"
void log_site_error(std::string_view site, std::string_view message);
// "TRACE {message}"
void log_site_trace(std::string_view site, std::string_view message);

}  // namespace kirvo::router
