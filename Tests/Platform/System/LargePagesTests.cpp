/*
 * Tests large-page memory: LargeVector with its LargePageAllocator, and the raw mapLargePages and
 * unmapLargePages calls. largePageThreshold gives the byte size around which the test sizes are
 * chosen. The tests check zero-filled contents, values kept through copies, growth and moves,
 * mappings aligned to the threshold, and that impossible sizes throw instead of returning.
 */
#include "Platform/System/LargePages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>

namespace {

// Sizes on both sides of the huge-page threshold, an exact multiple of it and
// one past: each array holds its values through growth, copies and moves.
TEST(LargePages, VectorsOfEverySizeHoldTheirValues) {
    // The byte threshold is converted to a count of uint32_t, so threshold elements fill exactly
    // one threshold of bytes.
    const std::size_t threshold = platform::largePageThreshold() / sizeof(std::uint32_t);
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, threshold - 1, threshold, threshold + 1, 3 * threshold + 17}) {
        platform::LargeVector<std::uint32_t> values(count);
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](std::uint32_t v) { return v == 0; })) << count;
        std::iota(values.begin(), values.end(), 7u);
        platform::LargeVector<std::uint32_t> copy = values;
        // push_back grows the copy past count, and all values copied from the original must
        // survive that growth and the move below.
        copy.push_back(1);
        const platform::LargeVector<std::uint32_t> moved = std::move(copy);
        ASSERT_EQ(moved.size(), count + 1);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(moved[i], static_cast<std::uint32_t>(7 + i)) << count;
        }
        EXPECT_EQ(moved.back(), 1u);
    }
}

TEST(LargePages, MappingsStartOnAHugePageAndHoldEveryByte) {
    const std::size_t page = platform::largePageThreshold();
    for (const std::size_t bytes : {page, page + 1, 3 * page - 5}) {
        // Sizes of exactly one page, one byte over, and five bytes short of three pages check that
        // a partial last page is still usable.
        auto* memory = static_cast<unsigned char*>(platform::mapLargePages(bytes));
        ASSERT_NE(memory, nullptr);
        // Each mapping must start on a multiple of the threshold.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % page, 0u) << bytes;
        // A fresh mapping reads as zero at both ends.
        EXPECT_EQ(memory[0], 0);
        EXPECT_EQ(memory[bytes - 1], 0);
        std::fill_n(memory, bytes, static_cast<unsigned char>(0xa5));
        EXPECT_EQ(memory[bytes / 2], 0xa5);
        // unmapLargePages receives the same byte count that was mapped.
        platform::unmapLargePages(memory, bytes);
    }
    // A size just below the largest size_t cannot be mapped and must throw std::bad_alloc rather
    // than return null.
    EXPECT_THROW(platform::mapLargePages(std::numeric_limits<std::size_t>::max() - 1), std::bad_alloc);
}

TEST(LargePages, ACountWhoseBytesOverflowIsRefused) {
    platform::LargePageAllocator<double> allocator;
    // max / 4 doubles need about twice the largest size_t in bytes. The byte count overflows, so
    // allocate must throw std::bad_array_new_length.
    EXPECT_THROW(allocator.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_array_new_length);
}

}  // namespace
