#pragma once

#include <cstddef>
#include <vector>

namespace sonvex {

// Raised by squaredDistances when a distance comes out NaN.
struct NaNDistanceError {};

// out[r] = squared Euclidean distance between `query` and rows[r], each a
// running sum over the coordinates in order, one fused multiply-add per step,
// so the values are bit for bit those of the plain loop whatever the CPU.
// Throws NaNDistanceError when any distance is NaN.
void squaredDistances(const double* query, const double* const* rows, std::size_t rowCount,
                      std::size_t dimension, double* out);

// A copy of the leading rows of a row-major matrix laid out four rows at a
// time, coordinate by coordinate, so that one vector load brings the same
// coordinate of four rows. Distances to a run of leading rows then need no
// gathering; each is still the same in-order FMA sum as above.
class InterleavedRows {
public:
    // Whether this CPU has the vector unit the layout is made for (AVX2 with
    // FMA); without it callers use squaredDistances.
    static bool available();

    // Copies rows 0 … count-1 of `rows` (count × dimension, row-major).
    void assign(const double* rows, std::size_t count, std::size_t dimension);
    // Frees the copy.
    void clear();

    // out[r] = squared distance between `query` and row r for r < count
    // (count at most the number of rows assigned). Throws NaNDistanceError
    // when any distance is NaN.
    void squaredDistances(const double* query, std::size_t count, double* out) const;

private:
    std::vector<double> data_;
    std::size_t count_ = 0;
    std::size_t dimension_ = 0;
};

}  // namespace sonvex
