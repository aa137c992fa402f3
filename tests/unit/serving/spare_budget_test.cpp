#include <gtest/gtest.h>

#include "serving/spare_budget.hpp"

using kirvo::serving::SpareBudget;

namespace {

// Takes `n` blocks at `now`, then gives them all back, counting how many the budget keeps.
std::size_t burst(SpareBudget& b, std::size_t n, std::uint64_t now) {
    for (std::size_t i = 0; i < n; ++i) b.took(now);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        b.gave(now);
        if (kept < b.allowed()) ++kept;
    }
    return kept;
}

}  // namespace

// A crowd of connections that gives its blocks back together finds them again next burst.
TEST(SpareBudget, KeepsWhatTheCrowdHeldLately) {
    SpareBudget b(4, 64);
    EXPECT_EQ(b.allowed(), 4u);
    EXPECT_EQ(burst(b, 100, 10), 64u);  // the cap bounds the spares
    SpareBudget small(4, 64);
    EXPECT_EQ(burst(small, 30, 10), 30u);
    // While blocks are in use, only the rest of the recent need is kept spare.
    for (int i = 0; i < 10; ++i) small.took(20);
    EXPECT_EQ(small.allowed(), 20u);
}

// The need is remembered for the current window and the one before, then falls to what is in
// use; a thread that went quiet for longer than two windows keeps only the floor.
TEST(SpareBudget, NeedFallsWindowByWindow) {
    const std::uint64_t w = SpareBudget::kWindowMs;
    const struct {
        const char* name;
        std::uint64_t later;
        std::size_t allowed;
    } rows[] = {
        {"same window", 10 + w / 2, 30},
        {"next window", 10 + w, 30},
        {"second window after", 10 + 2 * w, 4},
        {"long quiet", 10 + 50 * w, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SpareBudget b(4, 64);
        burst(b, 30, 10);
        b.took(row.later);
        b.gave(row.later);
        EXPECT_EQ(b.allowed(), row.allowed);
    }
    // A window with a need of its own carries it into the next.
    SpareBudget b(4, 64);
    burst(b, 30, 10);
    burst(b, 8, 10 + w);
    b.took(10 + 2 * w);
    b.gave(10 + 2 * w);
    EXPECT_EQ(b.allowed(), 8u);
}

TEST(SpareBudget, MoreGivenThanTakenCountsNothingBelowZero) {
    SpareBudget b(2, 8);
    b.gave(5);
    b.gave(5);
    EXPECT_EQ(b.in_use(), 0u);
    EXPECT_EQ(b.allowed(), 2u);
}
