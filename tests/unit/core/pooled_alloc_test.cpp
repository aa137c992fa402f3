// The per-thread block lists behind the program's operator new. The sanitizer build runs these
// with the system allocator underneath, so a block handed out twice, written past its class or
// leaked when a thread ends shows up here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/pooled_alloc.hpp"

namespace pooled = kirvo::core::pooled;

TEST(PooledAlloc, EverySizeGetsAWritableAlignedBlockOfItsOwn) {
    // Class edges, the largest class and the first size past it.
    const std::size_t sizes[] = {0, 1, 15, 16, 17, 128, 129, 1024, 1025, 4097, pooled::kLargest,
                                 pooled::kLargest + 1, 100000};
    std::vector<void*> held;
    for (std::size_t n : sizes) {
        void* p = pooled::allocate(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u) << n;
        std::memset(p, 0xab, n);
        held.push_back(p);
    }
    EXPECT_EQ(std::set<void*>(held.begin(), held.end()).size(), held.size());
    for (void* p : held) pooled::release(p);
    pooled::release(nullptr);
}

TEST(PooledAlloc, AFreedBlockIsReusedForItsClassAndLargeOnesAreNotKept) {
    const std::size_t before = pooled::kept_bytes();
    void* a = pooled::allocate(100);
    pooled::release(a);
    EXPECT_GT(pooled::kept_bytes(), before);
    void* b = pooled::allocate(97);  // same class as 100
    EXPECT_EQ(a, b);
    EXPECT_EQ(pooled::kept_bytes(), before);
    pooled::release(b);

    const std::size_t kept = pooled::kept_bytes();
    pooled::release(pooled::allocate(pooled::kLargest + 1));
    EXPECT_EQ(pooled::kept_bytes(), kept);
}

TEST(PooledAlloc, AThreadKeepsNoMoreThanItsLimit) {
    std::thread([] {
        // Twice the per-class limit of 64-byte blocks, freed at once.
        const std::size_t count = 2 * pooled::kKeepBytes / 64;
        std::vector<void*> blocks(count);
        for (auto& p : blocks) p = pooled::allocate(64);
        for (void* p : blocks) pooled::release(p);
        EXPECT_LE(pooled::kept_bytes(), pooled::kKeepBytes);
        EXPECT_GT(pooled::kept_bytes(), 0u);
    }).join();
}

TEST(PooledAlloc, ReleasingWhatAThreadKeepsEmptiesItsListsAndTheyFillAgain) {
    std::thread([] {
        std::vector<void*> blocks;
        for (std::size_t n : {16u, 200u, 2048u, 8192u}) blocks.push_back(pooled::allocate(n));
        for (void* p : blocks) pooled::release(p);
        ASSERT_GT(pooled::kept_bytes(), 0u);
        pooled::release_kept();
        EXPECT_EQ(pooled::kept_bytes(), 0u);
        // The lists take blocks again afterwards (the leak check sees any block lost on the way).
        void* p = pooled::allocate(200);
        ASSERT_NE(p, nullptr);
        pooled::release(p);
        EXPECT_GT(pooled::kept_bytes(), 0u);
    }).join();
}

TEST(PooledAlloc, BlocksFreedOnAnotherThreadAreSafeToUseAgainEverywhere) {
    // One thread allocates, another frees and reuses what it freed; both threads end, and
    // their lists go back to malloc (the leak check sees it otherwise).
    std::vector<void*> blocks(1000);
    std::thread([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = pooled::allocate(16 + i % 3000);
            std::memset(blocks[i], static_cast<int>(i), 16 + i % 3000);
        }
    }).join();
    std::thread([&] {
        for (void* p : blocks) pooled::release(p);
        std::vector<void*> again;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            again.push_back(pooled::allocate(16 + i % 3000));
            std::memset(again.back(), 0x5a, 16 + i % 3000);
        }
        EXPECT_EQ(std::set<void*>(again.begin(), again.end()).size(), again.size());
        for (void* p : again) pooled::release(p);
    }).join();
}

TEST(PooledAlloc, BlocksFreedOnAnotherThreadGoHomeToTheThreadThatHandedThemOut) {
    // One-way traffic (a line built here, freed by a writer thread): the freeing thread keeps
    // none of it, and this thread gets the same blocks back instead of new ones while the
    // freeing thread still runs.
    constexpr std::size_t kSize = 7000;
    std::vector<void*> first(100);
    for (auto& p : first) p = pooled::allocate(kSize);

    std::promise<void> reused;
    std::promise<void> freed;
    std::thread writer([&] {
        const std::size_t before = pooled::kept_bytes();
        for (void* p : first) pooled::release(p);
        EXPECT_EQ(pooled::kept_bytes(), before);
        freed.set_value();
        reused.get_future().wait();
    });
    freed.get_future().wait();
    std::vector<void*> again(2 * first.size());
    for (auto& p : again) {
        p = pooled::allocate(kSize);
        std::memset(p, 0x3c, kSize);
    }
    reused.set_value();
    writer.join();
    const std::set<void*> got(again.begin(), again.end());
    EXPECT_EQ(got.size(), again.size());
    for (void* p : first) EXPECT_TRUE(got.count(p)) << p;
    for (void* p : again) pooled::release(p);
}

