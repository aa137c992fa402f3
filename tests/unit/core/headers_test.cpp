#include <gtest/gtest.h>

#include "core/headers.hpp"

using kirvo::core::HeaderMap;

TEST(HeaderMap, NamesAreLowerCasedAndOrderKept) {
    HeaderMap h;
    h.append("Content-Type", "text/html");
    h.append("X-A", "1");
    h.append("x-a", "2");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h.entries()[0].first, "content-type");
    EXPECT_EQ(*h.get("CONTENT-TYPE"), "text/html");
    EXPECT_EQ(*h.get("x-a"), "1");
    EXPECT_EQ(h.get_all("X-a"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(h.get("missing"), nullptr);
}

TEST(HeaderMap, SetReplacesEveryValueAtTheFirstPlace) {
    HeaderMap h{{"a", "1"}, {"b", "2"}, {"A", "3"}};
    h.set("A", "9");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h.entries()[0], (HeaderMap::Entry{"a", "9"}));
    EXPECT_EQ(h.entries()[1], (HeaderMap::Entry{"b", "2"}));
    h.set("c", "new");
    EXPECT_EQ(h.entries().back(), (HeaderMap::Entry{"c", "new"}));
}

TEST(HeaderMap, RemoveReturnsCount) {
    HeaderMap h{{"a", "1"}, {"b", "2"}, {"a", "3"}};
    EXPECT_EQ(h.remove("A"), 2u);
    EXPECT_EQ(h.remove("a"), 0u);
    EXPECT_EQ(h.size(), 1u);
}

TEST(HeaderMap, TextRuleRejectsControlAndHighBytes) {
    struct Case {
        std::string value;
        bool text;
    } cases[] = {
        {"plain value", true},
        {"tab\tinside", true},
        {"", true},
        {"del\x7f", false},
        {"nul\0x", false},
        {"caf\xc3\xa9", false},
        {"cr\r", false},
    };
    cases[4].value = std::string("nul\0x", 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HeaderMap h;
        h.append("v", c.value);
        EXPECT_EQ(h.get_text("v").has_value(), c.text);
        EXPECT_NE(h.get("v"), nullptr);
    }
}
