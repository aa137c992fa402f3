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

// Blocks for what lives as long as a connection, idle or not (its registration with the event
// loop, a parked connection's record). They are carved one after the other from chunks of their
// own instead of coming from malloc among a request's short-lived blocks: ten thousand idle
// connections then fill a few dense chunks, and the pages the requests' frames and buffers took
// go back whole to the system once those are freed. A freed long-lived block is kept for the
// next one of its size on the thread that carved it; its chunk is never given back. Sizes up to
// this take these blocks (larger ones are ordinary blocks).
inline constexpr std::size_t kLongLivedLargest = 1024;

// A long-lived block of at least n bytes (or an ordinary one past `kLongLivedLargest`),
// aligned for any fundamental type and given back by `release`; null when memory runs out.
void* allocate_long_lived(std::size_t n) noexcept;
// Bytes the calling thread keeps in its lists of freed long-lived blocks.
std::size_t kept_long_lived_bytes() noexcept;

// `operator new` for a long-lived object: a long-lived block in the builds whose operator new
// is this allocator's, plain `::operator new` elsewhere (the sanitizer builds then still see
// each block on its own). Freed with `::operator delete`.
void* new_long_lived(std::size_t n);

// While one is alive on a thread, that thread's operator new hands out long-lived blocks: for
// what a library allocates on the program's behalf (the event loop's record of a socket).
class LongLivedScope {
public:
    LongLivedScope() noexcept;
    ~LongLivedScope();
    LongLivedScope(const LongLivedScope&) = delete;
    LongLivedScope& operator=(const LongLivedScope&) = delete;
};

}  // namespace kirvo::core::pooled
