#include "SonvexAudio/OfflineDiarization/Clustering/SquaredDistances.hpp"

#include "Platform/ML/Float16.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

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

// Eight rows at a time with AVX-512: eight coordinates of each row are
// loaded and turned so that each register holds one coordinate of all
// eight rows; each lane then sums its row in coordinate order, one fused
// multiply-add a step, exactly as distanceBlock does.
__attribute__((target("avx512f,fma"))) void distancesAvx512(const double* query, const double* const* rows,
                                                            std::size_t rowCount, std::size_t dimension, double* out) {
    std::size_t r = 0;
    for (; r + 8 <= rowCount; r += 8) {
        __m512d sum = _mm512_setzero_pd();
        for (std::size_t k = 0; k < dimension; k += 8) {
            const std::size_t width = std::min<std::size_t>(8, dimension - k);
            const auto mask = static_cast<__mmask8>((1u << width) - 1u);
            __m512d x[8];
            for (std::size_t j = 0; j < 8; ++j) x[j] = _mm512_maskz_loadu_pd(mask, rows[r + j] + k);
            // (The zero-masked forms: gcc's plain ones read an undefined
            // register that it then warns about.)
            __m512d t[8];
            for (std::size_t j = 0; j < 8; j += 2) {
                t[j] = _mm512_maskz_unpacklo_pd(0xff, x[j], x[j + 1]);
                t[j + 1] = _mm512_maskz_unpackhi_pd(0xff, x[j], x[j + 1]);
            }
            // u[c]: coordinates c and c + 4 of rows 0-3 (c < 4), of rows 4-7 (c >= 4).
            __m512d u[8];
            for (std::size_t half = 0; half < 8; half += 4) {
                u[half] = _mm512_maskz_shuffle_f64x2(0xff, t[half], t[half + 2], 0x88);
                u[half + 1] = _mm512_maskz_shuffle_f64x2(0xff, t[half + 1], t[half + 3], 0x88);
                u[half + 2] = _mm512_maskz_shuffle_f64x2(0xff, t[half], t[half + 2], 0xdd);
                u[half + 3] = _mm512_maskz_shuffle_f64x2(0xff, t[half + 1], t[half + 3], 0xdd);
            }
            __m512d coordinate[8];
            for (std::size_t c = 0; c < 4; ++c) {
                coordinate[c] = _mm512_maskz_shuffle_f64x2(0xff, u[c], u[c + 4], 0x88);
                coordinate[c + 4] = _mm512_maskz_shuffle_f64x2(0xff, u[c], u[c + 4], 0xdd);
            }
            for (std::size_t c = 0; c < width; ++c) {
                const __m512d diff = _mm512_sub_pd(coordinate[c], _mm512_set1_pd(query[k + c]));
                sum = _mm512_fmadd_pd(diff, diff, sum);
            }
        }
        _mm512_storeu_pd(out + r, sum);
    }
    if (r == rowCount) return;
    // The last few rows with the last one repeated to fill the eight.
    const double* last[8];
    for (std::size_t j = 0; j < 8; ++j) last[j] = rows[std::min(r + j, rowCount - 1)];
    double values[8];
    distancesAvx512(query, last, 8, dimension, values);
    std::copy_n(values, rowCount - r, out + r);
}

bool cpuHasAvx512Fma() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
    return has;
}

// Group blocks of four rows of the interleaved layout, each given by its
// first value: Group vector FMA chains in flight, each lane summing one row
// in coordinate order.
template <std::size_t Group>
__attribute__((target("avx2,fma"))) void blockSums(const double* const* rows, std::size_t dimension,
                                                   const double* query, double* out) {
    __m256d sum[Group];
    for (std::size_t b = 0; b < Group; ++b) sum[b] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < dimension; ++k) {
        const __m256d q = _mm256_broadcast_sd(query + k);
        for (std::size_t b = 0; b < Group; ++b) {
            const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(rows[b] + k * 4), q);
            sum[b] = _mm256_fmadd_pd(diff, diff, sum[b]);
        }
    }
    for (std::size_t b = 0; b < Group; ++b) _mm256_storeu_pd(out + 4 * b, sum[b]);
}

