#pragma once
// The validators of a file answer and the decisions the request's conditional and range
// headers make about it. Pure functions.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/headers.hpp"

namespace kirvo::router {

// The request headers a file answer reads: the first value of each, as raw bytes. A value that
// is not visible text (TAB or 0x20..0x7E only) counts as absent, except `if_range`, where it
// never matches.
struct ConditionalHeaders {
    std::optional<std::string_view> range;
    std::optional<std::string_view> if_none_match;
    std::optional<std::string_view> if_modified_since;
    std::optional<std::string_view> if_range;

    // The four first values of `headers` (views into it).
    static ConditionalHeaders from(const core::HeaderMap& headers);
};

// "\"{mtime:x}-{size:x}\"": whole seconds since the epoch (0 when unknown or before it).
std::string make_etag(std::optional<std::time_t> mtime, std::uint64_t size);

// If-None-Match: the trimmed value, or one of its comma-separated trimmed parts, equals the
// ETag byte for byte. A weak tag or "*" never matches.
bool if_none_match_matches(std::string_view value, std::string_view etag) noexcept;

// If-Modified-Since: true when the value parses as an HTTP date and the modification time is
// not later than it.
bool not_modified_since(std::string_view value, std::time_t mtime) noexcept;

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length() const noexcept { return end - start + 1; }
    bool operator==(const ByteRange&) const = default;
};

// One range of a Range value over a file of `size` bytes; nothing when the value asks for no
// satisfiable single range (the whole file is sent then).
std::optional<ByteRange> parse_single_range(std::string_view value, std::uint64_t size) noexcept;

// If-Range: a range applies only when the header is absent, equals the ETag (strong
// comparison: a weak tag never matches), or is an HTTP date equal to the modification time in
// whole seconds.
bool if_range_allows(std::optional<std::string_view> if_range, std::string_view etag,
                     std::optional<std::time_t> mtime) noexcept;

}  // namespace kirvo::router
