#include "core/sized_alloc.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace kirvo::core {
namespace {

// Each block starts with its size, which a reallocation needs.
struct alignas(16) SizedHead {
    std::size_t size;
};

}  // namespace

void* sized_malloc(std::size_t n, void*) {
    void* raw = ::operator new(sizeof(SizedHead) + n, std::nothrow);
    if (!raw) return nullptr;
    static_cast<SizedHead*>(raw)->size = n;
    return static_cast<SizedHead*>(raw) + 1;
}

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
    if (!p) return sized_malloc(n, user);
    if (n == 0) {
        sized_free(p, user);
        return nullptr;
    }
    const std::size_t old = (static_cast<SizedHead*>(p) - 1)->size;
    void* q = sized_malloc(n, user);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(old, n));
    sized_free(p, user);
    return q;
}

}  // namespace kirvo::core