// Blocks neighbouring blocks of four rows.
template <std::size_t Blocks>
__attribute__((target("avx2,fma"))) void interleavedBlocks(const double* blocks, std::size_t dimension,
                                                           const double* query, double* out) {
    const double* rows[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) rows[b] = blocks + b * dimension * 4;
    blockSums<Blocks>(rows, dimension, query, out);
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

// The half-precision copies, eight rows to a block, widened to float as they
// are read: Blocks × 8 rows against Queries queries, Blocks × Queries
// vector FMA chains of dot products in flight. Each value is then
// |q|^2 + |y|^2 - 2 q.y, from the query's squared norm and the rows' own
// (norms[8 b + lane]): one FMA a coordinate instead of a subtraction and an
// FMA, at the price of a rounding that grows with the norms (see bounds).
__attribute__((target("avx2,f16c"))) inline __m256 loadHalves(const std::uint16_t* at) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

template <std::size_t Blocks, std::size_t Queries>
__attribute__((target("avx2,fma,f16c"))) void approximateBlocks(const std::uint16_t* blocks, const float* norms,
                                                                std::size_t dimension, const float* const* queries,
                                                                const float* queryNorms, float* const* out,
                                                                std::size_t at) {
    __m256 sum[Queries][Blocks];
    for (std::size_t q = 0; q < Queries; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) sum[q][b] = _mm256_setzero_ps();
    }
    for (std::size_t k = 0; k < dimension; ++k) {
        __m256 query[Queries];
        for (std::size_t q = 0; q < Queries; ++q) query[q] = _mm256_broadcast_ss(queries[q] + k);
        for (std::size_t b = 0; b < Blocks; ++b) {
            const __m256 row = loadHalves(blocks + (b * dimension + k) * 8);
            for (std::size_t q = 0; q < Queries; ++q) sum[q][b] = _mm256_fmadd_ps(row, query[q], sum[q][b]);
        }
    }
    const __m256 minusTwo = _mm256_set1_ps(-2.0f);
    for (std::size_t q = 0; q < Queries; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) {
            const __m256 both = _mm256_add_ps(_mm256_loadu_ps(norms + 8 * b), _mm256_broadcast_ss(queryNorms + q));
            _mm256_storeu_ps(out[q] + at + 8 * b, _mm256_fmadd_ps(minusTwo, sum[q][b], both));
        }
    }
}

// out[q][0 … 8 × blocks) = float squared distances of whole blocks to
// Queries queries (1 or 4): each row is read once for all of them.
template <std::size_t Queries>
__attribute__((target("avx2,fma,f16c"))) void approximateDistances(const std::uint16_t* data, const float* norms,
                                                                   std::size_t dimension, const float* const* queries,
                                                                   const float* queryNorms, std::size_t blocks,
                                                                   float* const* out) {
    constexpr std::size_t group = Queries == 1 ? 4 : 2;
    std::size_t b = 0;
    for (; b + group <= blocks; b += group) {
        approximateBlocks<group, Queries>(data + b * 8 * dimension, norms + 8 * b, dimension, queries, queryNorms, out,
                                          8 * b);
    }
    for (; b < blocks; ++b) {
        approximateBlocks<1, Queries>(data + b * 8 * dimension, norms + 8 * b, dimension, queries, queryNorms, out,
                                      8 * b);
    }
}

