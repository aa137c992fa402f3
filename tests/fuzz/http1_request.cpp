// The bytes an HTTP/1.1 client sends, through the whole front of a connection: Beast's parser,
// our head and version checks, target handling, body reading (length, chunked, trailers),
// pipelining and the answers written back.

#include <cstddef>
#include <cstdint>

#include "conn_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kirvo::fuzz::serve_fuzz_connection(data, size, kirvo::serving::ProtocolFlags{true, false});
    return 0;
}
