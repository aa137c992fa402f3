/*
 * Folds header names to lower case, so that later lookups can match them by plain text equality.
 */
#include "pipeline/header_pairs.hpp"

#include "core/text.hpp"

namespace kirvo::pipeline {

std::vector<std::pair<std::string, std::string>> collect_header_pairs(const core::HeaderMap& headers) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers)
        if (core::is_visible_header_value(value)) out.emplace_back(core::to_ascii_lower(name), value);
    return out;
}

std::set<std::string> lowercase_header_set(std::span<const std::string> names) {
    std::set<std::string> out;
    // Names that differ only in case, such as "ETag" and "etag", end up as one entry.
    for (const std::string& n : names) out.insert(core::to_ascii_lower(n));
    return out;
}

}  // namespace kirvo::pipeline