// The same with AVX-512: one 16-wide register holds two neighbouring
// coordinates of a block's eight rows, against `paired`, the query laid out
// as (q[k] eight times, q[k + 1] eight times) for every even k; the halves
// are added at the end, and an odd last coordinate goes on its own.
template <std::size_t Blocks, std::size_t Queries>
__attribute__((target("avx512f,fma,f16c"))) void approximateBlocks512(const std::uint16_t* blocks, const float* norms,
                                                                      std::size_t dimension, const float* const* paired,
                                                                      const float* const* queries,
                                                                      const float* queryNorms, float* const* out,
                                                                      std::size_t at) {
    __m512 sum[Queries][Blocks];
    for (std::size_t q = 0; q < Queries; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) sum[q][b] = _mm512_setzero_ps();
    }
    std::size_t k = 0;
    for (; k + 2 <= dimension; k += 2) {
        __m512 query[Queries];
        for (std::size_t q = 0; q < Queries; ++q) query[q] = _mm512_loadu_ps(paired[q] + k * 8);
        for (std::size_t b = 0; b < Blocks; ++b) {
            // (The zero-masked form: gcc's plain one reads an undefined
            // register that it then warns about.)
            const __m512 row = _mm512_maskz_cvtph_ps(
                0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks + (b * dimension + k) * 8)));
            for (std::size_t q = 0; q < Queries; ++q) sum[q][b] = _mm512_fmadd_ps(row, query[q], sum[q][b]);
        }
    }
    const __m256 minusTwo = _mm256_set1_ps(-2.0f);
    for (std::size_t q = 0; q < Queries; ++q) {
        for (std::size_t b = 0; b < Blocks; ++b) {
            float lanes[16];
            _mm512_storeu_ps(lanes, sum[q][b]);
            __m256 total = _mm256_add_ps(_mm256_loadu_ps(lanes), _mm256_loadu_ps(lanes + 8));
            if (k < dimension) {
                const __m256 row = _mm256_cvtph_ps(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + (b * dimension + k) * 8)));
                total = _mm256_fmadd_ps(row, _mm256_broadcast_ss(queries[q] + k), total);
            }
            const __m256 both = _mm256_add_ps(_mm256_loadu_ps(norms + 8 * b), _mm256_broadcast_ss(queryNorms + q));
            _mm256_storeu_ps(out[q] + at + 8 * b, _mm256_fmadd_ps(minusTwo, total, both));
        }
    }
}

template <std::size_t Queries>
__attribute__((target("avx512f,fma,f16c"))) void approximateDistances512(
    const std::uint16_t* data, const float* norms, std::size_t dimension, const float* const* paired,
    const float* const* queries, const float* queryNorms, std::size_t blocks, float* const* out) {
    constexpr std::size_t group = Queries == 1 ? 8 : 2;
    std::size_t b = 0;
    for (; b + group <= blocks; b += group) {
        approximateBlocks512<group, Queries>(data + b * 8 * dimension, norms + 8 * b, dimension, paired, queries,
                                             queryNorms, out, 8 * b);
    }
    for (; b < blocks; ++b) {
        approximateBlocks512<1, Queries>(data + b * 8 * dimension, norms + 8 * b, dimension, paired, queries,
                                         queryNorms, out, 8 * b);
    }
}

bool cpuHasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// Exact distances to the blocks of four listed in `blocks`, Group blocks at
// a time so that Group FMA chains are in flight; out[4 i + lane].
template <std::size_t Group>
__attribute__((target("avx2,fma"))) void listedGroup(const double* data, std::size_t dimension, const double* query,
                                                     const std::size_t* blocks, double* out) {
    const double* rows[Group];
    for (std::size_t b = 0; b < Group; ++b) rows[b] = data + blocks[b] * 4 * dimension;
    blockSums<Group>(rows, dimension, query, out);
}

