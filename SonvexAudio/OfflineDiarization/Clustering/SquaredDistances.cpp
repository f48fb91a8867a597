#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <cmath>

namespace sonvex {
namespace {

// Several rows at once only to keep independent FMA chains in flight: each
// row's sum still runs coordinate by coordinate, so grouping changes no bit.
template <std::size_t Rows>
[[gnu::always_inline]] inline void distanceBlock(const double* query, const double* const* rows,
                                                 std::size_t dimension, double* out) {
    double sum[Rows] = {};
    for (std::size_t k = 0; k < dimension; ++k) {
        const double q = query[k];
        for (std::size_t r = 0; r < Rows; ++r) {
            const double diff = rows[r][k] - q;
            sum[r] = std::fma(diff, diff, sum[r]);
        }
    }
    for (std::size_t r = 0; r < Rows; ++r) out[r] = sum[r];
}

[[gnu::always_inline]] inline void distancesBody(const double* query, const double* const* rows,
                                                 std::size_t rowCount, std::size_t dimension,
                                                 double* out) {
    std::size_t r = 0;
    for (; r + 8 <= rowCount; r += 8) distanceBlock<8>(query, rows + r, dimension, out + r);
    for (; r + 4 <= rowCount; r += 4) distanceBlock<4>(query, rows + r, dimension, out + r);
    for (; r < rowCount; ++r) distanceBlock<1>(query, rows + r, dimension, out + r);
}

#if defined(__x86_64__)
// Baseline x86-64 has no FMA instruction and std::fma becomes a library call;
// CPUs that have one get this copy, compiled to use it.
__attribute__((target("fma"))) void distancesWithFma(const double* query,
                                                     const double* const* rows,
                                                     std::size_t rowCount,
                                                     std::size_t dimension, double* out) {
    distancesBody(query, rows, rowCount, dimension, out);
}

bool cpuHasFma() {
    static const bool hasFma = __builtin_cpu_supports("fma");
    return hasFma;
}
#endif

void distancesPortable(const double* query, const double* const* rows, std::size_t rowCount,
                       std::size_t dimension, double* out) {
    distancesBody(query, rows, rowCount, dimension, out);
}

}  // namespace

void squaredDistances(const double* query, const double* const* rows, std::size_t rowCount,
                      std::size_t dimension, double* out) {
#if defined(__x86_64__)
    if (cpuHasFma()) {
        distancesWithFma(query, rows, rowCount, dimension, out);
    } else {
        distancesPortable(query, rows, rowCount, dimension, out);
    }
#else
    distancesPortable(query, rows, rowCount, dimension, out);
#endif
    for (std::size_t r = 0; r < rowCount; ++r) {
        if (std::isnan(out[r])) throw NaNDistanceError{};
    }
}

}  // namespace sonvex
