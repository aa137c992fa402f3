/*
 * Turns a list of HTTP/3 fields into a pipeline request, and a response back into such a list. The
 * span overload of the builder does the work in one pass: regular fields are checked and stored as
 * they come, while pseudo-header values are kept as views and checked against each other after the
 * loop. The character checks at the top settle common authorities and paths cheaply and leave the
 * rest to the URL grammar. On the way out, h3_field_left_out decides which response fields are
 * dropped.
 */
#include "serving/quic/h3_request.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/authority_rule.hpp>
#include <boost/url/scheme.hpp>

#include <fmt/format.h>

#include "core/text.hpp"
#include "logging/log.hpp"
#include "serving/response_head.hpp"

namespace kirvo::serving::quic {

namespace {

// Tab, printable ASCII and bytes from 0x80 up pass, so CR, LF, NUL and DEL are refused. An empty
// value passes.
bool is_field_value(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80)) return false;
    return true;
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
    return true;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// What nearly every client sends: a host of letters, digits, '-', '.', '_' and '~' (a reg-name or
// an IPv4 address) with an optional port of at most five digits up to 65535. Such an authority
// is valid without running the full grammar; anything else goes through it.
bool is_plain_authority(std::string_view s) {
    const std::size_t colon = s.find(':');
    // Without a colon, `colon` is npos and the host is the whole string. For "[::1]:443" the host
    // is "[", which fails below and sends the value to the full grammar.
    const std::string_view host = s.substr(0, colon);
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (!is_unreserved(c)) return false;
    if (colon == std::string_view::npos) return true;
    const std::string_view port = s.substr(colon + 1);
    // Five digits keep `value` at 99999 or less, so it cannot overflow; "70000" gets through the
    // loop and fails the final range check. An empty port, as in "host:", counts as 0 and passes.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (unsigned char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value <= 65535;
}

// An origin-form target without percent escapes: '/' then path and query characters only
// (unreserved, sub-delims, ':', '@', '/', and '?' which starts or continues the query). Valid
// without the full grammar; anything else goes through it.
bool is_plain_origin_form(std::string_view s) {
    if (s.empty() || s.front() != '/') return false;
    for (unsigned char c : s) {
        if (is_unreserved(c)) continue;
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
            case '=': case ':': case '@': case '/': case '?':
                continue;
            default:
                return false;
        }
    }
    return true;
}

// Writes the name as decimal byte values, so ":a" becomes "[58, 97]" and control bytes never reach
// the log line raw. The cast keeps bytes above 127 from printing as negative numbers where char is
// signed.
std::string byte_list(std::string_view name) {
    std::string out = "[";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(static_cast<unsigned char>(name[i]));
    }
    out += "]";
    return out;
}

}  // namespace

core::Result<core::Request> build_http3_request(const FieldList& fields, core::BodyStreamPtr body) {
    std::vector<FieldView> views;
    views.reserve(fields.size());
    for (const auto& [name, value] : fields) views.emplace_back(name, value);
    return build_http3_request(std::span<const FieldView>(views), std::move(body));
}

core::Result<core::Request> build_http3_request(std::span<const FieldView> fields, core::BodyStreamPtr body) {
    core::Request req;
    req.version = core::HttpVersion::Http3;
    // Stays in place when the list has no ":method".
    req.method = "GET";
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::optional<std::string_view> path;
    bool scheme_refused = false;
    bool authority_refused = false;
    // Holds the first method error until the whole list has been checked, so an error in another
    // field or in the URI is returned in its place. Once it is set, no more headers are stored,
    // since the request can no longer be returned.
    std::optional<core::KirvoError> method_error;

    for (const auto& [name, value] : fields) {
        // Must come before the front() below, which is undefined on an empty view.
        if (name.empty()) {
            logging::warn("kirvo", "received header with no or invalid first character");
            continue;
        }
        if (name.front() == ':') {
            if (name == ":method") {
                if (!core::is_token(value)) {
                    if (!method_error) method_error = core::KirvoError::http("invalid HTTP method");
                } else if (!method_error) {
                    req.method = value;
                }
            } else if (name == ":scheme") {
                scheme = value;
                scheme_refused = !is_scheme(value);
            } else if (name == ":authority") {
                // Checked at once because the value is stored as the "host" header a few lines
                // down. A value that passes here but breaks the authority grammar is only flagged,
                // and refused after the loop.
                if (!is_field_value(value))
                    return core::KirvoError::config("http3 host error: failed to parse header value");
                authority = value;
                authority_refused = !is_plain_authority(value) && !boost::urls::parse_authority(value).has_value();
                if (!method_error) req.headers.set("host", std::string(value));
            } else if (name == ":path") {
                // "*" is let through by hand because origin-form needs a leading '/'. "/a?b=1"
                // passes the quick check, while "/a%20b" is parsed because of its '%'.
                if (value != "*" && !is_plain_origin_form(value)) {
                    auto parsed = boost::urls::parse_origin_form(value);
                    if (!parsed) return core::KirvoError::config(
                        fmt::format("http3 path error: {}", parsed.error().message()));
                }
                path = value;
            } else {
                logging::warn("kirvo", fmt::format("received unknown pseudo-header: {}", byte_list(name)));
            }
            continue;
        }
        if (!core::is_token(name)) {
            logging::warn("kirvo", "http3: dropping frame with invalid header name");
            return core::KirvoError::config("invalid http3 header name");
        }
        if (!is_field_value(value)) {
            logging::warn("kirvo", "http3: dropping frame with invalid header value");
            return core::KirvoError::config("invalid http3 header value");
        }
        if (!method_error) req.headers.append_copy(name, value);
    }

    // Malformed values are reported before missing ones. An authority alone is accepted, which is
    // the shape of a CONNECT request, but an authority with a path needs a scheme.
    if (scheme_refused) return core::KirvoError::config("http3 uri error: invalid scheme");
    if (authority_refused) return core::KirvoError::config("http3 uri error: invalid authority");
    if (scheme && !authority) return core::KirvoError::config("http3 uri error: scheme without authority");
    if (scheme && !path) return core::KirvoError::config("http3 uri error: scheme without path");
    if (authority && path && !scheme) return core::KirvoError::config("http3 uri error: authority and path without scheme");
    if (method_error) return *method_error;

    // A path wins when there is one; a CONNECT with only the authority "example.com:443" gets that
    // as its target.
    if (path) req.target = *path;
    else if (authority && req.method == "CONNECT") req.target = *authority;
    if (authority) req.authority = std::string(*authority);
    req.body = std::move(body);
    return req;
}

// The handler's own content-length is dropped even when no replacement length is given.
bool h3_field_left_out(std::string_view name, std::string_view value) {
    return is_unsafe_field(name, value) || is_hop_field(name) || name == "content-length";
}

FieldList h3_response_fields(const core::Response& resp, const std::optional<std::uint64_t>& content_length) {
    FieldList out;
    // Room for ":status" and content-length on top of the headers, an upper bound because some may
    // be left out.
    out.reserve(resp.headers.size() + 2);
    // Backs the views of the status and length digits during the call; `out` copies them into
    // strings, so the list outlives it.
    H3HeadText text;
    for_each_h3_response_field(resp.status, resp.headers, content_length, text,
                               [&](std::string_view name, std::string_view value) { out.emplace_back(name, value); });
    return out;
}

}  // namespace kirvo::serving::quic