__attribute__((target("avx2,fma"))) void listedBlocks(const double* data, std::size_t dimension, const double* query,
                                                      const std::size_t* blocks, std::size_t count, double* out) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) listedGroup<8>(data, dimension, query, blocks + i, out + 4 * i);
    for (; i + 4 <= count; i += 4) listedGroup<4>(data, dimension, query, blocks + i, out + 4 * i);
    for (; i < count; ++i) listedGroup<1>(data, dimension, query, blocks + i, out + 4 * i);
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
    if (cpuHasAvx512Fma()) {
        distancesAvx512(query, rows, rowCount, dimension, out);
    } else if (cpuHasFma()) {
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

InterleavedRows::InterleavedRows(std::size_t capacity, std::size_t dimension, double largestMagnitude, bool exactCopies)
    : capacity_(capacity), dimension_(dimension) {
    // The float sums' relative error grows with the dimension (see bounds);
    // beyond a few thousand the bounds would be too loose to skip anything.
    // The scale puts the largest magnitude in [2^13, 2^14), well inside
    // binary16's range, so that scaled rows and their sums stay finite.
#if defined(__x86_64__)
    approximates_ = available() && platform::ml::hasFloat16Converter() && dimension <= 4096 &&
                    largestMagnitude >= 0x1p-100 && largestMagnitude <= 0x1p100;
#endif
    if (approximates_) {
        scale_ = std::ldexp(1.0, 13 - std::ilogb(largestMagnitude));
        approximate_.assign((capacity + 7) / 8 * 8 * dimension, 0);
        halfNorms_.assign((capacity + 7) / 8 * 8, 0.0f);
        scaledRow_.resize(dimension);
        halfRow_.resize(dimension);
    }
    // Whole blocks of four; slots past size() are zeros or stale rows,
    // computed with the block and then ignored.
    exact_ = exactCopies || !approximates_;
    if (exact_) data_.assign((capacity + 3) / 4 * 4 * dimension, 0.0);
}

void InterleavedRows::append(const double* row) {
    if (exact_) {
        for (std::size_t k = 0; k < dimension_; ++k) at(size_, k) = row[k];
    }
    if (approximates_) {
        for (std::size_t k = 0; k < dimension_; ++k) scaledRow_[k] = static_cast<float>(row[k] * scale_);
        platform::ml::convertFloat32ToFloat16(scaledRow_.data(), halfRow_.data(), dimension_);
        for (std::size_t k = 0; k < dimension_; ++k) approximateAt(size_, k) = halfRow_[k];
        // The squared norm of the half copy as the scans widen it, and how
        // far the copy lies from the scaled row.
        platform::ml::convertFloat16ToFloat32(halfRow_.data(), scaledRow_.data(), dimension_);
        double halfSquares = 0.0;
        double residual = 0.0;
        for (std::size_t k = 0; k < dimension_; ++k) {
            const double half = scaledRow_[k];
            halfSquares += half * half;
            const double error = half - row[k] * scale_;
            residual += error * error;
        }
        halfNorms_[size_] = static_cast<float>(halfSquares);
        largestHalfNorm_ = std::max(largestHalfNorm_, std::sqrt(halfSquares));
        largestResidual_ = std::max(largestResidual_, std::sqrt(residual));
    }
    ++size_;
}

void InterleavedRows::move(std::size_t from, std::size_t to) {
    if (exact_) {
        const double* source = &at(from, 0);
        double* target = &at(to, 0);
        for (std::size_t k = 0; k < dimension_; ++k) target[4 * k] = source[4 * k];
    }
    if (approximates_) {
        const std::uint16_t* halfSource = &approximateAt(from, 0);
        std::uint16_t* halfTarget = &approximateAt(to, 0);
        for (std::size_t k = 0; k < dimension_; ++k) halfTarget[8 * k] = halfSource[8 * k];
        halfNorms_[to] = halfNorms_[from];
    }
}

double InterleavedRows::squaredDistance(const double* query, std::size_t slot) const {
    double sum = 0.0;
    listedSquaredDistances(query, &slot, 1, &sum);
    return sum;
}

void InterleavedRows::listedSquaredDistances(const double* query, const std::size_t* slots, std::size_t count,
                                             double* out) const {
#if defined(__x86_64__)
    if (cpuHasAvx2Fma()) {
        // Each slot's block once, in groups; then each slot's lane.
        std::vector<std::size_t> blocks;
        blocks.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (blocks.empty() || blocks.back() != slots[i] / 4) blocks.push_back(slots[i] / 4);
        }
        std::vector<double> sums(4 * blocks.size());
        listedBlocks(data_.data(), dimension_, query, blocks.data(), blocks.size(), sums.data());
        std::size_t block = 0;
        for (std::size_t i = 0; i < count; ++i) {
            while (blocks[block] != slots[i] / 4) ++block;
            out[i] = sums[4 * block + slots[i] % 4];
        }
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        const double* block = data_.data() + slots[i] / 4 * 4 * dimension_;
        double sum = 0.0;
        for (std::size_t k = 0; k < dimension_; ++k) {
            const double diff = block[k * 4 + slots[i] % 4] - query[k];
            sum = std::fma(diff, diff, sum);
        }
        out[i] = sum;
    }
}

