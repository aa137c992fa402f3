#pragma once
// Entity tags (RFC 9110 section 8.8.3): an optional weakness mark "W/" and an opaque part
// between double quotes.

#include <optional>
#include <string_view>

namespace kirvo::core {

struct EntityTag {
    bool weak = false;
    std::string_view opaque;  // between the quotes
};

// `text` read as one entity tag (ASCII white space at both ends ignored); nothing when it is
// not one. "W/" is case-sensitive.
std::optional<EntityTag> parse_entity_tag(std::string_view text) noexcept;

}  // namespace kirvo::core
