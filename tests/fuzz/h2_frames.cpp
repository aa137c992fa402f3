// The bytes an HTTP/2 client sends after the connection preface, through the whole session:
// nghttp2 with our callbacks, stream handling, flow control, and the answers written back.
// The preface is added in front of the input, so that every input reaches the frame layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "conn_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string bytes(kPreface);
    bytes.append(reinterpret_cast<const char*>(data), size);
    kirvo::fuzz::serve_fuzz_connection(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                       kirvo::serving::ProtocolFlags{false, true});
    return 0;
}
