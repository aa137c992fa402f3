// How far an HTTP/3 answer is read ahead of what the peer takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serving/quic/read_ahead.hpp"

namespace kirvo::serving::quic {
namespace {

// Tables of buffer and credit states pin down how many bytes of an answer may be read next. Two
// kinds of limit are involved: the answer's own room, which trims the amount wanted, and the
// connection's and worker's budgets, which grant that amount whole or not at all.
// `read_ahead_allowance` combines them, while `read_ahead_own_room` and
// `read_ahead_within_budgets` give the two parts separately. The worker's budget works on a
// running count that is raised and lowered by hand.
TEST(ReadAheadTest, OnlyWithinThePeersCreditAndTheBudgets) {
    constexpr std::uint64_t kBlock = 65536;
    constexpr std::uint64_t kMiB = 1 << 20;
    // Six numbers of the same type in a row: the compiler cannot notice two that are swapped, so
    // keep to this order.
    const auto state = [](std::uint64_t stream_buffered, std::uint64_t unsent, std::uint64_t credit,
                          std::uint64_t conn_credit, std::uint64_t conn_buffered, std::uint64_t worker_buffered) {
        return ReadAheadState{stream_buffered, unsent, credit, conn_credit, conn_buffered, worker_buffered};
    };
    struct Case {
        std::string name;
        ReadAheadState s;
        // The size of the next read; the result never exceeds it, as the short block of 100 shows.
        std::uint64_t want;
        std::uint64_t allowed;
    };
    // Unsent bytes already claim stream credit: 150 granted less 100 waiting leaves 50. The
    // look-ahead is a threshold, not a cap: one byte below it a full block is still allowed. A
    // stream holding 1 MiB less 10 gets 10, but a connection one byte short of room for a block
    // gets 0. A connection that holds nothing is let past the worker's budget, so it cannot be
    // starved by others.
    const std::vector<Case> cases = {
        {"a fresh answer, ample credit", state(0, 0, 6 * kMiB, 15 * kMiB, 0, 0), kBlock, kBlock},
        {"the last short block", state(0, 0, 6 * kMiB, 15 * kMiB, 0, 0), 100, 100},
        {"a few blocks wait for the session", state(kLookAhead, kLookAhead, 6 * kMiB, 15 * kMiB, kLookAhead,
                                                    kLookAhead),
         kBlock, 0},
        {"fewer wait: the next is read", state(kLookAhead, kLookAhead - 1, 6 * kMiB, 15 * kMiB, kLookAhead,
                                               kLookAhead),
         kBlock, kBlock},
        {"the session is taking the last block: the next is read meanwhile",
         state(kBlock, 10, 6 * kMiB, 15 * kMiB, kBlock, kBlock), kBlock, kBlock},
        {"bytes the session has not taken use the stream's credit", state(100, 100, 150, 15 * kMiB, 100, 100),
         kBlock, 50},
        {"they use it all", state(100, 100, 100, 15 * kMiB, 100, 100), kBlock, 0},
        {"the session took it", state(kBlock, 0, 6 * kMiB, 15 * kMiB, kBlock, kBlock), kBlock, kBlock},
        {"a peer granting one byte gets one", state(0, 0, 1, 15 * kMiB, 0, 0), kBlock, 1},
        {"no stream credit left", state(40, 0, 0, 15 * kMiB, 40, 40), kBlock, 0},
        {"the connection's credit is less", state(0, 0, 6 * kMiB, 1000, 0, 0), kBlock, 1000},
        {"no connection credit", state(0, 0, 6 * kMiB, 0, 0, 0), kBlock, 0},
        {"the stream holds its most", state(kMiB, 0, 6 * kMiB, 15 * kMiB, kMiB, kMiB), kBlock, 0},
        {"up to the stream's most", state(kMiB - 10, 0, 6 * kMiB, 15 * kMiB, kMiB - 10, kMiB), kBlock, 10},
        {"the connection's budget is spent", state(0, 0, 6 * kMiB, 15 * kMiB, kMiB - kBlock + 1, kMiB), kBlock, 0},
        {"the connection's budget just holds it", state(0, 0, 6 * kMiB, 15 * kMiB, kMiB - kBlock, kMiB), kBlock,
         kBlock},
        {"the worker's budget is spent", state(0, 0, 6 * kMiB, 15 * kMiB, 10, 64 * kMiB), kBlock, 0},
        {"a connection holding nothing reads past the worker's budget", state(0, 0, 6 * kMiB, 15 * kMiB, 0, 90 * kMiB),
         kBlock, kBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_ahead_allowance(c.s, c.want), c.allowed);
    }
}

// The walk over waiting answers stops at the first one the budgets hold back, and passes over
// those whose own limits or credit hold them: the two are told apart.
TEST(ReadAheadTest, OwnLimitsAndBudgetsAreToldApart) {
    constexpr std::uint64_t kBlock = 65536;
    constexpr std::uint64_t kMiB = 1 << 20;
    struct Case {
        const char* name;
        ReadAheadState s;
        // Room from the stream's limits and both credits, before any budget is looked at.
        std::uint64_t own;
        // Checked only where `own` is above zero.
        bool within;
    };
    // The rows without credit or with a full look-ahead also have a spent connection budget. Their
    // own room must still come out as 0, so that the walk passes over them instead of stopping.
    const Case cases[] = {
        {"room and budget", {0, 0, 6 * kMiB, 15 * kMiB, kBlock, kBlock}, kBlock, true},
        {"no credit: its own limit", {0, 0, 0, 15 * kMiB, kMiB, kMiB}, 0, true},
        {"look-ahead full: its own limit", {kLookAhead, kLookAhead, 6 * kMiB, 15 * kMiB, kMiB, kMiB}, 0, true},
        {"the connection's budget", {0, 0, 6 * kMiB, 15 * kMiB, kMiB - 10, kMiB}, kBlock, false},
        {"the worker's budget", {0, 0, 6 * kMiB, 15 * kMiB, 10, 64 * kMiB}, kBlock, false},
        {"a connection holding nothing", {0, 0, 6 * kMiB, 15 * kMiB, 0, 90 * kMiB}, kBlock, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t own = read_ahead_own_room(c.s, kBlock);
        EXPECT_EQ(own, c.own);
        // With no room of its own there is nothing to ask the budgets for. Otherwise the combined
        // function has to agree with its parts: all of `own`, or 0.
        if (own > 0) {
            EXPECT_EQ(read_ahead_within_budgets(c.s, own), c.within);
            EXPECT_EQ(read_ahead_allowance(c.s, kBlock), c.within ? own : 0);
        }
    }
}

TEST(ReadAheadTest, TheWorkersCountGoesUpAndDown) {
    // The count lives outside the test and may not start at zero, so only differences are
    // compared, and the same amount is taken off again.
    const std::uint64_t before = worker_answer_bytes();
    add_worker_answer_bytes(5000);
    EXPECT_EQ(worker_answer_bytes(), before + 5000);
    remove_worker_answer_bytes(5000);
    EXPECT_EQ(worker_answer_bytes(), before);
}

}  // namespace
}  // namespace kirvo::serving::quic
