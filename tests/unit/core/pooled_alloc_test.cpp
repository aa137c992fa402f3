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
