#include "static/file_conditions.hpp"

#include "core/http_date.hpp"
#include "core/text.hpp"

namespace kirvo::router {

namespace {

std::optional<std::string_view> first_value(const core::HeaderMap& headers, std::string_view name) {
    const std::string* v = headers.get(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(*v);
}

}  // namespace

ConditionalHeaders ConditionalHeaders::from(const core::HeaderMap& headers) {
    return ConditionalHeaders{first_value(headers, "range"), first_value(headers, "if-none-match"),
                              first_value(headers, "if-modified-since"), first_value(headers, "if-range")};
}

std::string make_etag(std::optional<std::time_t> mtime, std::uint64_t size) {
    const std::uint64_t secs = mtime && *mtime > 0 ? static_cast<std::uint64_t>(*mtime) : 0;
    std::string etag(1, '"');
    core::append_number(etag, secs, 16);
    etag.push_back('-');
    core::append_number(etag, size, 16);
    etag.push_back('"');
    return etag;
}

bool if_none_match_matches(std::string_view value, std::string_view etag) noexcept {
    if (core::trim_ascii(value) == etag) return true;
    std::size_t i = 0;
    while (i <= value.size()) {
        std::size_t j = value.find(',', i);
        if (j == std::string_view::npos) j = value.size();
        if (core::trim_ascii(value.substr(i, j - i)) == etag) return true;
        i = j + 1;
    }
    return false;
}

bool not_modified_since(std::string_view value, std::time_t mtime) noexcept {
    auto date = core::parse_http_date(value);
    return date && mtime <= *date;
}

std::optional<ByteRange> parse_single_range(std::string_view value, std::uint64_t size) noexcept {
    constexpr std::string_view UNIT = "bytes=";
    if (!value.starts_with(UNIT)) return std::nullopt;
    while (value.starts_with(UNIT)) value.remove_prefix(UNIT.size());
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = value.substr(0, dash);
    const std::string_view second = value.substr(dash + 1);
    if (second.find('-') != std::string_view::npos) return std::nullopt;  // a list gives more parts

    const auto last = core::parse_plain_u64(second);
    if (first.empty() && last) {
        // The last N bytes.
        if (*last == 0 || size == 0) return std::nullopt;
        return ByteRange{*last < size ? size - *last : 0, size - 1};
    }
    const std::uint64_t max_end = size == 0 ? 0 : size - 1;
    const std::uint64_t start = core::parse_plain_u64(first).value_or(0);
    const std::uint64_t end = last && *last <= max_end ? *last : max_end;
    if (start <= end && start < size) return ByteRange{start, end};
    return std::nullopt;
}

bool if_range_allows(std::optional<std::string_view> if_range, std::string_view etag,
                     std::optional<std::time_t> mtime) noexcept {
    if (!if_range) return true;
    if (!core::is_visible_header_value(*if_range)) return false;
    const std::string_view value = core::trim_ascii(*if_range);
    if (value.starts_with('"') || value.starts_with("W/")) return value == etag;
    auto date = core::parse_http_date(value);
    return date && mtime && *mtime == *date;
}

}  // namespace kirvo::router
