/*
 * Transposes a strided row-major float matrix, writing source element (row, column) to destination
 * (column, row). On x86-64 CPUs with AVX, whole 8 x 8 tiles cover the rows up to the last multiple
 * of 8, and scalar code handles those rows' leftover columns. The SSE loop then takes the
 * remaining rows four at a time in 4 x 4 blocks. A final scalar pass handles whatever rows are
 * still left.
 */
#include "Platform/BLAS/Transpose.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "Platform/BLAS/AvxTranspose.hpp"

namespace platform {

namespace {

#if defined(__x86_64__)
// The whole 8 x 8 tiles of the first `rows` rows (a multiple of 8) and the
// first `columns` columns (a multiple of 8).
__attribute__((target("avx"))) void transposeTilesAvx(const float* source, std::size_t sourceStride, float* destination,
                                                      std::size_t destinationStride, std::size_t rows,
                                                      std::size_t columns) {
    // Rows go in bands of 16. For each 8-column strip, both tiles of a band are done together, so
    // each destination row receives 16 consecutive floats before the strip moves on.
    for (std::size_t row0 = 0; row0 < rows; row0 += 16) {
        const std::size_t rowEnd = std::min(rows, row0 + 16);
        for (std::size_t column = 0; column < columns; column += 8) {
            for (std::size_t row = row0; row < rowEnd; row += 8)
                avx::transposeTile(source + row * sourceStride + column, static_cast<std::ptrdiff_t>(sourceStride),
                                   destination + column * destinationStride + row,
                                   static_cast<std::ptrdiff_t>(destinationStride));
        }
    }
}
#endif

void transposeScalar(const float* source, std::size_t sourceStride, float* destination, std::size_t destinationStride,
                     std::size_t rowBegin, std::size_t rowEnd, std::size_t columnBegin, std::size_t columnEnd) {
    for (std::size_t row = rowBegin; row < rowEnd; ++row)
        for (std::size_t column = columnBegin; column < columnEnd; ++column)
            destination[column * destinationStride + row] = source[row * sourceStride + column];
}

}  // namespace

void transposeFloat32(const float* source, std::size_t sourceStride, float* destination, std::size_t destinationStride,
                      std::size_t rows, std::size_t columns) {
    std::size_t row = 0;
#if defined(__x86_64__)
    // Checked only once, on the first call.
    static const bool hasAvx = __builtin_cpu_supports("avx");
    // With fewer than 8 columns there is no whole tile, so the AVX step is skipped and row stays
    // 0.
    if (hasAvx && columns >= 8) {
        const std::size_t tiledRows = rows / 8 * 8;
        const std::size_t tiledColumns = columns / 8 * 8;
        transposeTilesAvx(source, sourceStride, destination, destinationStride, tiledRows, tiledColumns);
        // The columns past the last whole tile, for the rows the tiles covered.
        transposeScalar(source, sourceStride, destination, destinationStride, 0, tiledRows, tiledColumns, columns);
        row = tiledRows;
    }
#endif
#if defined(__SSE__)
    for (; row + 4 <= rows; row += 4) {
        std::size_t column = 0;
        for (; column + 4 <= columns; column += 4) {
            __m128 row0 = _mm_loadu_ps(source + row * sourceStride + column);
            __m128 row1 = _mm_loadu_ps(source + (row + 1) * sourceStride + column);
            __m128 row2 = _mm_loadu_ps(source + (row + 2) * sourceStride + column);
            __m128 row3 = _mm_loadu_ps(source + (row + 3) * sourceStride + column);
            _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
            _mm_storeu_ps(destination + column * destinationStride + row, row0);
            _mm_storeu_ps(destination + (column + 1) * destinationStride + row, row1);
            _mm_storeu_ps(destination + (column + 2) * destinationStride + row, row2);
            _mm_storeu_ps(destination + (column + 3) * destinationStride + row, row3);
        }
        // Handles the columns past the last multiple of 4 in these four rows.
        transposeScalar(source, sourceStride, destination, destinationStride, row, row + 4, column, columns);
    }
#endif
    // Covers the rows not yet done, across all columns. With 21 rows, 13 columns and AVX, the
    // tiles cover rows 0–15, SSE covers rows 16–19, and this pass covers row 20.
    transposeScalar(source, sourceStride, destination, destinationStride, row, rows, 0, columns);
}

}  // namespace platform
