// Which packets for connection IDs no connection holds get a stateless reset.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "serving/quic/endpoint.hpp"
#include "serving/quic/steering.hpp"
#include "serving/quic/unknown_ids.hpp"

namespace kirvo::serving::quic {
namespace {

std::vector<std::uint8_t> id_of(std::uint16_t key, std::size_t len = kCidLength) {
    std::vector<std::uint8_t> id(len, 0x5c);
    encode_owner(id.data(), key);
    return id;
}

TEST(UnknownIdsTest, ResetsOwnIdsAndThoseOfWorkersThatAreGone) {
    // Slots 0 and 2 have live workers; slot 1's worker is gone.
    std::array<std::atomic<std::uint8_t>, kSteeringSlots> table{};
    table[0] = 1;
    table[2] = 1;
    const LiveSlots live(table.data(), kSteeringSlots);
    const std::uint16_t own_key = *steering_key(0, 1);
    std::array<std::uint8_t, kOwnerIdLength> own{};
    encode_owner(own.data(), own_key);
    std::vector<std::uint8_t> not_a_key = id_of(*steering_key(1, 0));
    not_a_key[2] ^= 1;  // the check byte no longer matches

    struct Case {
        std::string name;
        std::vector<std::uint8_t> id;
        LiveSlots live;
        bool reset;
    };
    const std::vector<Case> cases = {
        {"an ID this endpoint issued", id_of(own_key), live, true},
        {"another listener of the same worker", id_of(*steering_key(0, 0)), live, false},
        {"a live worker's", id_of(*steering_key(2, 3)), live, false},
        {"a gone worker's", id_of(*steering_key(1, 0)), live, true},
        {"a gone worker's, another listener", id_of(*steering_key(1, 7)), live, true},
        {"a slot never used", id_of(*steering_key(900, 0)), live, true},
        {"no owner in it", not_a_key, live, false},
        {"a length this server never issues", id_of(*steering_key(1, 0), 8), live, false},
        {"without the master's table", id_of(*steering_key(1, 0)), LiveSlots(), false},
        {"own ID without the master's table", id_of(own_key), LiveSlots(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resets_unknown_id(c.id, own, c.live), c.reset);
    }
    // The table is read as it is now: a slot that comes back to life is left alone again.
    table[1] = 1;
    EXPECT_FALSE(resets_unknown_id(id_of(*steering_key(1, 0)), own, live));
}

}  // namespace
}  // namespace kirvo::serving::quic
