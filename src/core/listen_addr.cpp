/*
 * Completes bare ports into listen addresses and reads port numbers out of address texts.
 * parse_listen_port goes by the punctuation around the port and does not check the host, while
 * socket_addr_port also demands a valid IP literal. Both leave the number itself to
 * parse_plain_u16, and no state is shared.
 */
#include "core/listen_addr.hpp"

#include <algorithm>

#include "core/cidr.hpp"
#include "core/text.hpp"

namespace kirvo::core {

std::string normalize_listen_addr(std::string_view text) {
    if (text.find_first_of(":[") != std::string_view::npos) return std::string(text);
    std::string out = "0.0.0.0:";
    out += text;
    return out;
}

std::optional<std::uint16_t> parse_listen_port(std::string_view text) noexcept {
    const std::string_view t = trim_unicode(text);
    if (std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // all_of is true for an empty range, so blank text lands here; leaving now also keeps the
        // later t.front() valid.
        if (t.empty()) return std::nullopt;
        return parse_plain_u16(t);
    }
    if (t.size() >= 2 && t.substr(0, 2) == "*:") return parse_plain_u16(t.substr(2));
    if (t.front() == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':')
            return std::nullopt;
        return parse_plain_u16(t.substr(close + 2));
    }
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return parse_plain_u16(t.substr(colon + 1));
}

std::optional<std::uint16_t> socket_addr_port(std::string_view text) noexcept {
    // Splitting at the last colon keeps those of an IPv6 host together: "[::1]:443" gives "[::1]"
    // and "443".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        host = host.substr(1, host.size() - 2);
        auto a = IpAddr::parse(host);
        if (!a || !a->is_v6()) return std::nullopt;
    } else {
        auto a = IpAddr::parse(host);
        if (!a || !a->is_v4()) return std::nullopt;
    }
    // The number parser takes a leading "+", which listen texts may carry but socket addresses may
    // not.
    if (port.empty() || port.front() == '+') return std::nullopt;
    return parse_plain_u16(port);
}

}  // namespace kirvo::core
