#include "serving/response_head.hpp"

#include "core/text.hpp"
#include "core/status_reason.hpp"

namespace kirvo::serving {

namespace {

std::optional<std::uint64_t> parse_length(const std::string* v) {
    if (!v || v->empty() || v->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (core::iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

bool is_hop_field(std::string_view n) noexcept {
    return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
           n == "upgrade" || n == "te";
}

namespace {

// Bytes that may not stand in a field name (1) or value (2). Every field of every answer is
// checked, so the check is a table look-up per byte with no branch.
struct FieldByteTable {
    std::uint8_t bad[256];
    constexpr FieldByteTable() : bad{} {
        for (int c = 0; c < 256; ++c) {
            if (c <= 0x20 || c >= 0x7f || c == ':') bad[c] |= 1;
            if (c == '\r' || c == '\n' || c == '\0') bad[c] |= 2;
        }
    }
};
constexpr FieldByteTable kFieldBytes;

}  // namespace

bool is_unsafe_field(std::string_view name, std::string_view value) noexcept {
    if (name.empty()) return true;
    unsigned bad = 0;
    for (unsigned char c : name) bad |= kFieldBytes.bad[c] & 1u;
    for (unsigned char c : value) bad |= kFieldBytes.bad[c] & 2u;
    return bad != 0;
}

ResponseFraming frame_response(const core::Response& resp, bool head_request) {
    ResponseFraming f;
    const std::uint16_t s = resp.status;
    const auto given = parse_length(resp.headers.get("content-length"));
    const auto known = resp.body.known_length();
    if ((s >= 100 && s < 200) || s == 204) {
        f.send_body = false;
        return f;
    }
    if (s == 304) {
        f.send_body = false;
        f.content_length = given;
        return f;
    }
    if (head_request) {
        f.send_body = false;
        f.content_length = given ? given : known;
        return f;
    }
    // A body of known size frames itself; the handler's figure only frames a stream of unknown size.
    f.body_length = known ? known : given;
    f.content_length = f.body_length;
    return f;
}

Http1Head write_http1_head(std::string& out, const core::Response& resp, const ResponseFraming& framing,
                           const Http1HeadOptions& opts) {
    Http1Head head;
    head.keep_alive = opts.keep_alive;
    const bool upgrade = resp.status == 101;
    out.append("HTTP/1.1 ");
    core::append_number(out, resp.status);
    out.push_back(' ');
    out.append(core::reason_phrase(resp.status));
    out.append("\r\n");
    for (const auto& [name, value] : resp.headers) {
        if (is_unsafe_field(name, value)) continue;
        if (upgrade && (name == "connection" || name == "upgrade")) {
            append_field(out, name, value);
            continue;
        }
        if (name == "connection") {
            if (has_token(value, "close")) head.keep_alive = false;
            continue;
        }
        if (is_hop_field(name) || name == "content-length") continue;
        append_field(out, name, value);
    }
    if (upgrade) {
        head.mode = Http1BodyMode::None;
        out.append("\r\n");
        return head;
    }
    if (framing.content_length) {
        out.append("content-length: ");
        core::append_number(out, *framing.content_length);
        out.append("\r\n");
    }
    if (framing.send_body) {
        if (framing.body_length) {
            head.mode = *framing.body_length == 0 ? Http1BodyMode::None : Http1BodyMode::Length;
            head.length = *framing.body_length;
        } else if (!opts.request_http10) {
            head.mode = Http1BodyMode::Chunked;
            out.append("transfer-encoding: chunked\r\n");
        } else {
            head.mode = Http1BodyMode::UntilClose;
            head.keep_alive = false;
        }
    }
    if (!head.keep_alive) {
        out.append("connection: close\r\n");
    } else if (opts.request_http10) {
        out.append("connection: keep-alive\r\n");
    }
    out.append("\r\n");
    return head;
}

}  // namespace kirvo::serving
