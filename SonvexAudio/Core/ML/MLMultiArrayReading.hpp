#pragma once

#include <cstdint>

namespace platform::ml {
class MLMultiArray;
}

namespace sonvex {

// Reads `count` elements of any element type as floats, starting at storage
// position `start` and `step` positions apart: float16 bits are converted,
// int32 and float64 values narrowed, so a run never reads as another type.
// The caller keeps the run inside the storage.
void readFloatRun(const platform::ml::MLMultiArray& array, std::int64_t start, std::int64_t count, std::int64_t step,
                  float* out);

}  // namespace sonvex
