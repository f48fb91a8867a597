/*
 * Tests a cache of spare arrays keyed by shape and type. Returned arrays come back
 * last-in-first-out with their contents intact. The number of spares a key keeps depends on how
 * many keys there are. Prewarming fills entries ahead of time, and clearing drops the keys without
 * affecting arrays already handed out.
 */
#include <gtest/gtest.h>

#include "SonvexAudio/Core/ML/MLArrayCache.hpp"

namespace sonvex {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
constexpr auto f32 = MLMultiArrayDataType::float32;

TEST(MLArrayCache, ArraysComeBackLastInFirstOutWithTheirContents) {
    MLArrayCache cache;
    const auto fresh = cache.getArray({1, 20}, f32);
    EXPECT_EQ(fresh->value(0), 0.0);
    // New arrays use the padded layout: 20 columns round up to a row stride of 32.
    EXPECT_EQ(fresh->strides(), (std::vector<std::int64_t>{32, 1}));
    fresh->setValue(0, 4);
    const auto other = cache.getArray({1, 20}, f32);
    cache.returnArray(other);
    // `fresh` is returned last, so it is the first to be handed out again.
    cache.returnArray(fresh);
    EXPECT_EQ(cache.spareCount({1, 20}, f32), 2u);
    const auto reused = cache.getArray({1, 20}, f32);
    EXPECT_EQ(reused, fresh);
    EXPECT_EQ(reused->value(0), 4.0);
    EXPECT_EQ(cache.getArray({1, 20}, f32), other);
    // Asking for float16 under the same shape is a separate key and yields a new array.
    EXPECT_NE(cache.getArray({1, 20}, MLMultiArrayDataType::float16)->dataType(), f32);
}

TEST(MLArrayCache, EachKeyTakesItsShareOfOneHundred) {
    MLArrayCache cache;
    cache.returnArray(MLMultiArray::make({1}, f32));
    cache.returnArray(MLMultiArray::make({2}, f32));
    // With three keys, {3} may keep 100 / 3 = 33 spares. The other 17 of its 50 returns are
    // dropped.
    for (int index = 0; index < 50; ++index) cache.returnArray(MLMultiArray::make({3}, f32));
    EXPECT_EQ(cache.spareCount({3}, f32), 33u);

    MLArrayCache crowded;
    // With 150 keys, 100 / 150 rounds down to zero, yet key {1} still keeps 5 spares.
    for (std::int64_t key = 1; key <= 150; ++key) crowded.prewarm({{{key}, f32}});
    EXPECT_EQ(crowded.keyCount(), 150u);
    crowded.returnArray(MLMultiArray::make({1}, f32));
    // Returning an array with an unseen shape does not add a 151st key.
    crowded.returnArray(MLMultiArray::make({999}, f32));
    EXPECT_EQ(crowded.spareCount({1}, f32), 5u);
    EXPECT_EQ(crowded.keyCount(), 150u);
}

TEST(MLArrayCache, PrewarmFillsEachEntryWithItsShare) {
    MLArrayCache cache;
    std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> thirty;
    for (std::int64_t size = 1; size <= 30; ++size) thirty.push_back({{size}, f32});
    cache.prewarm(thirty);
    // Thirty entries give each key 3 spares, which is 100 / 30 rounded down.
    EXPECT_EQ(cache.spareCount({7}, f32), 3u);
    std::vector<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> ten(thirty.begin(), thirty.begin() + 10);
    // Prewarming ten of the same entries again tops {7} up from 3 to 5.
    cache.prewarm(ten);
    EXPECT_EQ(cache.spareCount({7}, f32), 5u);
    // An entry whose arrays cannot be made is skipped without a report.
    cache.prewarm({{{-1}, f32}, {{40}, f32}});
    EXPECT_EQ(cache.spareCount({-1}, f32), 0u);
    EXPECT_EQ(cache.spareCount({40}, f32), 5u);
    cache.prewarm({});
    // Nothing new from the empty call: the 30 original keys plus {40} make 31, and {-1} never
    // became a key.
    EXPECT_EQ(cache.keyCount(), 31u);
}

TEST(MLArrayCache, ClearDropsEveryKeyWhileArraysHandedOutStayUsable) {
    MLArrayCache cache;
    cache.prewarm({{{1, 20}, f32}, {{1}, MLMultiArrayDataType::int32}});
    const auto held = cache.getArray({1, 20}, f32);
    held->setValue(3, 2.5);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);
    EXPECT_EQ(cache.spareCount({1}, MLMultiArrayDataType::int32), 0u);
    // The held array keeps its contents after the cache is cleared.
    EXPECT_EQ(held->value(3), 2.5);
    // Returning the array after a clear creates its key again, and the next request gets that same
    // array back.
    cache.returnArray(held);
    EXPECT_EQ(cache.getArray({1, 20}, f32), held);
}

}  // namespace
}  // namespace sonvex
