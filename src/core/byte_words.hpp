#pragma once
// Checks of many bytes at once, for the texts every message carries (field names and values):
// eight bytes read as one word, each mark nonzero when some byte of the word is one looked for.
// The marks are exact as to whether there is such a byte, not as to which one it is.

#include <cstdint>

namespace kirvo::core::byte_words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = kOnes << 7;

// A zero byte.
constexpr std::uint64_t zero_marks(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }
// A byte equal to `b`.
constexpr std::uint64_t equal_marks(std::uint64_t w, std::uint8_t b) noexcept { return zero_marks(w ^ (kOnes * b)); }
// A byte below `n` (`n` at most 0x80; bytes from 0x80 up are never below it).
constexpr std::uint64_t below_marks(std::uint64_t w, std::uint8_t n) noexcept { return (w - kOnes * n) & ~w & kHighs; }

}  // namespace kirvo::core::byte_words
