#pragma once
// HTTP/3 messages as the pipeline sees them: the request built from a stream's header list, and
// the header list of a response. Pure functions.

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/message.hpp"

namespace kirvo::serving::quic {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// The request of a header list (in arrival order) with `body` attached, version HTTP/3. Refused
// with the errors "invalid http3 header name", "invalid http3 header value", "http3 host error:
// {}", "http3 path error: {}", "http3 uri error: {}" (ConfigError) or an Http error for an
// invalid method.
core::Result<core::Request> build_http3_request(const FieldList& fields, core::BodyStreamPtr body);

// ":status" then the response's fields in order, without the connection-specific ones and
// without fields that cannot be sent; `content_length` (when given) replaces the handler's own.
FieldList h3_response_fields(const core::Response& resp, const std::optional<std::uint64_t>& content_length);

}  // namespace kirvo::serving::quic
