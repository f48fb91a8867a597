/*
 * Checks transposeFloat32 on strided buffers: each source row must become a destination column,
 * and the destination padding past the rows must stay as it was.
 */
#include "Platform/BLAS/Transpose.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TransposeFloat32, EveryValueLandsInItsColumnAndPaddingStaysUntouched) {
    struct Case {
        std::size_t rows, columns, sourcePadding, destinationPadding;
    };
    // Whole AVX tiles, the edges past them on either side, shapes below one
    // tile, and rows of 4 for the SSE steps.
    const Case cases[] = {{1, 1, 0, 0},   {3, 5, 2, 1},  {8, 8, 0, 0},  {16, 24, 3, 16},
                          {19, 11, 1, 5}, {4, 13, 0, 2}, {13, 4, 7, 0}, {1024, 188, 0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.columns);
        const std::size_t sourceStride = c.columns + c.sourcePadding;
        const std::size_t destinationStride = c.rows + c.destinationPadding;
        std::vector<float> source(c.rows * sourceStride);
        // Index plus 0.5 makes every source value distinct, so a value written to the wrong slot
        // cannot match by chance.
        for (std::size_t index = 0; index < source.size(); ++index) source[index] = static_cast<float>(index) + 0.5f;
        std::vector<float> destination(c.columns * destinationStride, -1.0f);
        transposeFloat32(source.data(), sourceStride, destination.data(), destinationStride, c.rows, c.columns);
        for (std::size_t column = 0; column < c.columns; ++column) {
            // Rows run up to the stride rather than the row count, so padding slots are checked to
            // still hold -1. For 3 x 5 with destination padding 1, slot 3 of each of the 5 columns
            // must stay -1.
            for (std::size_t row = 0; row < destinationStride; ++row) {
                const float expected = row < c.rows ? source[row * sourceStride + column] : -1.0f;
                ASSERT_EQ(destination[column * destinationStride + row], expected)
                    << "row " << row << ", column " << column;
            }
        }
    }
}

}  // namespace
}  // namespace platform
