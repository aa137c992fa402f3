/*
 * Runs parse_entity_tag over accepted and rejected texts and checks the weak flag and the opaque
 * part, which comes back without its quotes. Outer blanks are ignored, and the weak mark must be a
 * capital W.
 */
#include <gtest/gtest.h>

#include "core/entity_tag.hpp"

using kirvo::core::parse_entity_tag;

namespace {

TEST(EntityTag, Parse) {
    struct Case {
        std::string text;
        bool valid;
        bool weak;
        std::string opaque;
    };
    const std::vector<Case> cases = {
        {"\"abc\"", true, false, "abc"},    {"W/\"abc\"", true, true, "abc"}, {" \"a,b\" ", true, false, "a,b"},
        {"\"\"", true, false, ""},          {"W/\"\"", true, true, ""},       {"abc", false, false, ""},
        {"w/\"abc\"", false, false, ""},    {"\"a\"b\"", false, false, ""},   {"\"abc", false, false, ""},
        {"\"", false, false, ""},           {"W/", false, false, ""},         {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto tag = parse_entity_tag(c.text);
        ASSERT_EQ(tag.has_value(), c.valid);
        // Rejected rows have no tag to read, so their last two columns mean nothing.
        if (!tag) continue;
        EXPECT_EQ(tag->weak, c.weak);
        EXPECT_EQ(tag->opaque, c.opaque);
    }
}

}  // namespace
