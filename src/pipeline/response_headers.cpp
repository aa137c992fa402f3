/*
 * Makes the closing changes to a response's headers. apply_response_headers gathers its fields in
 * a local array and hands them to one replace call together with the names to drop, while
 * drop_script_validators removes fields by name.
 */
#include "pipeline/response_headers.hpp"

#include "core/branding.hpp"
#include "core/http_date.hpp"
#include "core/text.hpp"

namespace kirvo::pipeline {

void drop_script_validators(core::HeaderMap& headers) {
    // The comparison is exact, so it matches names that the map hands over in lower case.
    headers.remove_if([](std::string_view name) { return name == "etag" || name == "last-modified"; });
}

void apply_response_headers(core::Response& response, std::string_view request_id, core::HttpVersion version) {
    static constexpr std::string_view kHopFields[] = {"connection", "transfer-encoding"};
    const bool multiplexed = version == core::HttpVersion::Http2 || version == core::HttpVersion::Http3;
    // Formatted at most once per second per thread; an empty text means a clock before 1970.
    const std::string_view date = core::http_date_now();
    // `n` counts the filled entries, and the span below covers just those: without a date three
    // fields are passed, and no empty one is sent.
    core::HeaderMap::Field fields[4];
    std::size_t n = 0;
    fields[n++] = {"server", core::SERVER_HEADER_VALUE.get()};
    fields[n++] = {"x-powered-by", core::POWERED_BY_VALUE.get()};
    if (!date.empty()) fields[n++] = {"date", date};
    fields[n++] = {"x-request-id", core::is_valid_built_header_value(request_id) ? request_id : "invalid"};
    response.headers.replace(std::span(fields, n), multiplexed ? std::span<const std::string_view>(kHopFields)
                                                               : std::span<const std::string_view>());
}

}  // namespace kirvo::pipeline
