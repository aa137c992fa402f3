#pragma once
// A hash for tables whose keys come from clients (header names, query arguments): SipHash-1-3
// under a key drawn once per process, so nobody outside can build names that collide.

#include <cstdint>
#include <string_view>

namespace kirvo::core {

std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// The same function under an explicit key, for tests against known values.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

}  // namespace kirvo::core
