/*
 * Turns the bytes a FastCGI application wrote into a response, then prunes its headers. The
 * parsing half skips a malformed line instead of failing, so a bad header costs only itself.
 * `parse_cgi_response` splits head from body and leaves the head to `parse_cgi_head`, which
 * `handle_php` calls directly because it gets the body separately. `handle_php` then checks the
 * status, applies the location's header lists and drops the framing headers, in that order.
 */
#include "php_fpm/cgi_response.hpp"

#include <fmt/format.h>

#include <set>

#include "core/text.hpp"
#include "router/utf8.hpp"

namespace kirvo::php_fpm {

namespace {

// TAB or 0x20..0xFF except 0x7F.
bool acceptable_value(std::string_view v) noexcept {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The first token of a Status value as 100..999, else nothing.
std::optional<std::uint16_t> status_of(std::string_view value) {
    std::vector<std::string_view> tokens = core::split_unicode_ws(value);
    if (tokens.empty()) return std::nullopt;
    // For "404 Not Found" the first token gives 404. The range check below also keeps the
    // narrowing cast lossless.
    std::optional<std::uint64_t> n = core::parse_plain_u64(tokens.front(), 65535);
    if (!n || *n < 100 || *n > 999) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

std::set<std::string, std::less<>> lowered(const std::vector<std::string>& names) {
    std::set<std::string, std::less<>> out;
    for (const std::string& n : names) out.insert(core::to_ascii_lower(n));
    return out;
}

}  // namespace

core::Response parse_cgi_response(std::string_view output) {
    const std::size_t sep = output.find("\r\n\r\n");
    if (sep == std::string_view::npos) {
        core::Response r;
        if (!output.empty()) r.body = core::Body(std::string(output));
        return r;
    }
    core::Response r = parse_cgi_head(output.substr(0, sep));
    // The 4 skips the separator itself; output that ends right at it leaves the body unset.
    if (sep + 4 < output.size()) r.body = core::Body(std::string(output.substr(sep + 4)));
    return r;
}

core::Response parse_cgi_head(std::string_view head) {
    core::Response r;
    // `rest`, `name` and `value` are views into this string, so it must outlive the loop.
    const std::string block = router::utf8_lossy(head);
    std::optional<std::string> content_type;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest(block);
    while (true) {
        const std::size_t eol = rest.find("\r\n");
        // On the last line `eol` is npos, so `substr` takes all that remains and the line is still
        // parsed before the break.
        const std::string_view line = rest.substr(0, eol);
        // Only the first colon splits: "X-Time: 10:30" keeps "10:30" as its value.
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = core::trim_unicode(line.substr(0, colon));
            const std::string_view value = core::trim_unicode(line.substr(colon + 1));
            if (core::iequals(name, "content-type")) {
                if (acceptable_value(value)) content_type = std::string(value);
            } else if (core::iequals(name, "status")) {
                // An invalid Status leaves the one set by an earlier line, or the default.
                if (auto s = status_of(value)) r.status = *s;
            } else if (core::is_token(name) && acceptable_value(value)) {
                pairs.emplace_back(core::to_ascii_lower(name), std::string(value));
            }
        }
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 2);
    }
    // Set before the collected pairs so that it comes first, wherever its line stood.
    if (content_type) r.headers.append("content-type", std::move(*content_type));
    for (auto& [name, value] : pairs) {
        if (name == "set-cookie") r.headers.append(name, std::move(value));
        else r.headers.set(name, std::move(value));
    }
    return r;
}

void filter_fastcgi_headers(core::Response& response, const std::vector<std::string>& pass,
                            const std::vector<std::string>& hide, const std::vector<std::string>& ignore) {
    auto hidden = lowered(hide);
    for (const std::string& n : ignore) hidden.insert(core::to_ascii_lower(n));
    if (hidden.empty()) return;
    const auto passed = lowered(pass);
    // Names are copied out first because removing a header while iterating would disturb the loop.
    std::vector<std::string> doomed;
    for (const auto& [name, value] : response.headers)
        if (hidden.contains(name) && !passed.contains(name)) doomed.push_back(name);
    for (const std::string& name : doomed) response.headers.remove(name);
}

void drop_cgi_framing_headers(core::Response& response, bool head_request) {
    // One pass over the fields (names are kept in lower case).
    response.headers.remove_if([head_request](std::string_view name) {
        return name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
               name == "proxy-connection" || name == "upgrade" || (!head_request && name == "content-length");
    });
}

core::Status check_cgi_status(std::uint16_t status) {
    // Narrower than the parser's range: "Status: 700" parses, then fails here.
    if (status >= 200 && status <= 599) return {};
    return core::KirvoError::php(fmt::format("invalid status {} from FastCGI application", status));
}

}  // namespace kirvo::php_fpm