TEST(PooledAlloc, BlocksReturnedToAThreadThatEndedAreTakenOverSafely) {
    // The owner ends before its blocks come back; they wait for the next thread, which uses
    // them as its own (the leak check sees any that go astray).
    std::vector<void*> blocks(300);
    std::thread([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = pooled::allocate(24 + i * 7 % 5000);
    }).join();
    std::thread([&] {
        for (void* p : blocks) pooled::release(p);
    }).join();
    std::thread([&] {
        std::vector<void*> mine;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            mine.push_back(pooled::allocate(24 + i * 7 % 5000));
            std::memset(mine.back(), 0x11, 24 + i * 7 % 5000);
        }
        EXPECT_EQ(std::set<void*>(mine.begin(), mine.end()).size(), mine.size());
        for (void* p : mine) pooled::release(p);
    }).join();
}

TEST(PooledAlloc, LongLivedBlocksSitSideBySideAndComeBackForTheirSize) {
    std::thread([] {
        // Carved in order: each starts where the one before ended (a 16-byte head between).
        std::vector<char*> blocks;
        for (std::size_t n : {168u, 168u, 320u, 200u, 1u}) {
            auto* p = static_cast<char*>(pooled::allocate_long_lived(n));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
            std::memset(p, 0x6b, n);
            blocks.push_back(p);
        }
        EXPECT_EQ(blocks[1], blocks[0] + 176 + 16);
        EXPECT_EQ(blocks[2], blocks[1] + 176 + 16);
        EXPECT_EQ(blocks[3], blocks[2] + 320 + 16);
        // A freed one goes to the long-lived lists, not the ordinary ones, survives giving the
        // ordinary ones back, and is the next block of its size.
        const std::size_t kept = pooled::kept_bytes();
        pooled::release(blocks[1]);
        EXPECT_EQ(pooled::kept_bytes(), kept);
        EXPECT_EQ(pooled::kept_long_lived_bytes(), 176u);
        pooled::release_kept();
        EXPECT_EQ(pooled::allocate_long_lived(161), blocks[1]);
        EXPECT_EQ(pooled::kept_long_lived_bytes(), 0u);
        // Past the largest long-lived size a block is an ordinary one.
        void* big = pooled::allocate_long_lived(pooled::kLongLivedLargest + 1);
        std::memset(big, 0x22, pooled::kLongLivedLargest + 1);
        pooled::release(big);
        EXPECT_EQ(pooled::kept_long_lived_bytes(), 0u);
        for (char* p : blocks) pooled::release(p);
    }).join();
}

TEST(PooledAlloc, AScopeMakesOrdinaryAllocationsLongLivedOnItsThreadOnly) {
    std::thread([] {
        void* inside = nullptr;
        {
            pooled::LongLivedScope scope;
            inside = pooled::allocate(168);
            std::thread([] {
                // Another thread's allocations are not affected.
                void* p = pooled::allocate(168);
                pooled::release(p);
                EXPECT_EQ(pooled::kept_long_lived_bytes(), 0u);
            }).join();
        }
        void* after = pooled::allocate(168);
        pooled::release(inside);
        EXPECT_EQ(pooled::kept_long_lived_bytes(), 176u);
        const std::size_t before = pooled::kept_bytes();
        pooled::release(after);
        EXPECT_GT(pooled::kept_bytes(), before);
        EXPECT_EQ(pooled::kept_long_lived_bytes(), 176u);
    }).join();
}

TEST(PooledAlloc, LongLivedBlocksFreedElsewhereGoHomeAndOutliveTheirThread) {
    // The event loop's records are made on an accepting thread and freed wherever the loop
    // ends; the thread that carved them may be gone by then.
    std::vector<void*> blocks(500);
    std::thread([&] {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = pooled::allocate_long_lived(16 + i % 700);
            std::memset(blocks[i], 0x44, 16 + i % 700);
        }
        std::thread([&] {
            for (std::size_t i = 0; i < blocks.size() / 2; ++i) pooled::release(blocks[i]);
            EXPECT_EQ(pooled::kept_long_lived_bytes(), 0u);
        }).join();
        // The ones freed on the other thread come back here, for their own sizes.
        std::set<void*> again;
        for (std::size_t i = 0; i < blocks.size() / 2; ++i) {
            void* p = pooled::allocate_long_lived(16 + i % 700);
            std::memset(p, 0x55, 16 + i % 700);
            again.insert(p);
        }
        EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.begin() + blocks.size() / 2));
        for (void* p : again) pooled::release(p);
    }).join();
    // Their thread ended: the rest are still good to use and to free, here and on another thread.
    for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i) std::memset(blocks[i], 0x66, 16 + i % 700);
    std::thread([&] {
        for (std::size_t i = blocks.size() / 2; i < blocks.size(); ++i) pooled::release(blocks[i]);
    }).join();
    std::thread([] {
        void* p = pooled::allocate_long_lived(64);
        std::memset(p, 0x77, 64);
        pooled::release(p);
    }).join();
}
