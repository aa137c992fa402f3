// The program's `operator new` and `operator delete`: small blocks are kept per thread in
// size classes and handed out again without a trip through malloc.
//
// Why: an HTTP/2 connection keeps a thousand streams in flight, each with its chain of coroutine
// frames (0.3 to 2.5 KB) and request objects. glibc's per-thread cache holds seven blocks of a
// size and nothing over 1 KB, so that churn went to the arena (`_int_malloc`,
// `malloc_consolidate`) and cost a third of the time. Asio's own frame cache is a handful of
// slots searched in a line, so frames come here instead (its recycling is switched off in the
// build wherever this file is in use).
//
// Every block carries a 16-byte head with its size class, so any thread may free it: a free
// goes to the freeing thread's own lists (blocks of a class are interchangeable; no thread
// needs its own back). Each list keeps at most about `kKeepBytes` and all of a thread's lists
// at most `kKeepTotal` (a thousand streams in flight free a thousand blocks of a class at a
// time); beyond that, and for blocks larger than the largest class, memory goes back to malloc. A thread's lists go back to malloc
// when it ends.
//
// The global operators are left out of the sanitizer and fuzzing builds (the build does not
// define KIRVO_POOLED_ALLOC there), so that they keep detecting use after free and overflows;
// the lists themselves are built everywhere, so the tests exercise them under the sanitizers.

#include "core/pooled_alloc.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace kirvo::core::pooled {
namespace {

constexpr std::size_t kHead = 16;
constexpr std::uint32_t kLarge = 0xffffffffu;

// Class sizes: steps of 16 up to 128, then four steps per doubling up to kLargest.
constexpr std::size_t kClassSizes[] = {16,   32,   48,   64,   80,   96,   112,  128,  160,  192,  224,
                                       256,  320,  384,  448,  512,  640,  768,  896,  1024, 1280, 1536,
                                       1792, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8192};
constexpr std::size_t kClasses = sizeof(kClassSizes) / sizeof(kClassSizes[0]);

struct ClassTable {
    // Class of a request of n bytes, indexed by (n + 15) / 16.
    std::uint8_t of[kLargest / 16 + 1];
    constexpr ClassTable() : of{} {
        std::size_t c = 0;
        for (std::size_t i = 0; i <= kLargest / 16; ++i) {
            while (kClassSizes[c] < i * 16) ++c;
            of[i] = static_cast<std::uint8_t>(c);
        }
    }
};
constexpr ClassTable kTable;

struct Head {
    std::uint32_t cls;
    std::uint32_t pad;
    std::uint64_t pad2;
};
static_assert(sizeof(Head) == kHead);

struct FreeBlock {
    FreeBlock* next;
};

struct ThreadLists {
    FreeBlock* head[kClasses] = {};
    std::uint32_t count[kClasses] = {};
    std::size_t kept = 0;  // bytes in all lists

    ~ThreadLists();
};

// 0: lists not made yet, 1: in use, 2: the thread is ending (its lists are gone).
thread_local int t_state = 0;
thread_local ThreadLists* t_lists = nullptr;

void give_back(ThreadLists& l) noexcept {
    for (std::size_t c = 0; c < kClasses; ++c) {
        while (FreeBlock* b = l.head[c]) {
            l.head[c] = b->next;
            std::free(reinterpret_cast<char*>(b) - kHead);
        }
        l.count[c] = 0;
    }
    l.kept = 0;
}

ThreadLists::~ThreadLists() {
    t_state = 2;
    give_back(*this);
}

ThreadLists* lists() {
    if (t_state == 1) [[likely]]
        return t_lists;
    if (t_state == 2) return nullptr;
    // The lists are built on first use; their destructor runs at thread exit.
    static thread_local ThreadLists own;
    t_lists = &own;
    t_state = 1;
    return t_lists;
}

constexpr std::uint32_t keep_limit(std::size_t cls) {
    const std::size_t n = kKeepBytes / kClassSizes[cls];
    return static_cast<std::uint32_t>(n < 64 ? 64 : n);
}

void* fresh_block(std::size_t size, std::uint32_t cls) {
    void* raw = std::malloc(kHead + size);
    if (!raw) return nullptr;
    static_cast<Head*>(raw)->cls = cls;
    return static_cast<char*>(raw) + kHead;
}

}  // namespace

void* allocate(std::size_t n) noexcept {
    if (n > kLargest) return fresh_block(n, kLarge);
    const std::uint32_t cls = kTable.of[(n + 15) >> 4];
    if (ThreadLists* l = lists()) [[likely]] {
        if (FreeBlock* b = l->head[cls]) {
            l->head[cls] = b->next;
            --l->count[cls];
            l->kept -= kClassSizes[cls];
            return b;
        }
    }
    return fresh_block(kClassSizes[cls], cls);
}

void release(void* p) noexcept {
    if (!p) return;
    char* raw = static_cast<char*>(p) - kHead;
    const std::uint32_t cls = reinterpret_cast<Head*>(raw)->cls;
    if (cls != kLarge) {
        if (ThreadLists* l = lists()) [[likely]] {
            if (l->count[cls] < keep_limit(cls) && l->kept < kKeepTotal) {
                auto* b = static_cast<FreeBlock*>(p);
                b->next = l->head[cls];
                l->head[cls] = b;
                ++l->count[cls];
                l->kept += kClassSizes[cls];
                return;
            }
        }
    }
    std::free(raw);
}

void release_kept() noexcept {
    if (t_state == 1) give_back(*t_lists);
}

std::size_t kept_bytes() noexcept {
    const ThreadLists* l = t_state == 1 ? t_lists : nullptr;
    return l ? l->kept : 0;
}

}  // namespace kirvo::core::pooled

#if defined(KIRVO_POOLED_ALLOC)

namespace {

using kirvo::core::pooled::allocate;
using kirvo::core::pooled::release;

void* allocate_or_throw(std::size_t n) {
    for (;;) {
        if (void* p = allocate(n)) [[likely]]
            return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

void* allocate_nothrow(std::size_t n) noexcept {
    try {
        return allocate_or_throw(n);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n); }
void* operator new[](std::size_t n) { return allocate_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

#endif
