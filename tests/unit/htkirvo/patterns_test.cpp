// The per-thread table of compiled override-file patterns: a full table gives up the pattern
// used longest ago, never the ones in use.

#include <gtest/gtest.h>

#include <string>

#include "htkirvo/patterns.hpp"

using kirvo::htkirvo::compile_pattern;

TEST(HtkirvoPatterns, AFullTableKeepsThePatternsInUse) {
    const auto hot = compile_pattern("^hot/(.*)$", false);
    ASSERT_TRUE(hot->regex);
    // Far more distinct patterns than the table holds, the hot one used between each of them.
    for (int i = 0; i < 2000; ++i) {
        const auto other = compile_pattern("^p" + std::to_string(i) + "$", false);
        ASSERT_TRUE(other->regex);
        EXPECT_EQ(compile_pattern("^hot/(.*)$", false), hot) << "recompiled after " << i << " other patterns";
    }
}

TEST(HtkirvoPatterns, TheLeastRecentlyUsedPatternLeavesFirst) {
    const auto old = compile_pattern("^old$", false);
    for (int i = 0; i < 2000; ++i) (void)compile_pattern("^q" + std::to_string(i) + "$", false);
    // Not used while the others came: compiled anew, and the same text behaves the same.
    const auto again = compile_pattern("^old$", false);
    EXPECT_NE(again, old);
    ASSERT_TRUE(again->regex);
    EXPECT_TRUE(again->regex->search("old"));
}

TEST(HtkirvoPatterns, CaseFoldingIsPartOfTheKey) {
    const auto plain = compile_pattern("^abc$", false);
    const auto folded = compile_pattern("^abc$", true);
    EXPECT_NE(plain, folded);
    EXPECT_FALSE(plain->regex->search("ABC"));
    EXPECT_TRUE(folded->regex->search("ABC"));
}

TEST(HtkirvoPatterns, AnInvalidPatternKeepsItsError) {
    const auto bad = compile_pattern("^(a b", false);
    EXPECT_FALSE(bad->regex);
    EXPECT_FALSE(bad->error.empty());
    EXPECT_EQ(compile_pattern("^(a b", false)->error, bad->error);
}
