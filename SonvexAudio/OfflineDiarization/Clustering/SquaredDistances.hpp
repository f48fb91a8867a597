#pragma once

#include <cstddef>

namespace sonvex {

// Raised by squaredDistances when a distance comes out NaN.
struct NaNDistanceError {};

// out[r] = squared Euclidean distance between `query` and rows[r], each a
// running sum over the coordinates in order, one fused multiply-add per step,
// so the values are bit for bit those of the plain loop whatever the CPU.
// Throws NaNDistanceError when any distance is NaN.
void squaredDistances(const double* query, const double* const* rows, std::size_t rowCount,
                      std::size_t dimension, double* out);

}  // namespace sonvex
