/*
 * Builds the text of site log lines and hands them to the site-log writer under the site's name.
 * Access lines share one appending builder, used both for a returned string and for the per-thread
 * buffer; error and trace lines are a fixed prefix plus the message.
 */
#include "router/log_lines.hpp"

#include "core/text.hpp"
#include "logging/site_log.hpp"

namespace kirvo::router {

namespace {

// Appends to `line` without clearing it, so a caller that reuses a buffer must empty it first.
void append_site_access_line(std::string& line, std::string_view scheme, std::string_view site,
                             std::string_view path, std::uint16_t status, std::optional<std::string_view> client,
                             std::string_view request_id) {
    // Only an absent client becomes "-"; a present but empty one leaves nothing after "ip=".
    std::string_view ip = client ? *client : std::string_view("-");
    // The 20 spare bytes cover the fixed text (12 bytes) and a status of up to five digits, so the
    // appends need no further growth.
    line.reserve(line.size() + scheme.size() + site.size() + path.size() + ip.size() + request_id.size() + 20);
    line.append(scheme).append(" ").append(site).append(" ").append(path).append(" ");
    core::append_number(line, status);
    line.append(" ip=").append(ip).append(" req=").append(request_id);
}

}  // namespace

std::string format_site_access_line(std::string_view scheme, std::string_view site, std::string_view path,
                                    std::uint16_t status, std::optional<std::string_view> client,
                                    std::string_view request_id) {
    std::string line;
    append_site_access_line(line, scheme, site, path, status, client, request_id);
    return line;
}

void log_site_access(std::string_view site, std::string_view scheme, std::string_view path, std::uint16_t status,
                     std::optional<std::string_view> client, std::string_view request_id) {
    // The queue copies the line, so one buffer per thread serves every request.
    thread_local std::string line;
    // Drops the previous request's line, which would otherwise stand in front of this one.
    line.clear();
    append_site_access_line(line, scheme, site, path, status, client, request_id);
    logging::write_site_log_line(site, line);
}

void log_site_error(std::string_view site, std::string_view message) {
    std::string line("ERROR ");
    line.append(message);
    logging::write_site_log_line(site, line);
}

void log_site_trace(std::string_view site, std::string_view message) {
    std::string line("TRACE ");
    line.append(message);
    logging::write_site_log_line(site, line);
}

}  // namespace kirvo::router
