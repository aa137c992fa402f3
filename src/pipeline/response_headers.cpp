#include "pipeline/response_headers.hpp"

#include "core/branding.hpp"
#include "core/http_date.hpp"
#include "core/text.hpp"

namespace kirvo::pipeline {

void apply_response_headers(core::Response& response, std::string_view request_id, core::HttpVersion version) {
    core::HeaderMap& h = response.headers;
    if (version == core::HttpVersion::Http2 || version == core::HttpVersion::Http3) {
        h.remove("connection");
        h.remove("transfer-encoding");
    }
    h.set("server", std::string(core::SERVER_HEADER_VALUE.get()));
    h.set("x-powered-by", std::string(core::POWERED_BY_VALUE.get()));
    // Formatted at most once per second per thread; an empty text means a clock before 1970.
    if (std::string_view date = core::http_date_now(); !date.empty()) h.set("date", std::string(date));
    h.set("x-request-id", core::is_valid_built_header_value(request_id) ? std::string(request_id) : "invalid");
}

}  // namespace kirvo::pipeline
