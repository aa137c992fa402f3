#pragma once
// Memory hooks for the C protocol libraries (their `malloc`/`free`/`calloc`/`realloc` slots with
// a user pointer): blocks come from operator new, whose per-thread size classes serve a
// session's churn of small records without the malloc arena.

#include <cstddef>

namespace kirvo::core {

void* sized_malloc(std::size_t n, void* user);
void sized_free(void* p, void* user);
void* sized_calloc(std::size_t count, std::size_t size, void* user);
void* sized_realloc(void* p, std::size_t n, void* user);

}  // namespace kirvo::core
