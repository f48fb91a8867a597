#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonvex {
namespace {

std::atomic<bool> interleavedEnabled{true};

// Several rows at once only to keep independent FMA chains in flight: each
// row's sum still runs coordinate by coordinate, so grouping changes no bit.
template <std::size_t Rows>
[[gnu::always_inline]] inline void distanceBlock(const double* query, const double* const* rows, std::size_t dimension,
                                                 double* out) {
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

[[gnu::always_inline]] inline void distancesBody(const double* query, const double* const* rows, std::size_t rowCount,
                                                 std::size_t dimension, double* out) {
    std::size_t r = 0;
    for (; r + 8 <= rowCount; r += 8) distanceBlock<8>(query, rows + r, dimension, out + r);
    for (; r + 4 <= rowCount; r += 4) distanceBlock<4>(query, rows + r, dimension, out + r);
    for (; r < rowCount; ++r) distanceBlock<1>(query, rows + r, dimension, out + r);
}

#if defined(__x86_64__)
// Baseline x86-64 has no FMA instruction and std::fma becomes a library call;
// CPUs that have one get this copy, compiled to use it.
__attribute__((target("fma"))) void distancesWithFma(const double* query, const double* const* rows,
                                                     std::size_t rowCount, std::size_t dimension, double* out) {
    distancesBody(query, rows, rowCount, dimension, out);
}

bool cpuHasFma() {
    static const bool hasFma = __builtin_cpu_supports("fma");
    return hasFma;
}

// Blocks × 4 rows of the interleaved layout: Blocks vector FMA chains in
// flight, each lane summing one row in coordinate order.
template <std::size_t Blocks>
__attribute__((target("avx2,fma"))) void interleavedBlocks(const double* blocks, std::size_t dimension,
                                                           const double* query, double* out) {
    __m256d sum[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) sum[b] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < dimension; ++k) {
        const __m256d q = _mm256_broadcast_sd(query + k);
        for (std::size_t b = 0; b < Blocks; ++b) {
            const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(blocks + (b * dimension + k) * 4), q);
            sum[b] = _mm256_fmadd_pd(diff, diff, sum[b]);
        }
    }
    for (std::size_t b = 0; b < Blocks; ++b) _mm256_storeu_pd(out + 4 * b, sum[b]);
}

__attribute__((target("avx2,fma"))) void interleavedDistances(const double* data, std::size_t dimension,
                                                              const double* query, std::size_t count, double* out) {
    const std::size_t blocks = (count + 3) / 4;
    double tail[32];
    std::size_t b = 0;
    for (; b + 8 <= blocks; b += 8) {
        interleavedBlocks<8>(data + b * 4 * dimension, dimension, query, tail);
        std::copy_n(tail, std::min<std::size_t>(32, count - 4 * b), out + 4 * b);
    }
    for (; b < blocks; ++b) {
        interleavedBlocks<1>(data + b * 4 * dimension, dimension, query, tail);
        std::copy_n(tail, std::min<std::size_t>(4, count - 4 * b), out + 4 * b);
    }
}

// Four queries against Blocks × 4 rows: 4 × Blocks FMA chains, each lane
// still summing one row against one query in coordinate order.
template <std::size_t Blocks>
__attribute__((target("avx2,fma"))) void interleavedBlocks4(const double* blocks, std::size_t dimension,
                                                            const double* const* queries, double* out) {
    __m256d sum[4][Blocks];
    for (std::size_t q = 0; q < 4; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) sum[q][b] = _mm256_setzero_pd();
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        __m256d query[4];
        for (std::size_t q = 0; q < 4; ++q) query[q] = _mm256_broadcast_sd(queries[q] + k);
        for (std::size_t b = 0; b < Blocks; ++b) {
            const __m256d row = _mm256_loadu_pd(blocks + (b * dimension + k) * 4);
            for (std::size_t q = 0; q < 4; ++q) {
                const __m256d diff = _mm256_sub_pd(row, query[q]);
                sum[q][b] = _mm256_fmadd_pd(diff, diff, sum[q][b]);
            }
        }
    }
    for (std::size_t q = 0; q < 4; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) _mm256_storeu_pd(out + q * 4 * Blocks + 4 * b, sum[q][b]);
    }
}

