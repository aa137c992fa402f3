// What a closing QUIC connection sends back to the packets that still arrive.

#include <gtest/gtest.h>

#include <vector>

#include "serving/quic/closing_replies.hpp"

namespace kirvo::serving::quic {
namespace {

// The packets (1-based) of a run that were answered.
std::vector<int> answered(ClosingReplies r, int packets, bool on_path, std::size_t len, std::size_t close_size) {
    std::vector<int> out;
    for (int i = 1; i <= packets; ++i)
        if (r.answer(on_path, len, close_size)) out.push_back(i);
    return out;
}

TEST(ClosingRepliesTest, AnswersBackOffAndStayOnThePath) {
    struct Case {
        std::string name;
        bool validated;
        std::uint64_t received, sent;
        bool on_path;
        std::size_t len;
        int packets;
        std::vector<int> answered;
    };
    const std::vector<Case> cases = {
        {"validated: the 1st, 2nd, 4th, 8th, ... packet", true, 0, 0, true, 40, 40, {1, 2, 4, 8, 16, 32}},
        {"from another path: never", true, 5000, 100, false, 1200, 40, {}},
        // 1200 in, 1300 out before the close: room for 2300 bytes, and three times each packet.
        {"not validated: within three times what came in", false, 1200, 1300, true, 30, 8, {1, 2, 4, 8}},
        {"not validated, the limit spent: nothing", false, 100, 300, true, 1, 16, {}},
        {"not validated, the limit opens with what arrives", false, 0, 300, true, 100, 16, {2, 4, 8, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answered(ClosingReplies(c.validated, c.received, c.sent), c.packets, c.on_path, c.len, 100),
                  c.answered);
    }
}

TEST(ClosingRepliesTest, AmplificationCountsEveryAnswer) {
    // 300 bytes in and 300 out: 600 more may go, that is six answers of 100 at most.
    ClosingReplies r(false, 300, 300);
    int sent = 0;
    for (int i = 0; i < 1000; ++i) sent += r.answer(true, 0, 100) ? 1 : 0;
    EXPECT_EQ(sent, 6);
    // Once the address is validated nothing limits them but the back-off.
    ClosingReplies v(true, 300, 300);
    sent = 0;
    for (int i = 0; i < 1000; ++i) sent += v.answer(true, 0, 100) ? 1 : 0;
    EXPECT_EQ(sent, 10);  // packets 1, 2, 4, ..., 512
}

TEST(ClosingRepliesTest, WithoutAClosePacketNothingIsSent) {
    ClosingReplies r(true, 0, 0);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(r.answer(true, 100, 0));
}

}  // namespace
}  // namespace kirvo::serving::quic
