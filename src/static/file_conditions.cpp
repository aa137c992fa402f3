/*
 * Turns a request's conditional and range headers into decisions about one file.
 * ConditionalHeaders::from captures raw header views, evaluate_preconditions weighs the tag and
 * date conditions, and decide_range picks the bytes to send once those let the request proceed.
 * Both ignore header values that are not visible text by passing them through visible(), except
 * If-Range, which if_range_allows checks itself. The functions keep no state, and the header map
 * must outlive the views taken from it.
 */
#include "static/file_conditions.hpp"

#include "core/entity_tag.hpp"
#include "core/http_date.hpp"
#include "core/text.hpp"

namespace kirvo::router {

namespace {

// A header sent with an empty value gives an empty view, which is distinct from an absent header.
std::optional<std::string_view> first_value(const core::HeaderMap& headers, std::string_view name) {
    const std::string* v = headers.get(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(*v);
}

// An unreadable value turns into an absent one, so a fallback header gets its turn: with such an
// If-Match, If-Unmodified-Since is still weighed.
std::optional<std::string_view> visible(std::optional<std::string_view> v) noexcept {
    if (v && core::is_visible_header_value(*v)) return v;
    return std::nullopt;
}

bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

// Whether some entity tag of the list `value` satisfies `match`. An opaque tag may hold
// commas, so the list is read tag by tag; whatever follows a malformed element is not read.
template <class Match>
bool some_tag(std::string_view value, Match match) noexcept {
    std::size_t i = 0;
    for (;;) {
        while (i < value.size() && (is_ows(value[i]) || value[i] == ',')) ++i;
        if (i == value.size()) return false;
        const std::size_t begin = i;
        if (value.substr(i, 2) == "W/") i += 2;
        // The end test comes first because the value may stop right after W/, and an unquoted word
        // ends the whole scan.
        if (i == value.size() || value[i] != '"') return false;
        const std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close + 1;
        // Each tag is tried as soon as it is read, so a match counts even when the rest of the
        // list is malformed. In "a,b", W/"c" the first tag runs to its closing quote, comma
        // included.
        if (auto tag = core::parse_entity_tag(value.substr(begin, i - begin)); tag && match(*tag)) return true;
        while (i < value.size() && is_ows(value[i])) ++i;
        // Only a comma or the end may follow a tag: "a" "b" stops here after trying "a".
        if (i < value.size() && value[i] != ',') return false;
    }
}

bool is_star(std::string_view value) noexcept { return core::trim_ascii(value) == "*"; }

bool is_get_or_head(std::string_view method) noexcept { return method == "GET" || method == "HEAD"; }

}  // namespace

ConditionalHeaders ConditionalHeaders::from(const core::HeaderMap& headers) {
    ConditionalHeaders c;
    c.range = first_value(headers, "range");
    c.if_none_match = first_value(headers, "if-none-match");
    c.if_modified_since = first_value(headers, "if-modified-since");
    c.if_range = first_value(headers, "if-range");
    c.if_match = first_value(headers, "if-match");
    c.if_unmodified_since = first_value(headers, "if-unmodified-since");
    return c;
}

std::string make_etag(std::optional<std::time_t> mtime, std::uint64_t size) {
    // A zero or negative time becomes 0, so the unsigned cast never wraps. With mtime 255 and size
    // 4096 the tag is "ff-1000", quotes included.
    const std::uint64_t secs = mtime && *mtime > 0 ? static_cast<std::uint64_t>(*mtime) : 0;
    std::string etag(1, '"');
    core::append_number(etag, secs, 16);
    etag.push_back('-');
    core::append_number(etag, size, 16);
    etag.push_back('"');
    return etag;
}

std::time_t stated_modification_time(std::time_t mtime, std::time_t now) noexcept {
    // A negative clock reading is not used as a limit; the file's own time is then returned
    // unchanged.
    return now >= 0 && mtime > now ? now : mtime;
}

bool if_none_match_matches(std::string_view value, std::string_view etag) noexcept {
    if (is_star(value)) return true;
    const auto ours = core::parse_entity_tag(etag);
    // The star has already matched by now; an own tag that does not parse can match nothing else.
    if (!ours) return false;
    return some_tag(value, [&](const core::EntityTag& t) { return t.opaque == ours->opaque; });
}

bool if_match_matches(std::string_view value, std::string_view etag) noexcept {
    if (is_star(value)) return true;
    const auto ours = core::parse_entity_tag(etag);
    if (!ours || ours->weak) return false;
    return some_tag(value, [&](const core::EntityTag& t) { return !t.weak && t.opaque == ours->opaque; });
}

bool not_modified_since(std::string_view value, std::time_t mtime) noexcept {
    auto date = core::parse_http_date(value);
    // Equal times count as not modified, since clients send back the date they were given.
    return date && mtime <= *date;
}

Precondition evaluate_preconditions(const ConditionalHeaders& headers, std::string_view method, std::string_view etag,
                                    std::optional<std::time_t> last_modified) noexcept {
    // The else hangs on the header being present, not on its result: an If-Match that matches
    // still keeps If-Unmodified-Since from being read.
    if (auto im = visible(headers.if_match)) {
        if (!if_match_matches(*im, etag)) return Precondition::Failed;
    } else if (auto ius = visible(headers.if_unmodified_since); ius && last_modified) {
        // A date that does not parse is ignored.
        if (auto date = core::parse_http_date(*ius); date && *last_modified > *date) return Precondition::Failed;
    }
    if (auto inm = visible(headers.if_none_match)) {
        // Returning here keeps If-Modified-Since from overruling a tag mismatch. A file changed
        // twice within one second has the same date but may have another tag.
        if (!if_none_match_matches(*inm, etag)) return Precondition::Proceed;
        return is_get_or_head(method) ? Precondition::NotModified : Precondition::Failed;
    }
    if (auto ims = visible(headers.if_modified_since); ims && last_modified && is_get_or_head(method)) {
        if (not_modified_since(*ims, *last_modified)) return Precondition::NotModified;
    }
    return Precondition::Proceed;
}

RangeDecision parse_single_range(std::string_view value, std::uint64_t size) noexcept {
    // The unit is compared without regard to case (RFC 9110 section 14.1).
    constexpr std::string_view UNIT = "bytes=";
    // Any other unit leaves the header without effect, so the whole file is sent.
    if (!core::istarts_with(value, UNIT)) return RangeDecision::whole();
    while (core::istarts_with(value, UNIT)) value.remove_prefix(UNIT.size());
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return RangeDecision::whole();
    const std::string_view first = value.substr(0, dash);
    const std::string_view second = value.substr(dash + 1);
    if (second.find('-') != std::string_view::npos) return RangeDecision::whole();  // a list gives more parts
    // Nothing of an empty representation can be cut out, and there is nothing to save by
    // refusing: it is sent whole.
    if (size == 0) return RangeDecision::whole();

    const auto last = core::parse_plain_u64(second);
    if (first.empty() && last) {
        // The last N bytes; the last none is no range that exists.
        if (*last == 0) return RangeDecision::unsatisfiable();
        // Over 1000 bytes, "-200" gives 800 to 999. A suffix as long as the file or longer starts
        // at 0, which avoids an unsigned underflow.
        return RangeDecision::part(*last < size ? size - *last : 0, size - 1);
    }
    const std::uint64_t start = core::parse_plain_u64(first).value_or(0);
    // A range that starts at or past the end selects nothing: resuming a finished download.
    if (start >= size) return RangeDecision::unsatisfiable();
    if (last && *last < start) return RangeDecision::whole();  // not a valid range: ignored
    // An absent or too large end becomes the last byte: over 1000 bytes, "900-5000" gives 900 to
    // 999. The checks above leave start <= end < size, which ByteRange::length() relies on.
    const std::uint64_t end = last && *last < size ? *last : size - 1;
    return RangeDecision::part(start, end);
}

bool if_range_allows(std::optional<std::string_view> if_range, std::string_view etag,
                     std::optional<std::time_t> mtime) noexcept {
    if (!if_range) return true;
    // Refusing here, instead of treating the header as absent, gives the client the whole file
    // when its condition cannot be read.
    if (!core::is_visible_header_value(*if_range)) return false;
    const std::string_view value = core::trim_ascii(*if_range);
    // A quote or W/ marks the value as a tag; anything else is read as a date.
    if (value.starts_with('"') || value.starts_with("W/")) return value == etag && !etag.starts_with("W/");
    auto date = core::parse_http_date(value);
    // The date must be equal, not just later, because a part may only be joined to bytes of the
    // same file state.
    return date && mtime && *mtime == *date;
}

RangeDecision decide_range(const ConditionalHeaders& headers, std::string_view method, bool coded,
                           std::string_view etag, std::optional<std::time_t> last_modified,
                           std::uint64_t size) noexcept {
    // The method and coding are settled first, so HEAD and coded answers never become 206 or 416.
    if (method != "GET" || coded) return RangeDecision::whole();
    auto value = visible(headers.range);
    if (!value || !if_range_allows(headers.if_range, etag, last_modified)) return RangeDecision::whole();
    return parse_single_range(*value, size);
}

}  // namespace kirvo::router
