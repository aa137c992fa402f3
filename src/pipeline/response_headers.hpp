#pragma once
// The last header step of every answer: banner headers, `date`, `x-request-id`, and the removal
// of the connection-specific headers that HTTP/2 and HTTP/3 forbid.

#include <string_view>

#include "core/message.hpp"

namespace kirvo::pipeline {

// Changes `response` in place. On HTTP/2 and HTTP/3 every `connection` and `transfer-encoding`
// is removed first; then `server`, `x-powered-by`, `date` (none when the clock reads before
// 1970) and `x-request-id` replace earlier values. A request id holding a control byte other
// than TAB gives "invalid".
void apply_response_headers(core::Response& response, std::string_view request_id, core::HttpVersion version);

// Drops a script's validators (`etag`, `last-modified`): they describe what it sent before it
// ran again, so they are never reused.
void drop_script_validators(core::HeaderMap& headers);

}  // namespace kirvo::pipeline
