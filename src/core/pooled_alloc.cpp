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
// Every block carries a 16-byte head with its size class and the return box of the thread that
// handed it out, so any thread may free it. A block freed on the thread that handed it out goes
// to that thread's lists; one freed on another thread goes back to the box of the thread that
// handed it out, which takes its box's blocks into its lists when one of them runs empty. Blocks
// that travel one way (an access-log line built on a worker and freed by the log writer) would
// otherwise pile up unused on the freeing thread while the allocating thread falls through to
// malloc for every one. Each list keeps at most about `kKeepBytes` and all of a thread's lists
// at most `kKeepTotal` (a thousand streams in flight free a thousand blocks of a class at a
// time); beyond that, and for blocks larger than the largest class, memory goes back to malloc.
// A thread's lists go back to malloc when it ends; its box is kept for the next thread (a block
// may still name it), which takes over whatever arrives in it meanwhile.
//
// Long-lived blocks (see the header) are carved in order from 64 KiB chunks in steps of 16 bytes
// and carry a mark in their head; they travel home like the others but never go to malloc. The
// chunks stay listed for the life of the process: a thread's free long-lived blocks are dropped
// when it ends, but what other threads still hold in its chunks stays valid.
//
// The global operators are left out of the sanitizer and fuzzing builds (the build does not
// define KIRVO_POOLED_ALLOC there), so that they keep detecting use after free and overflows;
// the lists themselves are built everywhere, so the tests exercise them under the sanitizers.

#include "core/pooled_alloc.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace kirvo::core::pooled {
namespace {

constexpr std::size_t kHead = 16;
constexpr std::uint32_t kLarge = 0xffffffffu;
constexpr std::uint32_t kOrdinary = 0;
constexpr std::uint32_t kLongLived = 0x4c4c;

constexpr std::size_t kLongLivedStep = 16;
constexpr std::size_t kLongLivedClasses = kLongLivedLargest / kLongLivedStep;
constexpr std::size_t kChunkBytes = 64 * 1024;

// Class of a long-lived block of n bytes (1 to kLongLivedLargest; 0 counts as 1).
constexpr std::uint32_t long_lived_class(std::size_t n) {
    return static_cast<std::uint32_t>(n ? (n - 1) / kLongLivedStep : 0);
}
constexpr std::size_t long_lived_size(std::uint32_t cls) { return (cls + 1) * kLongLivedStep; }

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

struct FreeBlock {
    FreeBlock* next;
};

// Where blocks come home when freed on another thread. Boxes are never freed: a box whose
// thread ended waits in `g_spare_boxes` for the next thread.
struct alignas(64) Box {
    std::atomic<FreeBlock*> returned{nullptr};
    Box* next_spare = nullptr;
};

struct Head {
    std::uint32_t cls;
    std::uint32_t kind;  // kOrdinary or kLongLived
    Box* box;  // of the thread that handed the block out; null for a block no thread keeps
};
static_assert(sizeof(Head) == kHead);

std::mutex g_spare_mutex;
Box* g_spare_boxes = nullptr;

// Every chunk of long-lived blocks, never freed.
struct alignas(16) Chunk {
    Chunk* next;
};
std::mutex g_chunk_mutex;
Chunk* g_chunks = nullptr;

char* new_chunk() {
    void* raw = std::malloc(kChunkBytes);
    if (!raw) return nullptr;
    auto* c = static_cast<Chunk*>(raw);
    std::lock_guard lock(g_chunk_mutex);
    c->next = g_chunks;
    g_chunks = c;
    return static_cast<char*>(raw);
}

Box* take_box() {
    {
        std::lock_guard lock(g_spare_mutex);
        if (Box* b = g_spare_boxes) {
            g_spare_boxes = b->next_spare;
            b->next_spare = nullptr;
            return b;
        }
    }
    void* raw = std::aligned_alloc(alignof(Box), sizeof(Box));
    return raw ? new (raw) Box : nullptr;
}

void give_back_box(Box* b) {
    std::lock_guard lock(g_spare_mutex);
    b->next_spare = g_spare_boxes;
    g_spare_boxes = b;
}

Head* head_of(void* p) { return reinterpret_cast<Head*>(static_cast<char*>(p) - kHead); }

struct ThreadLists {
    // How many long-lived scopes are open (read by every allocation: first).
    int long_lived_scopes = 0;
    FreeBlock* head[kClasses] = {};
    std::uint32_t count[kClasses] = {};
    std::size_t kept = 0;  // bytes in all lists
    Box* box = take_box();
    // Freed long-lived blocks and the chunk they are carved from.
    FreeBlock* long_lived[kLongLivedClasses] = {};
    std::size_t long_lived_kept = 0;
    char* carve = nullptr;
    char* carve_end = nullptr;

