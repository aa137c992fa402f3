/*
 * Trims the text, takes off a leading W/ and accepts the rest only as one quoted run without inner
 * quotes; `opaque` is a view, so the text must outlive the tag.
 */
#include "core/entity_tag.hpp"

#include "core/text.hpp"

namespace kirvo::core {

std::optional<EntityTag> parse_entity_tag(std::string_view text) noexcept {
    text = trim_ascii(text);
    EntityTag tag;
    if (text.starts_with("W/")) {
        tag.weak = true;
        text.remove_prefix(2);
    }
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    tag.opaque = text.substr(1, text.size() - 2);
    if (tag.opaque.find('"') != std::string_view::npos) return std::nullopt;
    return tag;
}

}  // namespace kirvo::core
