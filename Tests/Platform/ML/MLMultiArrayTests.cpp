/*
 * Checks MLMultiArray layout, element access, type conversion, external storage and bulk copies
 * against known shapes and strides. Arrays are built from shape, data type and optional strides,
 * over owned storage or caller memory. Where strides leave gaps, linear indices and bulk copies
 * must follow them and leave the gaps alone. Owned storage goes to ArrayStoragePool when an array
 * is dropped, so the pool test drains it first and then reads exact held byte counts.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/ArrayStoragePool.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"

namespace platform::ml {
namespace {

using testing::makePaddedArray;
using testing::storage;

TEST(MLMultiArray, NewArraysAreContiguousZeroFilledAndOwnTheirStorage) {
    // Row-major strides for {2, 3, 4} are {3*4, 4, 1} = {12, 4, 1}; 24 float16 elements take 24 *
    // 2 = 48 bytes.
    MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::float16);
    EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(array.count(), 24);
    EXPECT_EQ(array.storageByteCount(), 48u);
    EXPECT_TRUE(array.isContiguous());
    for (std::int64_t index = 0; index < array.count(); ++index) EXPECT_EQ(array[index], 0.0);

    // An empty shape is a scalar with one element, while any zero dimension makes the count zero.
    MLMultiArray scalar({}, MLMultiArrayDataType::float32);
    EXPECT_EQ(scalar.count(), 1);
    MLMultiArray empty({3, 0}, MLMultiArrayDataType::int32);
    EXPECT_EQ(empty.count(), 0);
}

// Storage of a dropped array serves the next array of its size, zero-filled
// again; the pool keeps a bounded number of blocks (none under sanitizers).
TEST(MLMultiArray, StorageOfDroppedArraysIsReusedZeroFilledAndBounded) {
    // Draining first keeps blocks left by earlier tests out of the exact heldBytes checks below.
    ArrayStoragePool::drain();
    const void* first = nullptr;
    {
        MLMultiArray array({3, 100}, MLMultiArrayDataType::float32);
        // Filling with 7 makes the later zero check prove the reused block was cleared, not just
        // freshly allocated.
        for (std::int64_t index = 0; index < array.count(); ++index) array.setValue(index, 7.0);
        first = array.dataPointer();
    }
    // 3 * 100 float32 is 1200 bytes, held as a 1216-byte block when pooling is on.
    EXPECT_EQ(ArrayStoragePool::heldBytes(), ArrayStoragePool::enabled() ? 1216u : 0u);
    {
        // 1200 bytes of int32 round to the same 1216-byte block.
        MLMultiArray again({300}, MLMultiArrayDataType::int32);
        if (ArrayStoragePool::enabled()) {
            EXPECT_EQ(again.dataPointer(), first);
        }
        for (std::int64_t index = 0; index < again.count(); ++index) ASSERT_EQ(again[index], 0.0) << index;
        // Reusing the block takes it out of the pool, so nothing is held while `again` lives.
        EXPECT_EQ(ArrayStoragePool::heldBytes(), 0u);
    }
    {
        std::vector<std::shared_ptr<MLMultiArray>> many;
        // Forty 64-byte arrays dropped together exceed the per-size limit, so only 16 of their
        // blocks are kept.
        for (int index = 0; index < 40; ++index)
            many.push_back(MLMultiArray::make({16}, MLMultiArrayDataType::float32));
    }
    // 16 blocks of 64 bytes at most, besides the 1216-byte one.
    EXPECT_EQ(ArrayStoragePool::heldBytes(), ArrayStoragePool::enabled() ? 1216u + 16u * 64u : 0u);
    {
        // A block over 16 MiB is never held.
        MLMultiArray large({(std::int64_t{16} << 20) / 4 + 16}, MLMultiArrayDataType::float32);
    }
    // The large array is 16 MiB plus 64 bytes, so dropping it leaves heldBytes unchanged.
    EXPECT_EQ(ArrayStoragePool::heldBytes(), ArrayStoragePool::enabled() ? 1216u + 16u * 64u : 0u);
    ArrayStoragePool::drain();
    EXPECT_EQ(ArrayStoragePool::heldBytes(), 0u);
}

TEST(MLMultiArray, LinearIndicesGoThroughTheStridesAndLeavePaddingAlone) {
    // The fixture pads each row to a stride of 4; the storage check shows -777 in the gap slots.
    auto array = makePaddedArray({2, 3}, {1, 2, 3, 4, 5, 6}, 4);
    EXPECT_EQ(array->strides(), (std::vector<std::int64_t>{4, 1}));
    EXPECT_FALSE(array->isContiguous());
    // Linear index 4 is row 1, column 1, at storage offset 1 * 4 + 1 = 5, which holds 5.
    EXPECT_EQ(array->value(4), 5.0);
    const std::int64_t tuple[] = {1, 2};
    EXPECT_EQ(array->value(tuple), 6.0);
    // Index 3 is row 1, column 0, at offset 4, so the write skips padding slot 3.
    array->setValue(3, 40.0);
    EXPECT_EQ(storage(*array), (std::vector<float>{1, 2, 3, -777, 40, 5, 6, -777}));
    // The bound is the element count (6), not the storage length (8), so index 6 throws even
    // though the storage has that slot.
    EXPECT_THROW(array->value(6), MLModelError);
    EXPECT_THROW(array->value(-1), MLModelError);
    const std::int64_t outside[] = {0, 3};
    EXPECT_THROW(array->value(outside), MLModelError);
}

TEST(MLMultiArray, ElementWritesConvertToTheElementType) {
    MLMultiArray integers({4}, MLMultiArrayDataType::int32);
    // Float-to-int32 writes truncate toward zero (2.9 to 2, -2.9 to -2), saturate out-of-range
    // values at the int32 limit and store NaN as 0.
    integers.setValue(0, 2.9);
    integers.setValue(1, -2.9);
    integers.setValue(2, 1e12);
    integers.setValue(3, std::nan(""));
    EXPECT_EQ(integers.data<std::int32_t>()[0], 2);
    EXPECT_EQ(integers.data<std::int32_t>()[1], -2);
    EXPECT_EQ(integers.data<std::int32_t>()[2], std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(integers.data<std::int32_t>()[3], 0);

    MLMultiArray halves({2}, MLMultiArrayDataType::float16);
    // A float16 write rounds to the nearest half value; reading it back gives 0.333251953125, not
    // one third.
    halves.setValue(0, 1.0 / 3.0);
    EXPECT_EQ(halves.data<std::uint16_t>()[0], 0x3555);
    EXPECT_FLOAT_EQ(static_cast<float>(halves[0]), 0.333251953125f);
}

TEST(MLMultiArray, ExternalStorageIsReleasedOnceEvenWhenTheArrayIsRefused) {
    int released = 0;
    {
        auto* memory = new float[6]{};
        // The deleter runs once, when the array is destroyed, and not at construction.
        MLMultiArray array(memory, {2, 3}, MLMultiArrayDataType::float32, {3, 1}, [&](void* pointer) {
            delete[] static_cast<float*>(pointer);
            ++released;
        });
        EXPECT_EQ(array.dataPointer(), memory);
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);

    struct Bad {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides;
        std::size_t bytes;
    };
    const Bad refused[] = {
        {{2, -1}, {1, 1}, 64},  // negative dimension
        {{2, 3}, {3}, 64},      // strides do not match the rank
        {{2, 3}, {3, -1}, 64},  // negative stride
        {{2, 3}, {4, 1}, 16},   // block smaller than the layout reaches
    };
    // Each refused layout must still call the deleter exactly once before the constructor throws,
    // so rejected memory does not leak.
    for (const Bad& bad : refused) {
        released = 0;
        auto* memory = new float[16]{};
        EXPECT_THROW(MLMultiArray(
                         memory, bad.shape, MLMultiArrayDataType::float32, bad.strides,
                         [&](void* pointer) {
                             delete[] static_cast<float*>(pointer);
                             ++released;
                         },
                         bad.bytes),
                     MLModelError);
        EXPECT_EQ(released, 1);
    }
    // 2^40 * 2^40 overflows a 64-bit element count, so construction must throw rather than
    // allocate.
    EXPECT_THROW(MLMultiArray({std::int64_t{1} << 40, std::int64_t{1} << 40}, MLMultiArrayDataType::float32),
                 MLModelError);
}

TEST(MLMultiArray, BulkCopiesFollowTransposedStrides) {
    // A 2x3 view of column-major storage.
    std::vector<float> columnMajor{1, 4, 2, 5, 3, 6};
    // Strides {1, 2} put element (r, c) at r + 2c, so (0, 1) reads offset 2, which holds 2.
    MLMultiArray view(columnMajor.data(), {2, 3}, MLMultiArrayDataType::float32, {1, 2}, nullptr);
    std::vector<float> rowMajor(6);
    // Bulk copies use row-major element order, so reading the column-major view yields 1 to 6.
    view.copyToFloat32(rowMajor.data());
    EXPECT_EQ(rowMajor, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const std::vector<float> replacement{10, 20, 30, 40, 50, 60};
    view.copyFromFloat32(replacement.data());
    EXPECT_EQ(columnMajor, (std::vector<float>{10, 40, 20, 50, 30, 60}));
}

TEST(MLMultiArray, BulkCopiesKeepElementOrderWhateverDimensionsFold) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> strides;
    };
    const std::vector<Case> cases{
        {{1, 4, 1}, {64, 16, 1}},  // a padded step vector
        {{2, 3, 4}, {12, 4, 1}},   // contiguous
        {{2, 3}, {4, 1}},          // padded rows
        {{2, 3}, {1, 2}},          // transposed
        {{3, 1, 2}, {2, 7, 1}},    // a single dimension between two that continue
        {{2, 2, 2}, {8, 2, 1}},    // only the inner two continue
        {{2, 1, 2}, {1, 9, 2}},    // transposed around a single dimension
        {{1, 1}, {5, 3}},          // one element
        // Time-major [1, hidden, time] with padded frames: whole 8 x 8
        // tiles, the rows and columns past them, and a tile-free one.
        {{1, 19, 11}, {11 * 21, 1, 21}},
        {{1, 16, 24}, {24 * 20, 1, 20}},
        {{1, 6, 3}, {3 * 7, 1, 7}},
        {std::vector<std::int64_t>(9, 2), {512, 256, 128, 64, 32, 16, 8, 4, 1}},  // beyond eight dimensions
    };
    for (const Case& c : cases) {
        // The storage needs one past the furthest offset, 1 + sum of (dim - 1) * stride; for {2,
        // 3} with {4, 1} that is 1 + 4 + 2 = 7.
        std::int64_t reach = 1;
        std::int64_t count = 1;
        for (std::size_t axis = 0; axis < c.shape.size(); ++axis) {
            reach += (c.shape[axis] - 1) * c.strides[axis];
            count *= c.shape[axis];
        }
        // Filling with -1 makes any slot the copy misses stand out in the storage.
        std::vector<float> storage(static_cast<std::size_t>(reach), -1.0f);
        MLMultiArray view(storage.data(), c.shape, MLMultiArrayDataType::float32, c.strides, nullptr);
        std::vector<float> ordered(static_cast<std::size_t>(count));
        for (std::int64_t index = 0; index < count; ++index) ordered[static_cast<std::size_t>(index)] = 10.0f + index;
        view.copyFromFloat32(ordered.data());
        for (std::int64_t index = 0; index < count; ++index)
            EXPECT_EQ(view.value(index), 10.0 + index) << "rank " << c.shape.size() << ", element " << index;
        std::vector<float> read(static_cast<std::size_t>(count));
        view.copyToFloat32(read.data());
        EXPECT_EQ(read, ordered) << "rank " << c.shape.size();
        std::vector<std::int32_t> integers(static_cast<std::size_t>(count));
        view.copyToInt32(integers.data());
        // Only the last element is checked, since the int32 values are the same whole numbers that
        // were written as floats.
        EXPECT_EQ(integers.back(), 10 + count - 1) << "rank " << c.shape.size();
    }
}

}  // namespace
}  // namespace platform::ml
