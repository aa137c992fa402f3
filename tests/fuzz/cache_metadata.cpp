// The metadata document of a cache entry comes back from disk, where anything may have been
// written to it: the reader must refuse garbage without crashing, and what it accepts must
// survive being written and read again unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cache/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kirvo::cache;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_metadata(text);
    if (!parsed.ok()) return 0;
    auto again = parse_metadata(write_metadata(*parsed));
    if (!again.ok() || !(*again == *parsed)) std::abort();
    return 0;
}
