#include "pipeline/request_host.hpp"

#include "core/text.hpp"

namespace kirvo::pipeline {

namespace {

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// unreserved and sub-delims of RFC 3986: what a reg-name holds besides percent-escapes.
bool is_reg_name_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

bool is_reg_name(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (!is_reg_name_char(s[i])) {
            return false;
        }
    }
    return true;
}

// The inside of "[...]": an IPv6 address (hex digits, colons, an IPv4 tail with dots) or an
// IPvFuture ("v" hex "." then unreserved, sub-delims or ":").
bool is_ip_literal(std::string_view s) noexcept {
    if (s.empty()) return false;
    if (s.front() == 'v' || s.front() == 'V') {
        const std::size_t dot = s.find('.');
        if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
        for (std::size_t i = 1; i < dot; ++i)
            if (!is_hex(s[i])) return false;
        for (std::size_t i = dot + 1; i < s.size(); ++i)
            if (!is_reg_name_char(s[i]) && s[i] != ':') return false;
        return true;
    }
    if (s.find(':') == std::string_view::npos) return false;
    for (const char c : s)
        if (!is_hex(c) && c != ':' && c != '.') return false;
    return true;
}

struct HostAndPort {
    std::string_view host;
    std::optional<std::string_view> port;  // the digits after ":", when there is a ":"
};

// Splits uri-host [":" port]; nothing when the text is not of that form.
std::optional<HostAndPort> split_host_port(std::string_view v) noexcept {
    HostAndPort out;
    std::string_view rest;
    if (v.starts_with('[')) {
        const std::size_t close = v.find(']');
        if (close == std::string_view::npos || !is_ip_literal(v.substr(1, close - 1))) return std::nullopt;
        out.host = v.substr(0, close + 1);
        rest = v.substr(close + 1);
    } else {
        const std::size_t colon = v.find(':');
        out.host = v.substr(0, colon);
        if (!is_reg_name(out.host)) return std::nullopt;
        rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        if (rest.size() > 5) return std::nullopt;
        for (const char c : rest)
            if (c < '0' || c > '9') return std::nullopt;
        out.port = rest;
    }
    // A port without a host names nothing.
    if (out.host.empty() && out.port) return std::nullopt;
    return out;
}

std::string_view port_or_default(const HostAndPort& hp, bool tls) noexcept {
    if (hp.port && !hp.port->empty()) {
        std::string_view p = *hp.port;
        while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
        return p;
    }
    return tls ? "443" : "80";
}

}  // namespace

bool is_valid_host_value(std::string_view value) noexcept { return value.empty() || split_host_port(value).has_value(); }

bool same_authority(std::string_view a, std::string_view b, bool tls) noexcept {
    const auto x = split_host_port(a);
    const auto y = split_host_port(b);
    if (!x || !y) return false;
    return core::iequals(x->host, y->host) && port_or_default(*x, tls) == port_or_default(*y, tls);
}

HostDecision settle_request_host(const HostInputs& in) {
    // The Host fields: how many, and the first one's value.
    std::size_t fields = 0;
    std::string_view field;
    if (in.headers != nullptr) {
        for (const auto& [name, value] : *in.headers) {
            if (name != "host") continue;
            if (++fields == 1) field = value;
        }
    }
    if (fields > 1) return {std::nullopt, "multiple host headers"};
    // An HTTP/1.1 client always sends Host (empty when its target has no authority).
    if (fields == 0 && in.version == core::HttpVersion::Http11) return {std::nullopt, "missing host header"};
    field = core::trim_ascii(field);
    if (fields == 1 && !is_valid_host_value(field)) return {std::nullopt, "invalid host"};

    if (in.authority && !in.authority->empty()) {
        const std::string_view authority = *in.authority;
        if (!is_valid_host_value(authority)) return {std::nullopt, "invalid host"};
        const bool h2 = in.version == core::HttpVersion::Http2 || in.version == core::HttpVersion::Http3;
        if (fields == 1 && !same_authority(field, authority, in.tls)) {
            // On HTTP/2 and 3 the two must agree; on HTTP/1.x the target's authority wins and
            // the field is brought in line with it.
            if (h2) return {std::nullopt, "host does not match the authority"};
            return {SettledHost{authority, true}, {}};
        }
        return {SettledHost{authority, false}, {}};
    }
    if (fields == 1 && !field.empty()) return {SettledHost{field, false}, {}};
    if (in.sni) return {SettledHost{*in.sni, false}, {}};
    return {SettledHost{std::string_view(), false}, {}};
}

}  // namespace kirvo::pipeline