// The half copy y' of a row y, scaled by c, lies r_y = ||y' - c y|| from
// the scaled row, measured when the row is appended (the largest so far
// stands in for every row); the query's float copy x' lies r_x from c x, so
// ||x' - y'|| is within e = r_x + r_y of c ||x - y||. The float scan's value
// s = |x'|^2 + |y'|^2 - 2 x'.y' sums the D products with at most D + 2
// roundings and adds a few more of its own, each below 2^-24 (|x'| +
// |y'|)^2 (the largest half-copy norm so far standing in for |y'|), give or
// take 2^-126 a step of underflow: s lies within E = (D + 16) 2^-24 (|x'| +
// |y'|)^2 + D 2^-126 of ||x' - y'||^2. The exact scan's value, an in-order
// sum in double, is within g64 = (D + 2) 2^-53 / (1 - ...) of ||x - y||^2.
// Each bound is widened a little more for the rounding of its own
// arithmetic, the measured distances by far more than theirs.
InterleavedRows::Bounds InterleavedRows::bounds(const double* query) const {
    const auto d = static_cast<double>(dimension_);
    const double f = 0x1p-24;
    double squares = 0.0;
    double residual = 0.0;
    for (std::size_t k = 0; k < dimension_; ++k) {
        const double scaled = query[k] * scale_;
        // (The same float copy the scans make.)
        const double error = double{static_cast<float>(scaled)} - scaled;
        squares += scaled * scaled;
        residual += error * error;
    }
    const double g64 = (d + 2.0) * 0x1p-53 / (1.0 - (d + 2.0) * 0x1p-53);
    // The float copy of the query: each coordinate within 2^-24 of c q[k].
    const double norms = std::sqrt(squares) * (1.0 + 2.0 * f) + largestHalfNorm_;
    return Bounds{(std::sqrt(residual) + largestResidual_) * (1.0 + 1e-6) + 0x1p-1000,
                  ((d + 16.0) * f * norms * norms + d * 0x1p-126) * 1.001, (1.0 - g64) * (1.0 - 1e-12),
                  (1.0 + g64) * (1.0 + 1e-12), scale_ * scale_};
}

double InterleavedRows::Bounds::lower(float s) const {
    const double distance = std::sqrt(std::max(0.0, double{s} - sum)) * (1.0 - 1e-12);
    const double low = distance - absolute;
    return low > 0.0 ? low * low / scaleSquared * exactLow : 0.0;
}

double InterleavedRows::Bounds::upper(float s) const {
    const double high = std::sqrt(std::max(0.0, double{s} + sum)) * (1.0 + 1e-12) + absolute;
    return high * high / scaleSquared * exactHigh;
}

