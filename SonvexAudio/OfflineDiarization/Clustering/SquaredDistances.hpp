#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/System/LargePages.hpp"

namespace sonvex {

// Raised by squaredDistances when a distance comes out NaN.
struct NaNDistanceError {};

// out[r] = squared Euclidean distance between `query` and rows[r], each a
// running sum over the coordinates in order, one fused multiply-add per step,
// so the values are bit for bit those of the plain loop whatever the CPU.
// Throws NaNDistanceError when any distance is NaN.
void squaredDistances(const double* query, const double* const* rows, std::size_t rowCount, std::size_t dimension,
                      double* out);

// Rows kept four at a time, coordinate by coordinate, so that one vector
// load brings the same coordinate of four rows: distances to a run of rows
// need no gathering, and each is still the in-order FMA sum above. Rows live
// in numbered slots that are appended, moved down and cut off by the owner.
class InterleavedRows {
public:
    // Whether this CPU has the vector unit the layout is made for (AVX2 with
    // FMA) and the layout is enabled; without it callers use squaredDistances.
    static bool available();
    // Switches the layout off and on for the whole process, so that tests can
    // hold the vector path to the plain one.
    static void setEnabled(bool enabled);

    // `largestMagnitude`: the largest absolute value any row will hold (the
    // scale of the half-precision copies below); 0 leaves them out.
    // `exactCopies` false leaves out the exact copies when the half ones are
    // made: the owner then takes exact distances from its own rows, and
    // only the approximate scans below may be used.
    InterleavedRows(std::size_t capacity, std::size_t dimension, double largestMagnitude = 0.0,
                    bool exactCopies = true);

    // Whether the rows themselves are kept (for the exact scans).
    bool exact() const { return exact_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Copies `row` into slot size(); the caller keeps size() below capacity().
    void append(const double* row);
    // Copies slot `from` into slot `to`.
    void move(std::size_t from, std::size_t to);
    // Drops the slots from `size` on.
    void truncate(std::size_t size) { size_ = size; }

    // out[s] = squared distance between `query` and slot s for s < count.
    // NaN distances are left for the caller to judge.
    void squaredDistances(const double* query, std::size_t count, double* out) const;
    // The distances of four queries at once, queries[q] to slots 0 … count - 1
    // into out[q][…]: each row is read once for all four, and every value is
    // the one the single-query scan gives.
    void squaredDistances4(const double* const* queries, std::size_t count, double* const* out) const;
    // The same for slots first … first + count - 1, into out[first …]; `first`
    // a multiple of four, so that scans can be split between threads.
    void squaredDistances(const double* query, std::size_t first, std::size_t count, double* out) const;

    // Exact squared distances between `query` and the listed slots (in
    // increasing order) into out[0 … count): the values the scans above give.
    void listedSquaredDistances(const double* query, const std::size_t* slots, std::size_t count, double* out) const;
    double squaredDistance(const double* query, std::size_t slot) const;

    // Every slot also has a half-precision copy, scaled by a power of two
    // and eight to a block, that a scan reads in an eighth of the time:
    // bounds from it tell which slots can be near a query, and only those
    // need the exact distance. Available with the CPU's half converter, when
    // the dimension keeps the float sums' error small and the values are
    // finite and of a magnitude a power-of-two scale brings into range.
    bool approximates() const { return approximates_; }
    // Float squared distances (scaled) from `queryCount` (1 or 4) queries to slots
    // first … first + count - 1 (first a multiple of eight) into
    // out[q][first …]. Returns false when a query lies beyond float range;
    // a value that is not finite tells the caller the same of its slot.
    bool approximateSquaredDistances(const double* const* queries, std::size_t queryCount, std::size_t first,
                                     std::size_t count, float* const* out) const;

    // Turns the float value s of a query's distance to any slot into bounds
    // on the exact one: lower(s) <= squaredDistance(query, slot) <= upper(s),
    // both non-decreasing in s.
    struct Bounds {
        double lower(float s) const;
        double upper(float s) const;
        // A float s such that every value above it has lower(·) > t.
        float largestAdmitted(double t) const;

        double absolute;  // of the copies' rounding, in scaled distance units
        double sum;       // of the float value's own arithmetic, in scaled squared units
        double exactLow;  // scale from the true squared distance to the exact value's lower bound
        double exactHigh;
        double scaleSquared;  // of the scaled float values
    };
    Bounds bounds(const double* query) const;

private:
    double& at(std::size_t slot, std::size_t k) { return data_[(slot / 4 * dimension_ + k) * 4 + slot % 4]; }
    std::uint16_t& approximateAt(std::size_t slot, std::size_t k) {
        return approximate_[(slot / 8 * dimension_ + k) * 8 + slot % 8];
    }

    platform::LargeVector<double> data_;
    std::size_t capacity_;
    std::size_t dimension_;
    std::size_t size_ = 0;
    bool approximates_ = false;
    bool exact_ = true;
    double scale_ = 1.0;
    platform::LargeVector<std::uint16_t> approximate_;  // binary16 bit patterns
    std::vector<float> scaledRow_;                      // scratch of append
    std::vector<std::uint16_t> halfRow_;
    platform::LargeVector<float> halfNorms_;  // squared norm of each slot's half copy
    double largestResidual_ = 0.0;            // distance of a half copy from its scaled row, largest so far
    double largestHalfNorm_ = 0.0;            // of every half copy appended so far
};

}  // namespace sonvex
