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
    std::optional<std::string_view> if_match;
    std::optional<std::string_view> if_unmodified_since;

    // The first values of `headers` (views into it).
    static ConditionalHeaders from(const core::HeaderMap& headers);
};

// "\"{mtime:x}-{size:x}\"": whole seconds since the epoch (0 when unknown or before it).
std::string make_etag(std::optional<std::time_t> mtime, std::uint64_t size);

// The modification time a response may state: never later than `now`, the second its `date`
// field names (a file dated in the future was stamped by a wrong clock, and a client would
// otherwise hold a validator from the future).
std::time_t stated_modification_time(std::time_t mtime, std::time_t now) noexcept;

// If-None-Match: "*", or some entity tag of the list equal to `etag` by the weak comparison
// (the W/ prefix of either side ignored).
bool if_none_match_matches(std::string_view value, std::string_view etag) noexcept;

// If-Match: "*", or some entity tag of the list equal to `etag` by the strong comparison (both
// tags strong and equal).
bool if_match_matches(std::string_view value, std::string_view etag) noexcept;

// If-Modified-Since: true when the value parses as an HTTP date and the modification time is
// not later than it.
bool not_modified_since(std::string_view value, std::time_t mtime) noexcept;

// What the preconditions of a request decide about the representation with `etag` and
// `last_modified`, evaluated in the order of RFC 9110 section 13.2.2: If-Match (else
// If-Unmodified-Since) can fail the request; If-None-Match (else, on GET and HEAD,
// If-Modified-Since) can make it "not modified", which fails any other method.
enum class Precondition : std::uint8_t { Proceed, NotModified, Failed };
Precondition evaluate_preconditions(const ConditionalHeaders& headers, std::string_view method, std::string_view etag,
                                    std::optional<std::time_t> last_modified) noexcept;

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    std::uint64_t length() const noexcept { return end - start + 1; }
    bool operator==(const ByteRange&) const = default;
};

// What a Range value asks of a representation: the whole of it (no usable single range: the
// value is malformed, a list, or the representation is empty), one part, or nothing that
// exists (416).
struct RangeDecision {
    enum class Kind : std::uint8_t { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    ByteRange range{};
    bool operator==(const RangeDecision&) const = default;

    static RangeDecision whole() noexcept { return {}; }
    static RangeDecision part(std::uint64_t start, std::uint64_t end) noexcept {
        return {Kind::Part, ByteRange{start, end}};
    }
    static RangeDecision unsatisfiable() noexcept { return {Kind::Unsatisfiable, {}}; }
};

// One range of a Range value over `size` bytes. A range that starts at or past the end, and
// the suffix of no bytes, are unsatisfiable.
RangeDecision parse_single_range(std::string_view value, std::uint64_t size) noexcept;

// If-Range: a range applies only when the header is absent, equals the ETag (strong
// comparison: a weak tag never matches), or is an HTTP date equal to the modification time in
// whole seconds.
bool if_range_allows(std::optional<std::string_view> if_range, std::string_view etag,
                     std::optional<std::time_t> mtime) noexcept;

// The range part of a file answer: Range counts on GET only, only against the representation
// it was taken from (If-Range), and never for a content-coded representation (`coded`: the
// answer will be compressed, whose bytes are not those of the file).
RangeDecision decide_range(const ConditionalHeaders& headers, std::string_view method, bool coded,
                           std::string_view etag, std::optional<std::time_t> last_modified,
                           std::uint64_t size) noexcept;

}  // namespace kirvo::router
