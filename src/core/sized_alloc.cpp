#include "core/sized_alloc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace kirvo::core {
namespace {

// Each block starts with the bytes it can hold, which a reallocation needs.
struct alignas(16) SizedHead {
    std::size_t capacity;
};

// A block that is reallocated is one that grows, mostly by doubling from a few dozen bytes (an
// encoder's output buffer for a header block): given this much room at once, the next few
// doublings stay in place instead of each taking a block, a copy and a release.
constexpr std::size_t kGrowingFloor = 256;

void* block_of(std::size_t capacity) {
    void* raw = ::operator new(sizeof(SizedHead) + capacity, std::nothrow);
    if (!raw) return nullptr;
    static_cast<SizedHead*>(raw)->capacity = capacity;
    return static_cast<SizedHead*>(raw) + 1;
}

}  // namespace

void* sized_malloc(std::size_t n, void*) { return block_of(n); }

void sized_free(void* p, void*) {
    if (p) ::operator delete(static_cast<SizedHead*>(p) - 1);
}

void* sized_calloc(std::size_t count, std::size_t size, void* user) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* p = sized_malloc(count * size, user);
    if (p) std::memset(p, 0, count * size);
    return p;
}

void* sized_realloc(void* p, std::size_t n, void* user) {
    if (!p) return block_of(std::max(n, kGrowingFloor));
    if (n == 0) {
        sized_free(p, user);
        return nullptr;
    }
    const std::size_t capacity = (static_cast<SizedHead*>(p) - 1)->capacity;
    if (n <= capacity) return p;
    void* q = block_of(std::max(n, kGrowingFloor));
    if (!q) return nullptr;
    std::memcpy(q, p, capacity);
    sized_free(p, user);
    return q;
}

}  // namespace kirvo::core