float InterleavedRows::Bounds::largestAdmitted(double t) const {
    // lower(s) <= t holds exactly for s up to this value (the inverse of
    // lower), made a little larger for the rounding of the inversion.
    const double distance = (std::sqrt(t * scaleSquared / exactLow) + absolute) / (1.0 - 1e-12);
    const double s = (distance * distance + sum) * (1.0 + 1e-9);
    if (!(s < std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
    return std::nextafter(static_cast<float>(s), std::numeric_limits<float>::infinity());
}

bool InterleavedRows::approximateSquaredDistances(const double* const* queries, std::size_t queryCount,
                                                  std::size_t first, std::size_t count, float* const* out) const {
    count = first >= size_ ? 0 : std::min(count, size_ - first);
    if (!approximates_) return false;
    if (count == 0) return true;
#if defined(__x86_64__)
    std::vector<float> floatQueries(queryCount * dimension_);
    for (std::size_t q = 0; q < queryCount; ++q) {
        for (std::size_t k = 0; k < dimension_; ++k) {
            const double x = queries[q][k] * scale_;
            if (!(std::abs(x) <= std::numeric_limits<float>::max())) return false;
            floatQueries[q * dimension_ + k] = static_cast<float>(x);
        }
    }
    // Whole blocks: the values past `count` land in `tail` and are dropped.
    const std::size_t blocks = (count + 7) / 8;
    const std::size_t whole = count / 8;
    const float* floatQuery[4];
    float* target[4];
    float tail[4][8];
    for (std::size_t q = 0; q < queryCount; ++q) {
        floatQuery[q] = floatQueries.data() + q * dimension_;
        target[q] = out[q] + first;
    }
    // With AVX-512, each query also laid out in pairs of coordinates.
    const bool wide = cpuHasAvx512();
    std::vector<float> pairs(wide ? queryCount * (dimension_ / 2) * 16 : 0);
    const float* paired[4] = {};
    for (std::size_t q = 0; q < queryCount && wide; ++q) {
        float* laid = pairs.data() + q * (dimension_ / 2) * 16;
        for (std::size_t k = 0; k + 2 <= dimension_; k += 2) {
            std::fill_n(laid + k * 8, 8, floatQuery[q][k]);
            std::fill_n(laid + k * 8 + 8, 8, floatQuery[q][k + 1]);
        }
        paired[q] = laid;
    }
    // Each query's squared norm, of its float copy as the scans read it.
    float queryNorms[4];
    for (std::size_t q = 0; q < queryCount; ++q) {
        double squares = 0.0;
        for (std::size_t k = 0; k < dimension_; ++k) squares += double{floatQuery[q][k]} * double{floatQuery[q][k]};
        queryNorms[q] = static_cast<float>(squares);
    }
    const auto scan = [&](const std::uint16_t* data, const float* norms, std::size_t blockCount, float* const* into) {
        if (wide && queryCount == 4) {
            approximateDistances512<4>(data, norms, dimension_, paired, floatQuery, queryNorms, blockCount, into);
        } else if (wide) {
            approximateDistances512<1>(data, norms, dimension_, paired, floatQuery, queryNorms, blockCount, into);
        } else if (queryCount == 4) {
            approximateDistances<4>(data, norms, dimension_, floatQuery, queryNorms, blockCount, into);
        } else {
            approximateDistances<1>(data, norms, dimension_, floatQuery, queryNorms, blockCount, into);
        }
    };
    const std::uint16_t* data = approximate_.data() + first * dimension_;
    const float* norms = halfNorms_.data() + first;
    scan(data, norms, whole, target);
    if (blocks > whole) {
        float* tails[4] = {tail[0], tail[1], tail[2], tail[3]};
        scan(data + whole * 8 * dimension_, norms + whole * 8, 1, tails);
        for (std::size_t q = 0; q < queryCount; ++q) std::copy_n(tail[q], count - whole * 8, target[q] + whole * 8);
    }
    return true;
#else
    (void)queries;
    (void)queryCount;
    (void)out;
    return false;
#endif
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
