#pragma once
// Small blocks kept per thread in size classes: the program's operator new and delete in the
// builds that use them (see pooled_alloc.cpp). Any thread may free a block another allocated.

#include <cstddef>

namespace kirvo::core::pooled {

// Blocks up to this size come from the per-thread lists; larger ones go straight to malloc.
inline constexpr std::size_t kLargest = 8192;
// What one thread keeps: at most this much of one class, and this much in all.
inline constexpr std::size_t kKeepBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kKeepTotal = 8 * 1024 * 1024;

// A block of at least n bytes, aligned for any fundamental type; null when memory runs out.
void* allocate(std::size_t n) noexcept;
// Gives back a block from `allocate` (null is ignored), on any thread.
void release(void* p) noexcept;
// Gives every block the calling thread keeps back to malloc (after a burst that is over).
void release_kept() noexcept;
// Bytes the calling thread keeps in its lists.
std::size_t kept_bytes() noexcept;

}  // namespace kirvo::core::pooled
