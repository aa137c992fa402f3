/*
 * Sorts unmatched connection IDs by their owner bytes: the endpoint's own first, then those whose
 * slot is dead.
 */
#include "serving/quic/unknown_ids.hpp"

#include <algorithm>

#include "serving/quic/endpoint.hpp"
#include "serving/quic/steering.hpp"

namespace kirvo::serving::quic {

bool resets_unknown_id(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> own,
                       const LiveSlots& live) noexcept {
    if (dcid.size() != kCidLength || own.size() != kOwnerIdLength) return false;
    if (std::equal(own.begin(), own.end(), dcid.begin())) return true;
    const std::optional<std::uint16_t> key = decode_owner(dcid.first(kOwnerBytes));
    // Key 35 belongs to slot 35 / 16 = 2; without a table no slot counts as dead.
    return key && live.known() && !live.live(*key / kListenersPerSlot);
}

}  // namespace kirvo::serving::quic
