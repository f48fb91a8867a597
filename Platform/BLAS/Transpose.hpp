#pragma once

#include <cstddef>

namespace platform {

// destination[c * destinationStride + r] = source[r * sourceStride + c] for
// r < rows, c < columns: eight by eight through AVX registers where the CPU
// has them, else four by four through SSE ones, the edges one value at a
// time. Sixteen source rows are done at a time across all columns, so each
// destination cache line (sixteen values of one column) is written whole by
// two neighbouring tiles, and the source is read front to back.
void transposeFloat32(const float* source, std::size_t sourceStride, float* destination, std::size_t destinationStride,
                      std::size_t rows, std::size_t columns);

}  // namespace platform
