#pragma once
// HTTP/3 messages as the pipeline sees them: the request built from a stream's header list, and
// the header list of a response. Pure functions.

#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::serving::quic {

using FieldList = std::vector<std::pair<std::string, std::string>>;
using FieldView = std::pair<std::string_view, std::string_view>;

// The request of a header list (in arrival order) with `body` attached, version HTTP/3. Refused
// with the errors "invalid http3 header name", "invalid http3 header value", "http3 host error:
// {}", "http3 path error: {}", "http3 uri error: {}" (ConfigError) or an Http error for an
// invalid method.
core::Result<core::Request> build_http3_request(std::span<const FieldView> fields, core::BodyStreamPtr body);
core::Result<core::Request> build_http3_request(const FieldList& fields, core::BodyStreamPtr body);

// Whether the response field is left out of an HTTP/3 head (connection-specific, unsendable, or
// the content-length that the framing sets).
bool h3_field_left_out(std::string_view name, std::string_view value);

// Text of the ":status" and "content-length" values, kept while the head's fields are in use.
struct H3HeadText {
    char status[3];
    char length[20];
    std::size_t length_size = 0;
};

// Calls `f(name, value)` for ":status" then the answer's fields in order, without the ones
// `h3_field_left_out` names; `content_length` (when given) replaces the handler's own. The views
// point into `headers` and `text`.
template <class F>
void for_each_h3_response_field(std::uint16_t status_code, const core::HeaderMap& headers,
                                const std::optional<std::uint64_t>& content_length, H3HeadText& text, F&& f) {
    const unsigned status = status_code % 1000u;
    text.status[0] = static_cast<char>('0' + status / 100);
    text.status[1] = static_cast<char>('0' + status / 10 % 10);
    text.status[2] = static_cast<char>('0' + status % 10);
    f(std::string_view(":status"), std::string_view(text.status, 3));
    for (const auto& [name, value] : headers) {
        if (h3_field_left_out(name, value)) continue;
        f(std::string_view(name), std::string_view(value));
    }
    if (content_length) {
        text.length_size = static_cast<std::size_t>(
            std::to_chars(text.length, text.length + sizeof text.length, *content_length).ptr - text.length);
        f(std::string_view("content-length"), std::string_view(text.length, text.length_size));
    }
}

// ":status" then the response's fields in order, without the connection-specific ones and
// without fields that cannot be sent; `content_length` (when given) replaces the handler's own.
FieldList h3_response_fields(const core::Response& resp, const std::optional<std::uint64_t>& content_length);

}  // namespace kirvo::serving::quic
