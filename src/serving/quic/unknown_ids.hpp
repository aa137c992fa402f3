#pragma once
// What becomes of a short-header packet whose connection ID no connection of the endpoint holds.

#include <cstdint>
#include <span>

#include "serving/quic/worker_keys.hpp"

namespace kirvo::serving::quic {

// Whether it gets a stateless reset: when the endpoint issued the ID itself (its owner bytes are
// the endpoint's, `own`), or when the ID's owner is a worker slot the master no longer has a live
// worker in (its connections died with it; their packets come to whichever worker takes new
// ones). An ID of a live worker gets nothing: that connection may well be alive elsewhere.
bool resets_unknown_id(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> own,
                       const LiveSlots& live) noexcept;

}  // namespace kirvo::serving::quic
