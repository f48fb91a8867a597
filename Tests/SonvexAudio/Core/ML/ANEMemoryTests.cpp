/*
 * Checks the memory helpers that lay arrays out for the neural engine and the optimizer that keeps
 * named buffers. The helpers compute strides, allocate aligned and zeroed storage, make zero-copy
 * views with bounds checks, copy between layouts and convert to float16. The optimizer pools
 * buffers by key and copies values into an array at an offset. Arrays come from the test fixtures
 * and are read back through the fixture helper `elements`.
 */
#include <cstdint>
#include <list>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/MLModelError.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryUtils.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace sonvex {
namespace {

using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::elements;
using platform::ml::testing::makeArray;
using platform::ml::testing::makePaddedArray;
using Error = ANEMemoryUtils::ANEMemoryError;
using Shape = std::vector<std::int64_t>;
constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;

// Passes only if `call` throws an ANEMemoryError of the given kind. If it returns normally, a
// failure is recorded. An exception of any other type escapes, and gtest fails the test for it.
template <class Call>
void expectError(Error::Kind kind, Call&& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
    }
}

TEST(ANEMemoryUtils, StridesPadTheLastDimensionToSixteen) {
    // The last dimension keeps stride 1, and the stride of the dimension outside it is that size
    // rounded up to a multiple of 16. For {1, 3, 100}: 100 rounds up to 112, so the outer stride
    // is 3 x 112 = 336. For {2, 3, 17}: 32 and 96. A single dimension has no outer stride to pad,
    // so {5} gives {1}. A zero-length last dimension zeroes the outer strides.
    const std::vector<std::pair<Shape, Shape>> cases{
        {{}, {}},
        {{5}, {1}},
        {{1, 80, 0}, {0, 0, 1}},
        {{1, 256, 250}, {65536, 256, 1}},
        {{1, 3, 100}, {336, 112, 1}},
        {{2, 3, 17}, {96, 32, 1}},
        {{4, 16}, {16, 1}},
    };
    for (const auto& [shape, strides] : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(shape), strides);
    // Element sizes are in bytes.
    EXPECT_EQ(ANEMemoryUtils::getElementSize(f16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryUtils, AlignedArraysHaveTheLayoutAndAreClearedWholly) {
    struct Case {
        Shape shape;
        MLMultiArrayDataType type;
        std::size_t bytes;
    };
    // The expected byte counts are the padded element count times the element size. For {1, 3,
    // 100} in float32 that is 336 x 4 = 1344, and for {2, 3, 17} it is 96 x 4 = 768. Each count is
    // a multiple of 64. Tiny, empty and zero-length shapes still get 64 bytes.
    const std::vector<Case> cases{
        {{1, 3, 100}, f32, 1344}, {{2, 3, 17}, f32, 768}, {{4}, f16, 64}, {{}, f32, 64}, {{1, 80, 0}, f32, 64}};
    for (const Case& test : cases) {
        const auto array = ANEMemoryUtils::createAlignedArray(test.shape, test.type, true);
        EXPECT_EQ(array->storageByteCount(), test.bytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_EQ(array->strides(), ANEMemoryUtils::calculateOptimalStrides(test.shape));
        const auto* bytes = static_cast<const std::uint8_t*>(array->dataPointer());
        // Every byte is checked, padding included, because the clear flag must zero the whole
        // storage and not just the elements. ASSERT stops at the first nonzero byte.
        for (std::size_t index = 0; index < test.bytes; ++index) ASSERT_EQ(bytes[index], 0) << index;
    }
    // A negative dimension is rejected with the platform's MLModelError, not with an
    // ANEMemoryError.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({2, -3}, f32, true), platform::ml::MLModelError);
    // A 2^40 x 2^40 float32 array cannot be allocated, and the failure must be reported as
    // allocationFailed.
    expectError(Error::Kind::allocationFailed, [] {
        ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 40}, f32, true);
    });
}

TEST(ANEMemoryUtils, ViewsShareMemoryAndMayNotReachPastTheSource) {
    auto source = makeArray({8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // Offset 5 with length 3 covers source elements 5, 6 and 7, the last three of eight.
    const auto view = ANEMemoryUtils::createZeroCopyView(source, 5, {3});
    EXPECT_EQ(elements(*view), (std::vector<float>{5, 6, 7}));
    view->setValue(0, 50);
    EXPECT_EQ(source->value(5), 50.0);
    // Offset 6 plus length 3 needs element 8, one past the end of the source.
    expectError(Error::Kind::invalidShape, [&] { ANEMemoryUtils::createZeroCopyView(source, 6, {3}); });
    // Explicit strides: the first stride times the first dimension fits
    // (1 x 2 <= 8), but the second stride reaches element 1 + 7 x 1 = 8.
    expectError(Error::Kind::invalidShape, [&] { ANEMemoryUtils::createZeroCopyView(source, 0, {2, 8}, Shape{1, 1}); });
    // With strides {1, 1} the last element reached is 1 x 1 + 6 x 1 = 7, which is still inside the
    // eight elements.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {2, 7}, Shape{1, 1}));
    expectError(Error::Kind::invalidShape, [&] { ANEMemoryUtils::createZeroCopyView(source, -1, {1}); });

    // A view keeps its source alive.
    std::weak_ptr<MLMultiArray> watch = source;
    // This drops the test's own reference, so only the view can still hold the source.
    source.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(view->value(1), 6.0);

    // The optimizer's view takes the shape before the offset. It reports overruns as
    // invalidArrayBounds, not invalidShape: here offset 1 plus 4 elements exceeds 4.
    ANEMemoryOptimizer optimizer;
    auto other = makeArray({4}, {1, 2, 3, 4});
    expectError(Error::Kind::invalidArrayBounds, [&] { optimizer.createZeroCopyView(other, {4}, 1); });
    EXPECT_EQ(elements(*optimizer.createZeroCopyView(other, {2}, 2)), (std::vector<float>{3, 4}));
}

TEST(ANEMemoryUtils, StrideAwareCopyMovesRowsBetweenLayouts) {
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    // Each row of three values sits in a storage row of 16. The copies go padded to contiguous,
    // contiguous to aligned and aligned to aligned, so each pairing of layouts is tried once.
    auto padded = makePaddedArray({2, 3}, values, 16);
    auto plain = makeArray({2, 3}, std::vector<float>(6, 0));
    ANEMemoryUtils::strideAwareCopy(*padded, *plain);
    EXPECT_EQ(elements(*plain), values);
    auto aligned = ANEMemoryUtils::createAlignedArray({2, 3}, f32, true);
    ANEMemoryUtils::strideAwareCopy(*plain, *aligned);
    EXPECT_EQ(elements(*aligned), values);
    auto second = ANEMemoryUtils::createAlignedArray({2, 3}, f32, true);
    ANEMemoryUtils::strideAwareCopy(*aligned, *second);
    EXPECT_EQ(elements(*second), values);

    // The shapes must match exactly. {3, 2} has the same six elements as {2, 3} and is still
    // refused.
    expectError(Error::Kind::invalidShape, [&] {
        ANEMemoryUtils::strideAwareCopy(*plain, *makeArray({3, 2}, values));
    });
    // The element types must match, and a float16 destination is refused rather than converted
    // into.
    expectError(Error::Kind::unsupportedDataType, [&] {
        ANEMemoryUtils::strideAwareCopy(*plain, *makeArray({2, 3}, values, f16));
    });
    std::vector<float> columnMajor(6);
    // Column-major strides {1, 2} over six floats give the same shape and type as `plain`, but
    // this layout is refused.
    MLMultiArray transposed(columnMajor.data(), {2, 3}, f32, {1, 2}, nullptr);
    expectError(Error::Kind::invalidShape, [&] { ANEMemoryUtils::strideAwareCopy(*plain, transposed); });
}

TEST(ANEMemoryUtils, Float16ConversionReadsEveryElementThroughTheStrides) {
    // Rows of 3 in storage rows of 16: converting the first six storage
    // values would pick up padding.
    const auto source = makePaddedArray({2, 3}, {1, 2, 3, 4, 5, 6}, 16, 99.0f);
    const auto converted = ANEMemoryUtils::convertToFloat16(*source);
    EXPECT_EQ(converted->dataType(), f16);
    // The result takes the aligned layout for {2, 3}: 3 is padded to 16, giving strides {16, 1}.
    EXPECT_EQ(converted->strides(), (Shape{16, 1}));
    EXPECT_EQ(elements(*converted), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Only non-float16 input is converted. An array that is already float16 is an error.
    expectError(Error::Kind::unsupportedDataType, [] {
        ANEMemoryUtils::convertToFloat16(*makeArray({2}, {1, 2}, f16));
    });
}

TEST(ANEMemoryOptimizer, PooledBuffersAreReusedByKeyShapeAndType) {
    ANEMemoryOptimizer optimizer;
    // The same key, shape and type return the same object, with its earlier writes kept.
    const auto first = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, f32);
    first->setValue(3, 7);
    const auto again = optimizer.getPooledBuffer("vad_hidden_state", {1, 128}, f32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(3), 7.0);

    // A new shape under an existing key gives a new, zeroed buffer. That buffer is then what the
    // key returns.
    const auto reshaped = optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, f32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->value(3), 0.0);
    EXPECT_EQ(optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, f32), reshaped);
    // A different type under the same key and shape also gives a different buffer.
    EXPECT_NE(optimizer.getPooledBuffer("vad_hidden_state", {2, 128}, f16), reshaped);

    // Initializing again replaces the pooled buffer, even when the shape and type are unchanged.
    optimizer.initializePooledBuffer("cell", {4}, f32);
    const auto cell = optimizer.getPooledBuffer("cell", {4}, f32);
    optimizer.initializePooledBuffer("cell", {4}, f32);
    EXPECT_NE(optimizer.getPooledBuffer("cell", {4}, f32), cell);
    // The count is two, for "vad_hidden_state" and "cell": it counts keys, although the first key
    // was served three different buffers.
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    // A failed request leaves the pool unchanged.
    EXPECT_THROW(optimizer.getPooledBuffer("cell", {-1}, f32), Error);
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesWhatFitsAndPadsTheRest) {
    ANEMemoryOptimizer optimizer;
    auto destination = makeArray({6}, {9, 9, 9, 9, 9, 9});
    const std::vector<float> source{1, 2, 3};
    // Without padding, only positions 2 to 4 are written and the rest keep their 9s.
    optimizer.optimizedCopy(source, *destination, 2, false);
    EXPECT_EQ(elements(*destination), (std::vector<float>{9, 9, 1, 2, 3, 9}));
    // Only two of the four values fit from offset 4, so 6 and 7 are dropped. Positions before the
    // offset are not touched.
    optimizer.optimizedCopy(std::vector<float>{4, 5, 6, 7}, *destination, 4, true);
    EXPECT_EQ(elements(*destination), (std::vector<float>{9, 9, 1, 2, 4, 5}));
    // Any iterable source is accepted. With padding on, every position after the written value is
    // zeroed.
    optimizer.optimizedCopy(std::list<float>{8}, *destination, 0, true);
    EXPECT_EQ(elements(*destination), (std::vector<float>{8, 0, 0, 0, 0, 0}));
    // Offsets at or past the end, and negative offsets, write nothing and throw nothing.
    optimizer.optimizedCopy(source, *destination, 6, true);
    optimizer.optimizedCopy(source, *destination, 7, true);
    optimizer.optimizedCopy(source, *destination, -1, true);
    EXPECT_EQ(elements(*destination), (std::vector<float>{8, 0, 0, 0, 0, 0}));
    auto halves = makeArray({2}, {5, 5}, f16);
    // A float16 destination is left unchanged without an error.
    optimizer.optimizedCopy(source, *halves, 0, true);
    EXPECT_EQ(elements(*halves), (std::vector<float>{5, 5}));

    // Storage positions are used as element positions: an array whose four
    // elements share one storage slot takes one value and nothing beyond.
    float slot[1] = {0};
    MLMultiArray broadcast(slot, {4}, f32, {0}, nullptr);
    optimizer.optimizedCopy(std::vector<float>{1, 2, 3, 4}, broadcast, 0, true);
    EXPECT_EQ(slot[0], 1.0f);
}

}  // namespace
}  // namespace sonvex
