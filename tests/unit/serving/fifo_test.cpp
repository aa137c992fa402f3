/*
 * Pushes numbered strings into a Fifo and pops them again, checking order and size while the front
 * is consumed, then drains it, refills it and clears it.
 */
#include <gtest/gtest.h>

#include <string>

#include "serving/fifo.hpp"

using kirvo::serving::Fifo;

TEST(Fifo, KeepsOrderThroughInterleavedUse) {
    Fifo<std::string> q;
    EXPECT_TRUE(q.empty());
    int next_in = 0;
    int next_out = 0;
    // Never empty for long: the consumed front is dropped now and then, the order stays.
    for (int round = 0; round < 1000; ++round) {
        q.push_back(std::to_string(next_in++));
        q.emplace_back(std::to_string(next_in++));
        ASSERT_EQ(q.front(), std::to_string(next_out++));
        q.pop_front();
        // Two go in and one comes out per round, so 1000 remain after the loop, numbered 1000 to
        // 1999.
        EXPECT_EQ(q.size(), static_cast<std::size_t>(next_in - next_out));
    }
    int seen = next_out;
    for (const std::string& s : q) EXPECT_EQ(s, std::to_string(seen++));
    EXPECT_EQ(seen, next_in);
    while (!q.empty()) {
        ASSERT_EQ(q.front(), std::to_string(next_out++));
        q.pop_front();
    }
    EXPECT_EQ(next_out, next_in);
    q.push_back("again");
    EXPECT_EQ(q.size(), 1u);
    q.clear();
    EXPECT_TRUE(q.empty());
}
