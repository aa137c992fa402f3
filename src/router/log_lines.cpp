#include "router/log_lines.hpp"

#include <charconv>

#include "logging/site_log.hpp"

namespace kirvo::router {

std::string format_site_access_line(std::string_view scheme, std::string_view site, std::string_view path,
                                    std::uint16_t status, std::optional<std::string_view> client,
                                    std::string_view request_id) {
    std::string_view ip = client ? *client : std::string_view("-");
    char num[8];
    auto [end, ec] = std::to_chars(num, num + sizeof num, status);
    (void)ec;
    std::string line;
    line.reserve(scheme.size() + site.size() + path.size() + ip.size() + request_id.size() + 20);
    line.append(scheme).append(" ").append(site).append(" ").append(path).append(" ");
    line.append(num, end).append(" ip=").append(ip).append(" req=").append(request_id);
    return line;
}

void log_site_access(std::string_view site, std::string_view scheme, std::string_view path, std::uint16_t status,
                     std::optional<std::string_view> client, std::string_view request_id) {
    logging::write_site_log_line(site, format_site_access_line(scheme, site, path, status, client, request_id));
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
