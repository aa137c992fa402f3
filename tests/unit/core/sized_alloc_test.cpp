// The memory hooks handed to the C protocol libraries: what a block held survives every
// reallocation, growing ones stay in place while their room lasts, and nothing leaks (the
// sanitizer build checks that and every write past a block).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/sized_alloc.hpp"

namespace core = kirvo::core;

namespace {

void fill(void* p, std::size_t n, std::uint8_t seed) {
    auto* b = static_cast<std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
}

bool holds(const void* p, std::size_t n, std::uint8_t seed) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != static_cast<std::uint8_t>(seed + i)) return false;
    return true;
}

}  // namespace

TEST(SizedAlloc, DoublingKeepsTheContentsAndStaysInPlaceWhileThereIsRoom) {
    // The pattern of an encoder's buffer: born by a reallocation, then doubled.
    void* p = core::sized_realloc(nullptr, 32, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    fill(p, 32, 1);
    void* first = p;
    for (std::size_t n : {64u, 128u, 256u}) {
        p = core::sized_realloc(p, n, nullptr);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(p, first) << n;
        EXPECT_TRUE(holds(p, 32, 1)) << n;
        fill(p, n, 1);
    }
    // Past its room a block moves, with everything it held.
    p = core::sized_realloc(p, 5000, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(holds(p, 256, 1));
    fill(p, 5000, 7);
    p = core::sized_realloc(p, 5001, nullptr);  // a little more than asked may move it again
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(holds(p, 5000, 7));
    core::sized_free(p, nullptr);
}

TEST(SizedAlloc, ShrinkingKeepsTheBlockAndSizeZeroReleasesIt) {
    void* p = core::sized_malloc(100, nullptr);
    ASSERT_NE(p, nullptr);
    fill(p, 100, 3);
    void* q = core::sized_realloc(p, 10, nullptr);
    EXPECT_EQ(q, p);
    EXPECT_TRUE(holds(q, 10, 3));
    // Back to the size it was made with: still in place, still whole.
    q = core::sized_realloc(q, 100, nullptr);
    EXPECT_EQ(q, p);
    EXPECT_TRUE(holds(q, 10, 3));
    EXPECT_EQ(core::sized_realloc(q, 0, nullptr), nullptr);
}

TEST(SizedAlloc, AMallocedBlockGrowsByMovingAndCallocZeroes) {
    void* p = core::sized_malloc(24, nullptr);
    ASSERT_NE(p, nullptr);
    fill(p, 24, 9);
    p = core::sized_realloc(p, 40, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(holds(p, 24, 9));
    core::sized_free(p, nullptr);

    auto* z = static_cast<std::uint8_t*>(core::sized_calloc(7, 9, nullptr));
    ASSERT_NE(z, nullptr);
    for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(z[i], 0) << i;
    core::sized_free(z, nullptr);
    EXPECT_EQ(core::sized_calloc(SIZE_MAX / 2, 3, nullptr), nullptr);
    core::sized_free(nullptr, nullptr);
}
