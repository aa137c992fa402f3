/*
 * Covers the header list: names are stored in lower case and looked up in any case, while fields
 * keep their order and may repeat. Single-field changes are tested first, because the replace test
 * uses remove and set as its reference. Comparisons go through entries(), so position counts as
 * well as content.
 */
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

// The new value takes the place of the first match and later matches are dropped: a=1, b=2, a=3
// becomes a=9, b=2. A name not yet present goes to the end.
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
    // In the table the literal is read as a C string and stops at the NUL, so this row is rebuilt
    // with its length, 5, to keep the NUL and the x. The index must follow the row if the table is
    // reordered.
    cases[4].value = std::string("nul\0x", 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        HeaderMap h;
        h.append("v", c.value);
        EXPECT_EQ(h.get_text("v").has_value(), c.text);
        // The text rule only filters get_text; get still hands out the raw value, even one with
        // control or high bytes.
        EXPECT_NE(h.get("v"), nullptr);
    }
}

// One pass of `replace` must leave what the removals and then the sets one by one leave.
TEST(HeaderMap, ReplaceDoesWhatRemovesAndSetsInTurnDo) {
    using Field = HeaderMap::Field;
    struct Case {
        const char* name;
        HeaderMap start;
        std::vector<Field> fields;
        std::vector<std::string_view> removed;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, {{"server", "s"}, {"date", "d"}}, {"connection"}},
        {"nothing to do", {{"a", "1"}}, {}, {}},
        {"replaced in place, later values dropped",
         {{"Date", "old"}, {"a", "1"}, {"date", "older"}, {"b", "2"}},
         {{"server", "s"}, {"date", "d"}},
         {}},
        {"removed wherever they are, any case",
         {{"Connection", "close"}, {"a", "1"}, {"transfer-encoding", "chunked"}, {"connection", "x"}},
         {{"x-request-id", "r"}},
         {"connection", "transfer-encoding"}},
        {"all at once",
         {{"x-request-id", "up"}, {"connection", "c"}, {"server", "be"}, {"etag", "\"1\""}, {"SERVER", "2"}},
         {{"server", "s"}, {"x-powered-by", "p"}, {"date", "d"}, {"x-request-id", "r"}},
         {"connection", "transfer-encoding"}},
        {"empty values", {{"server", "x"}}, {{"server", ""}, {"date", ""}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In the "all at once" row, x-request-id, server and etag stay where they are with the new
        // values, connection and the second server disappear, and x-powered-by and date are
        // appended in the order of the field list.
        HeaderMap want = c.start;
        for (std::string_view name : c.removed) want.remove(name);
        for (const Field& f : c.fields) want.set(f.name, std::string(f.value));
        HeaderMap got = c.start;
        got.replace(c.fields, c.removed);
        EXPECT_EQ(got.entries(), want.entries());
    }
}

TEST(HeaderMap, RemoveIfSeesLowerCaseNames) {
    HeaderMap h{{"X-Forwarded-For", "1.2.3.4"}, {"a", "1"}, {"x-real-ip", "5.6.7.8"}, {"b", "2"}};
    // The predicate gets the stored lower-case name, so the prefix "x-" also catches a field added
    // as X-Forwarded-For. The remaining fields keep their order.
    h.remove_if([](std::string_view name) { return name.starts_with("x-"); });
    EXPECT_EQ(h.entries(), (std::vector<HeaderMap::Entry>{{"a", "1"}, {"b", "2"}}));
}
