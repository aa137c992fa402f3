#pragma once
// The metadata document of a cache entry: what the store writes (compact JSON, six members in a
// fixed order, byte for byte the same for the same values) and the strict reader of it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kirvo::cache {

struct CacheMetadata {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // replayed in this order
    std::uint64_t expires_at = 0;                               // Unix seconds: fresh while now < it
    std::optional<std::uint64_t> stale_until;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;

    bool operator==(const CacheMetadata&) const = default;
};

// {"status":..,"headers":[[n,v],..],"expires_at":..,"stale_until":..,"etag":..,"last_modified":..}
// without white space; strings escape only the quotation mark, the backslash and bytes below 0x20.
std::string write_metadata(const CacheMetadata& metadata);

// Members in any order, unknown ones ignored; a repeated member, a missing required one
// (status, headers, expires_at), a negative, fractional or out-of-range number, a header pair
// that is not two strings, or anything but one object is a `Json` error.
core::Result<CacheMetadata> parse_metadata(std::string_view text);

}  // namespace kirvo::cache