    ~ThreadLists();
    // Puts a block of this thread's into its lists, or back to malloc when they are full.
    void keep(void* p, std::uint32_t cls);
    // Puts a block into its lists, long-lived or not.
    void keep_any(void* p);
    // Takes the blocks that came back to the box; whether there were any.
    bool take_returned();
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
    // And the blocks other threads freed and returned meanwhile (long-lived ones are kept).
    if (!l.box) return;
    FreeBlock* b = l.box->returned.exchange(nullptr, std::memory_order_acquire);
    while (b) {
        FreeBlock* next = b->next;
        if (head_of(b)->kind == kLongLived) l.keep_any(b);
        else std::free(reinterpret_cast<char*>(b) - kHead);
        b = next;
    }
}

ThreadLists::~ThreadLists() {
    t_state = 2;
    give_back(*this);
    if (box) give_back_box(box);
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

void ThreadLists::keep(void* p, std::uint32_t cls) {
    if (count[cls] < keep_limit(cls) && kept < kKeepTotal) {
        auto* b = static_cast<FreeBlock*>(p);
        b->next = head[cls];
        head[cls] = b;
        ++count[cls];
        kept += kClassSizes[cls];
        return;
    }
    std::free(head_of(p));
}

void ThreadLists::keep_any(void* p) {
    const Head* h = head_of(p);
    if (h->kind != kLongLived) {
        keep(p, h->cls);
        return;
    }
    auto* b = static_cast<FreeBlock*>(p);
    b->next = long_lived[h->cls];
    long_lived[h->cls] = b;
    long_lived_kept += long_lived_size(h->cls);
}

bool ThreadLists::take_returned() {
    if (!box || !box->returned.load(std::memory_order_relaxed)) return false;
    FreeBlock* b = box->returned.exchange(nullptr, std::memory_order_acquire);
    while (b) {
        FreeBlock* next = b->next;
        keep_any(b);
        b = next;
    }
    return true;
}

void* fresh_block(std::size_t size, std::uint32_t cls, Box* box) {
    void* raw = std::malloc(kHead + size);
    if (!raw) return nullptr;
    static_cast<Head*>(raw)->cls = cls;
    static_cast<Head*>(raw)->kind = kOrdinary;
    static_cast<Head*>(raw)->box = box;
    return static_cast<char*>(raw) + kHead;
}

FreeBlock* pop(ThreadLists& l, std::uint32_t cls) {
    FreeBlock* b = l.head[cls];
    if (b) {
        l.head[cls] = b->next;
        --l.count[cls];
        l.kept -= kClassSizes[cls];
    }
    return b;
}

FreeBlock* pop_long_lived(ThreadLists& l, std::uint32_t cls) {
    FreeBlock* b = l.long_lived[cls];
    if (b) {
        l.long_lived[cls] = b->next;
        l.long_lived_kept -= long_lived_size(cls);
    }
    return b;
}

void* long_lived_block(ThreadLists& l, std::size_t n) {
    if (!l.box) [[unlikely]] {
        // Without a box a block could not find its way home: an ordinary one, kept by nobody.
        const std::uint32_t c = kTable.of[(n + 15) >> 4];
        return fresh_block(kClassSizes[c], c, nullptr);
    }
    const std::uint32_t cls = long_lived_class(n);
    FreeBlock* b = pop_long_lived(l, cls);
    if (!b && l.take_returned()) b = pop_long_lived(l, cls);
    if (b) {
        head_of(b)->box = l.box;
        return b;
    }
    const std::size_t need = kHead + long_lived_size(cls);
    if (static_cast<std::size_t>(l.carve_end - l.carve) < need) {
        // What is left of the old chunk is too small for this block; it stays unused.
        char* c = new_chunk();
        if (!c) return nullptr;
        l.carve = c + sizeof(Chunk);
        l.carve_end = c + kChunkBytes;
    }
    auto* h = reinterpret_cast<Head*>(l.carve);
    l.carve += need;
    h->cls = cls;
    h->kind = kLongLived;
    h->box = l.box;
    return h + 1;
}

}  // namespace

void* allocate(std::size_t n) noexcept {
    if (n > kLargest) return fresh_block(n, kLarge, nullptr);
    const std::uint32_t cls = kTable.of[(n + 15) >> 4];
    ThreadLists* l = lists();
    if (!l) [[unlikely]]
        return fresh_block(kClassSizes[cls], cls, nullptr);
    if (l->long_lived_scopes && n <= kLongLivedLargest) [[unlikely]]
        return long_lived_block(*l, n);
    FreeBlock* b = pop(*l, cls);
    if (!b && l->take_returned()) b = pop(*l, cls);
    if (!b) return fresh_block(kClassSizes[cls], cls, l->box);
    // A block kept here may have been handed out by another thread: it is this one's now.
    head_of(b)->box = l->box;
    return b;
}

void release(void* p) noexcept {
    if (!p) return;
    Head* h = head_of(p);
    const std::uint32_t cls = h->cls;
    if (cls == kLarge) {
        std::free(h);
        return;
    }
    ThreadLists* l = lists();
    if (h->kind == kLongLived) [[unlikely]] {
        // Never to malloc: home, or into this thread's lists when it is home.
        if (l && h->box == l->box) {
            l->keep_any(p);
            return;
        }
    } else if (l && (h->box == l->box || !h->box)) [[likely]] {
        l->keep(p, cls);
        return;
    }
    if (!h->box) {
        std::free(h);
        return;
    }
    // Home to the thread that handed it out.
    auto* b = static_cast<FreeBlock*>(p);
    Box* box = h->box;
    FreeBlock* top = box->returned.load(std::memory_order_relaxed);
    do {
        b->next = top;
    } while (!box->returned.compare_exchange_weak(top, b, std::memory_order_release, std::memory_order_relaxed));
}

void release_kept() noexcept {
    if (t_state == 1) give_back(*t_lists);
}

std::size_t kept_bytes() noexcept {
    const ThreadLists* l = t_state == 1 ? t_lists : nullptr;
    return l ? l->kept : 0;
}

void* allocate_long_lived(std::size_t n) noexcept {
    ThreadLists* l = n <= kLongLivedLargest ? lists() : nullptr;
    return l ? long_lived_block(*l, n) : allocate(n);
}

std::size_t kept_long_lived_bytes() noexcept {
    const ThreadLists* l = t_state == 1 ? t_lists : nullptr;
    return l ? l->long_lived_kept : 0;
}

LongLivedScope::LongLivedScope() noexcept {
    if (ThreadLists* l = lists()) ++l->long_lived_scopes;
}

LongLivedScope::~LongLivedScope() {
    if (t_state == 1) --t_lists->long_lived_scopes;
}

namespace {

// As operator new does: calls the new handler until `Alloc` gives a block; bad_alloc without one.
template <void* (*Alloc)(std::size_t) noexcept>
void* allocate_or_throw(std::size_t n) {
    for (;;) {
        if (void* p = Alloc(n)) [[likely]]
            return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

}  // namespace

void* new_long_lived(std::size_t n) {
#if defined(KIRVO_POOLED_ALLOC)
    return allocate_or_throw<allocate_long_lived>(n);
#else
    return ::operator new(n);
#endif
}

}  // namespace kirvo::core::pooled

#if defined(KIRVO_POOLED_ALLOC)

namespace {

using kirvo::core::pooled::allocate;
using kirvo::core::pooled::release;

void* allocate_or_throw(std::size_t n) { return kirvo::core::pooled::allocate_or_throw<allocate>(n); }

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
