// An HTTP/3 request arrives as the header list the QPACK decoder produced: any names and values
// a client chose. Building the request must refuse what is invalid and accept the rest.
//
// Input: fields one after another, each a name length byte, the name, a value length byte and
// the value.

#include <cstddef>
#include <cstdint>
#include <string>

#include "serving/quic/h3_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kirvo::serving::quic;
    FieldList fields;
    std::size_t i = 0;
    auto take = [&](std::string& out) {
        if (i >= size) return false;
        std::size_t n = data[i++];
        if (n > size - i) n = size - i;
        out.assign(reinterpret_cast<const char*>(data + i), n);
        i += n;
        return true;
    };
    while (i < size) {
        std::string name;
        std::string value;
        take(name);
        take(value);
        fields.emplace_back(std::move(name), std::move(value));
    }
    auto req = build_http3_request(fields, nullptr);
    if (!req.ok()) return 0;
    // The answer's header list for the request's own fields must be buildable too.
    kirvo::core::Response resp;
    resp.headers = req->headers;
    (void)h3_response_fields(resp, std::nullopt);
    return 0;
}