__attribute__((target("avx2,fma"))) void interleavedDistances4(const double* data, std::size_t dimension,
                                                               const double* const* queries, std::size_t count,
                                                               double* const* out) {
    const std::size_t blocks = (count + 3) / 4;
    double tail[4 * 8];
    std::size_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
        interleavedBlocks4<2>(data + b * 4 * dimension, dimension, queries, tail);
        const std::size_t take = std::min<std::size_t>(8, count - 4 * b);
        for (std::size_t q = 0; q < 4; ++q) std::copy_n(tail + q * 8, take, out[q] + 4 * b);
    }
    for (; b < blocks; ++b) {
        interleavedBlocks4<1>(data + b * 4 * dimension, dimension, queries, tail);
        const std::size_t take = std::min<std::size_t>(4, count - 4 * b);
        for (std::size_t q = 0; q < 4; ++q) std::copy_n(tail + q * 4, take, out[q] + 4 * b);
    }
}

bool cpuHasAvx2Fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}
#endif

void distancesPortable(const double* query, const double* const* rows, std::size_t rowCount, std::size_t dimension,
                       double* out) {
    distancesBody(query, rows, rowCount, dimension, out);
}

}  // namespace

void squaredDistances(const double* query, const double* const* rows, std::size_t rowCount, std::size_t dimension,
                      double* out) {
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

bool InterleavedRows::available() {
#if defined(__x86_64__)
    return cpuHasAvx2Fma() && interleavedEnabled.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

void InterleavedRows::setEnabled(bool enabled) { interleavedEnabled.store(enabled, std::memory_order_relaxed); }

InterleavedRows::InterleavedRows(std::size_t capacity, std::size_t dimension)
    // Whole blocks of four; slots past size() are zeros or stale rows,
    // computed with the block and then ignored.
    : data_((capacity + 3) / 4 * 4 * dimension, 0.0), capacity_(capacity), dimension_(dimension) {}

void InterleavedRows::append(const double* row) {
    for (std::size_t k = 0; k < dimension_; ++k) at(size_, k) = row[k];
    ++size_;
}

void InterleavedRows::move(std::size_t from, std::size_t to) {
    for (std::size_t k = 0; k < dimension_; ++k) at(to, k) = at(from, k);
}

void InterleavedRows::squaredDistances(const double* query, std::size_t count, double* out) const {
    squaredDistances(query, 0, count, out);
}

void InterleavedRows::squaredDistances4(const double* const* queries, std::size_t count, double* const* out) const {
    count = std::min(count, size_);
#if defined(__x86_64__)
    if (cpuHasAvx2Fma()) {
        interleavedDistances4(data_.data(), dimension_, queries, count, out);
        return;
    }
#endif
    for (std::size_t q = 0; q < 4; ++q) squaredDistances(queries[q], 0, count, out[q]);
}

void InterleavedRows::squaredDistances(const double* query, std::size_t first, std::size_t count, double* out) const {
    count = first >= size_ ? 0 : std::min(count, size_ - first);
#if defined(__x86_64__)
    if (cpuHasAvx2Fma()) {
        interleavedDistances(data_.data() + first * dimension_, dimension_, query, count, out + first);
        return;
    }
#endif
    for (std::size_t slot = first; slot < first + count; ++slot) {
        const double* block = data_.data() + slot / 4 * 4 * dimension_;
        double sum = 0.0;
        for (std::size_t k = 0; k < dimension_; ++k) {
            const double diff = block[k * 4 + slot % 4] - query[k];
            sum = std::fma(diff, diff, sum);
        }
        out[slot] = sum;
    }
}

}  // namespace sonvex
