#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include "Platform/System/LargePages.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonvex {
namespace {

using Rows = MatrixView<const double>;

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

// Vectors with a norm above 1e-10 divided by it, the others as they are;
// n × dimension values, row-major.
// (In huge pages where they are large: every pass reads them all, and a first
// touch of ordinary pages costs a fault each.)
platform::LargeVector<double> normalisedRows(const Rows& vectors, std::size_t dimension) {
    platform::LargeVector<double> out(vectors.rows() * dimension);
    for (std::size_t i = 0; i < vectors.rows(); ++i) {
        const std::span<const double> v = vectors[i];
        double squaredNorm = 0.0;
        for (double x : v) squaredNorm += x * x;
        const double norm = std::sqrt(squaredNorm);
        double* row = out.data() + i * dimension;
        for (std::size_t k = 0; k < dimension && k < v.size(); ++k) row[k] = norm > 1e-10 ? v[k] / norm : v[k];
    }
    return out;
}

double squaredDistance(const double* a, const double* b, std::size_t dimension) {
    double sum = 0.0;
    for (std::size_t k = 0; k < dimension; ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return sum;
}

// squaredDistance of four pairs of rows at once: each sum still runs over
// the coordinates in order, and the four chains overlap.
void squaredDistances4(const double* const* a, const double* const* b, std::size_t dimension, double* out) {
    double sum[4] = {};
    for (std::size_t k = 0; k < dimension; ++k) {
        for (std::size_t r = 0; r < 4; ++r) {
            const double diff = a[r][k] - b[r][k];
            sum[r] += diff * diff;
        }
    }
    for (std::size_t r = 0; r < 4; ++r) out[r] = sum[r];
}

Matrix<double> toRows(const std::vector<double>& values, std::size_t rows, std::size_t dimension) {
    return Matrix<double>(rows, dimension, values);
}

// The normalised vectors of one clustering, shared by all its runs, with
// their squared norms and norms, and float copies for the dot products.
struct Points {
    platform::LargeVector<double> values;  // n × dimension, row-major
    std::vector<double> squaredNorms;
    std::vector<double> norms;
    std::size_t n = 0;
    std::size_t dimension = 0;
    // The dimension rounded up to even; the float rows end in a zero when it is odd.
    std::size_t paddedDimension = 0;
    platform::LargeVector<float> floats;  // n × paddedDimension, row-major

    Points(const Rows& vectors, std::size_t dimension_)
        : values(normalisedRows(vectors, dimension_)),
          squaredNorms(vectors.rows()),
          norms(vectors.rows()),
          n(vectors.rows()),
          dimension(dimension_),
          paddedDimension((dimension_ + 1) / 2 * 2),
          floats(vectors.rows() * paddedDimension, 0.0f) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = values.data() + i * dimension;
            double sum = 0.0;
            for (std::size_t d = 0; d < dimension; ++d) sum += row[d] * row[d];
            squaredNorms[i] = sum;
            norms[i] = std::sqrt(sum);
            float* copy = floats.data() + i * paddedDimension;
            for (std::size_t d = 0; d < dimension; ++d) copy[d] = static_cast<float>(row[d]);
        }
    }
    const double* row(std::size_t i) const { return values.data() + i * dimension; }
    const float* floatRow(std::size_t i) const { return floats.data() + i * paddedDimension; }
};

// Sixteen floats, in whatever vector registers the target has: eight
// clusters side by side, each over a pair of neighbouring coordinates.
using PairLanes = float __attribute__((vector_size(64)));
using PairBroadcast = double __attribute__((vector_size(64)));
constexpr std::size_t kClusterLanes = 8;

// products[r * stride + c] ≈ x_r . c_c in float for the listed rows (float
// copies, `paddedDimension` values each, an even count, zero past the last
// coordinate) and every cluster, from `columns`, the float centroids in
// groups of eight clusters and pairs of coordinates (columns[(g * padded / 2
// + p) * 16 + 2 l + j] = coordinate 2 p + j of cluster 8 g + l, zero past the
// last). One broadcast of a row's coordinate pair serves eight clusters; a
// row's lanes 2 l and 2 l + 1 are added at the end. Four rows at a time, each
// over two sums, so that eight chains are in flight.
[[gnu::always_inline]] inline void clusterProductsBody(const float* const* rows, std::size_t rowCount,
                                                       std::size_t paddedDimension, const float* columns,
                                                       std::size_t groups, double* products, std::size_t stride) {
    // (Vectors go in and out by reference: a 64-byte vector passed by value
    // would take a different calling convention in each copy.)
    const auto load = [](PairLanes& lanes, const float* at) { std::memcpy(&lanes, at, sizeof lanes); };
    const auto pair = [](PairLanes& lanes, const float* at) {
        double both;
        std::memcpy(&both, at, sizeof both);
        const PairBroadcast wide = {both, both, both, both, both, both, both, both};
        std::memcpy(&lanes, &wide, sizeof lanes);
    };
    const auto store = [&](std::size_t row, std::size_t group, const PairLanes& lanes) {
        float values[2 * kClusterLanes];
        std::memcpy(values, &lanes, sizeof lanes);
        const std::size_t first = group * kClusterLanes;
        const std::size_t count = std::min(kClusterLanes, stride - first);
        double* out = products + row * stride + first;
        for (std::size_t l = 0; l < count; ++l) out[l] = static_cast<double>(values[2 * l] + values[2 * l + 1]);
    };
    const std::size_t pairs = paddedDimension / 2;
    for (std::size_t g = 0; g < groups; ++g) {
        const float* column = columns + g * pairs * 2 * kClusterLanes;
        std::size_t r = 0;
        for (; r + 4 <= rowCount; r += 4) {
            const float* x0 = rows[r];
            const float* x1 = rows[r + 1];
            const float* x2 = rows[r + 2];
            const float* x3 = rows[r + 3];
            PairLanes a0{}, a1{}, b0{}, b1{}, c0{}, c1{}, e0{}, e1{};
            std::size_t p = 0;
            for (; p + 2 <= pairs; p += 2) {
                PairLanes even, odd, x;
                load(even, column + p * 2 * kClusterLanes);
                load(odd, column + (p + 1) * 2 * kClusterLanes);
                pair(x, x0 + 2 * p);
                a0 += x * even;
                pair(x, x0 + 2 * p + 2);
                a1 += x * odd;
                pair(x, x1 + 2 * p);
                b0 += x * even;
                pair(x, x1 + 2 * p + 2);
                b1 += x * odd;
                pair(x, x2 + 2 * p);
                c0 += x * even;
                pair(x, x2 + 2 * p + 2);
                c1 += x * odd;
                pair(x, x3 + 2 * p);
                e0 += x * even;
                pair(x, x3 + 2 * p + 2);
                e1 += x * odd;
            }
            if (p < pairs) {
                PairLanes last, x;
                load(last, column + p * 2 * kClusterLanes);
                pair(x, x0 + 2 * p);
                a0 += x * last;
                pair(x, x1 + 2 * p);
                b0 += x * last;
                pair(x, x2 + 2 * p);
                c0 += x * last;
                pair(x, x3 + 2 * p);
                e0 += x * last;
            }
            a0 += a1;
            b0 += b1;
            c0 += c1;
            e0 += e1;
            store(r, g, a0);
            store(r + 1, g, b0);
            store(r + 2, g, c0);
            store(r + 3, g, e0);
        }
        for (; r < rowCount; ++r) {
            const float* x0 = rows[r];
            PairLanes a0{}, a1{};
            std::size_t p = 0;
            PairLanes even, odd, x;
            for (; p + 2 <= pairs; p += 2) {
                load(even, column + p * 2 * kClusterLanes);
                load(odd, column + (p + 1) * 2 * kClusterLanes);
                pair(x, x0 + 2 * p);
                a0 += x * even;
                pair(x, x0 + 2 * p + 2);
                a1 += x * odd;
            }
            if (p < pairs) {
                load(even, column + p * 2 * kClusterLanes);
                pair(x, x0 + 2 * p);
                a0 += x * even;
            }
            a0 += a1;
            store(r, g, a0);
        }
    }
}

void clusterProductsPortable(const float* const* rows, std::size_t rowCount, std::size_t paddedDimension,
                             const float* columns, std::size_t groups, double* products, std::size_t stride) {
    clusterProductsBody(rows, rowCount, paddedDimension, columns, groups, products, stride);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void clusterProductsAvx512(const float* const* rows, std::size_t rowCount,
                                                              std::size_t paddedDimension, const float* columns,
                                                              std::size_t groups, double* products,
                                                              std::size_t stride) {
    clusterProductsBody(rows, rowCount, paddedDimension, columns, groups, products, stride);
}

__attribute__((target("avx2,fma"))) void clusterProductsAvx2(const float* const* rows, std::size_t rowCount,
                                                             std::size_t paddedDimension, const float* columns,
                                                             std::size_t groups, double* products, std::size_t stride) {
    clusterProductsBody(rows, rowCount, paddedDimension, columns, groups, products, stride);
}
#endif

// The float dot products of a block of rows with every centroid; their
// rounding is covered by the assignment's slack.
void clusterProducts(const float* const* rows, std::size_t rowCount, std::size_t paddedDimension, const float* columns,
                     std::size_t groups, double* products, std::size_t stride) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx512) {
        clusterProductsAvx512(rows, rowCount, paddedDimension, columns, groups, products, stride);
        return;
    }
    if (avx2) {
        clusterProductsAvx2(rows, rowCount, paddedDimension, columns, groups, products, stride);
        return;
    }
#endif
    clusterProductsPortable(rows, rowCount, paddedDimension, columns, groups, products, stride);
}

// out[d] = in[d] + rows[0][d] + rows[1][d] + … for every coordinate, added
// in that order: each value on its own, so the vector width changes no bit.
// A stretch of 32 coordinates stays in registers while every row is added
// to it; compiled for the wider vectors a CPU has. `out` may be `in`.
using SumLanes = double __attribute__((vector_size(64)));

[[gnu::always_inline]] inline void addRowsBody(double* out, const double* in, const double* const* rows,
                                               std::size_t count, std::size_t dimension) {
    constexpr std::size_t kLanes = sizeof(SumLanes) / sizeof(double);
    std::size_t d = 0;
    for (; d + 4 * kLanes <= dimension; d += 4 * kLanes) {
        SumLanes a0, a1, a2, a3;
        std::memcpy(&a0, in + d, sizeof a0);
        std::memcpy(&a1, in + d + kLanes, sizeof a1);
        std::memcpy(&a2, in + d + 2 * kLanes, sizeof a2);
        std::memcpy(&a3, in + d + 3 * kLanes, sizeof a3);
        for (std::size_t r = 0; r < count; ++r) {
            SumLanes x;
            const double* row = rows[r] + d;
            std::memcpy(&x, row, sizeof x);
            a0 += x;
            std::memcpy(&x, row + kLanes, sizeof x);
            a1 += x;
            std::memcpy(&x, row + 2 * kLanes, sizeof x);
            a2 += x;
            std::memcpy(&x, row + 3 * kLanes, sizeof x);
            a3 += x;
        }
        std::memcpy(out + d, &a0, sizeof a0);
        std::memcpy(out + d + kLanes, &a1, sizeof a1);
        std::memcpy(out + d + 2 * kLanes, &a2, sizeof a2);
        std::memcpy(out + d + 3 * kLanes, &a3, sizeof a3);
    }
    for (; d < dimension; ++d) {
        double sum = in[d];
        for (std::size_t r = 0; r < count; ++r) sum += rows[r][d];
        out[d] = sum;
    }
}

void addRowsPortable(double* out, const double* in, const double* const* rows, std::size_t count,
                     std::size_t dimension) {
    addRowsBody(out, in, rows, count, dimension);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void addRowsAvx512(double* out, const double* in, const double* const* rows,
                                                      std::size_t count, std::size_t dimension) {
    addRowsBody(out, in, rows, count, dimension);
}

__attribute__((target("avx2"))) void addRowsAvx2(double* out, const double* in, const double* const* rows,
                                                 std::size_t count, std::size_t dimension) {
    addRowsBody(out, in, rows, count, dimension);
}
#endif

void addRows(double* out, const double* in, const double* const* rows, std::size_t count, std::size_t dimension) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx512) {
        addRowsAvx512(out, in, rows, count, dimension);
        return;
    }
    if (avx2) {
        addRowsAvx2(out, in, rows, count, dimension);
        return;
    }
#endif
    addRowsPortable(out, in, rows, count, dimension);
}

// The range [low, high] each scan value of one point lies in, per cluster,
// from its estimate |x|^2 + |c|^2 - 2 x.c and slack unit (|x| + |c|)^2 +
// floor; the smallest high (bound), the smallest low and the first cluster
// with it, and the smallest low of the others. `finite` is false when any
// value is not.
struct ClusterRanges {
    double bound = std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    double second = std::numeric_limits<double>::infinity();
    std::size_t first = 0;
    bool finite = false;
};

struct PointTerms {
    double squaredNorm;
    double length;
    double unit;
    double floor;
};

ClusterRanges clusterRangesPlain(const double* product, const double* norms, const double* lengths, std::size_t k,
                                 const PointTerms& point, double* lows, double* highs) {
    ClusterRanges ranges;
    double check = 0.0;  // NaN or infinite when any value is
    for (std::size_t c = 0; c < k; ++c) {
        const double length = point.length + lengths[c];
        const double estimate = point.squaredNorm + norms[c] - 2.0 * product[c];
        const double slack = point.unit * length * length + point.floor;
        const double low = estimate - slack;
        const double high = estimate + slack;
        lows[c] = low;
        highs[c] = high;
        check += estimate * 0.0 + slack * 0.0;
        ranges.bound = std::min(ranges.bound, high);
        ranges.second = std::min(ranges.second, std::max(ranges.smallest, low));
        ranges.first = low < ranges.smallest ? c : ranges.first;
        ranges.smallest = std::min(ranges.smallest, low);
    }
    ranges.finite = check == 0.0 && std::isfinite(ranges.bound);
    return ranges;
}

#if defined(__x86_64__)
// (The zero-masked forms: gcc's plain ones read an undefined register that
// it then warns about.)
__attribute__((target("avx512f"))) inline double smallestLane(__m512d v) {
    v = _mm512_maskz_min_pd(0xff, v, _mm512_maskz_shuffle_f64x2(0xff, v, v, 0x4e));
    v = _mm512_maskz_min_pd(0xff, v, _mm512_maskz_shuffle_f64x2(0xff, v, v, 0xb1));
    v = _mm512_maskz_min_pd(0xff, v, _mm512_maskz_permute_pd(0xff, v, 0x55));
    return _mm512_cvtsd_f64(v);
}

// clusterRangesPlain for at most eight clusters, one lane each; the values
// that decide (the minima, and whether all are finite) are the same.
__attribute__((target("avx512f"))) ClusterRanges clusterRangesAvx512(const double* product, const double* norms,
                                                                     const double* lengths, std::size_t k,
                                                                     const PointTerms& point, double* lows,
                                                                     double* highs) {
    const auto used = static_cast<__mmask8>((1u << k) - 1u);
    const __m512d infinity = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    const __m512d length = _mm512_add_pd(_mm512_set1_pd(point.length), _mm512_maskz_loadu_pd(used, lengths));
    const __m512d estimate =
        _mm512_sub_pd(_mm512_add_pd(_mm512_set1_pd(point.squaredNorm), _mm512_maskz_loadu_pd(used, norms)),
                      _mm512_mul_pd(_mm512_set1_pd(2.0), _mm512_maskz_loadu_pd(used, product)));
    const __m512d slack = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(_mm512_set1_pd(point.unit), length), length),
                                        _mm512_set1_pd(point.floor));
    const __m512d low = _mm512_mask_mov_pd(infinity, used, _mm512_sub_pd(estimate, slack));
    const __m512d high = _mm512_mask_mov_pd(infinity, used, _mm512_add_pd(estimate, slack));
    _mm512_mask_storeu_pd(lows, used, low);
    _mm512_mask_storeu_pd(highs, used, high);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d check = _mm512_add_pd(_mm512_mul_pd(estimate, zero), _mm512_mul_pd(slack, zero));
    ClusterRanges ranges;
    ranges.bound = smallestLane(high);
    ranges.smallest = smallestLane(low);
    const __mmask8 smallestLanes = _mm512_cmp_pd_mask(low, _mm512_set1_pd(ranges.smallest), _CMP_EQ_OQ) & used;
    ranges.first = smallestLanes == 0 ? 0 : static_cast<std::size_t>(__builtin_ctz(smallestLanes));
    ranges.second = smallestLane(_mm512_mask_mov_pd(low, static_cast<__mmask8>(1u << ranges.first), infinity));
    ranges.finite = (_mm512_cmp_pd_mask(check, zero, _CMP_EQ_OQ) & used) == used && std::isfinite(ranges.bound);
    return ranges;
}
#endif

ClusterRanges clusterRanges(const double* product, const double* norms, const double* lengths, std::size_t k,
                            const PointTerms& point, double* lows, double* highs) {
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f");
    if (avx512 && k <= 8) return clusterRangesAvx512(product, norms, lengths, k, point, lows, highs);
#endif
    return clusterRangesPlain(product, norms, lengths, k, point, lows, highs);
}

// One pass of Lloyd's algorithm over the points, a block of rows at a time
// so that each block stays in cache from its products to its sums: every
// point's nearest centroid (the first of equal distances winning, exactly as
// a scan with squaredDistance decides it), and the per-cluster sums and
// counts of the points, added in point order.
//
// The distances come first from the products, |x|^2 + |c|^2 - 2 x.c. Each is
// within `slack` of the scan's value, so only the centroids whose product
// distance lies within the slack of the best can be the scan's choice, and
// only those (rarely more than one) are measured by the scan.
//
// Between passes each point keeps bounds on its true distances (Hamerly,
// "Making k-means even faster", 2010): an upper bound on the distance to its
// centroid and a lower bound on the distance to every other one, moved by
// how far the centroids moved. While the upper bound is below the lower one
// by more than the scan's own rounding, the scan would choose the same
// centroid, and the point needs no products at all.
class Assignment {
public:
    static constexpr std::size_t kBlockRows = 256;

    // `companions`: how many runs keep their running sums side by side;
    // together they take at most half the room of the points.
    Assignment(const Points& points, std::size_t clusters, std::size_t companions)
        : points_(points),
          clusters_(clusters),
          products_(kBlockRows * clusters),
          groups_((clusters + kClusterLanes - 1) / kClusterLanes),
          columns_(groups_ * kClusterLanes * points.paddedDimension, 0.0f),
          centroidNorms_(clusters),
          centroidLengths_(clusters),
          lows_(clusters),
          highs_(clusters),
          previous_(clusters * points.dimension),
          moved_(clusters),
          assigned_(points.n, 0),
          upper_(points.n, 0.0),
          lower_(points.n, 0.0),
          bounded_(points.n, 0),
          live_(clusters, 1),
          members_(clusters + 1) {
        if ((blockCount(points.n) + 1) * clusters * companions <= points.n / 2) {
            checkpoints_.resize((blockCount(points.n) + 1) * clusters * points.dimension);
        }
        // The scan's relative rounding of a squared distance, with room to spare.
        const auto dimension = static_cast<double>(points.dimension);
        scanRounding_ = 2.0 * (dimension + 4.0) * std::numeric_limits<double>::epsilon();
        // (Their own rounding, an ulp or two, is far inside the bounds' margin.)
        upperScale_ = 1.0 / (1.0 - scanRounding_);
        lowerScale_ = 1.0 / (1.0 + scanRounding_);
    }

    static std::size_t blockCount(std::size_t n) { return (n + kBlockRows - 1) / kBlockRows; }

    // A pass is begin(), block(b) for every block in order, finish(): the
    // caller may interleave the blocks of several runs' passes, so that each
    // block's rows are read from memory once for all of them.
    void begin(const std::vector<double>& centroids, std::vector<double>& sums, std::vector<std::size_t>& counts) {
        const std::size_t dimension = points_.dimension;
        const std::size_t k = clusters_;
        for (std::size_t c = 0; c < k; ++c) {
            const double* centroid = centroids.data() + c * dimension;
            double sum = 0.0;
            for (std::size_t d = 0; d < dimension; ++d) sum += centroid[d] * centroid[d];
            centroidNorms_[c] = sum;
            centroidLengths_[c] = std::sqrt(sum);
            float* column =
                columns_.data() + c / kClusterLanes * points_.paddedDimension * kClusterLanes + 2 * (c % kClusterLanes);
            for (std::size_t d = 0; d < dimension; ++d) {
                column[d / 2 * 2 * kClusterLanes + d % 2] = static_cast<float>(centroid[d]);
            }
        }
        moveBounds(centroids);
        std::fill(counts.begin(), counts.end(), 0);
        // The scan's rounding is below (D + 2) eps (|x| + |c|)^2, the
        // estimate's double arithmetic adds about as much, and its float
        // product x.c, whose inputs round by 2^-24 each and whose sum rounds
        // at most D / 2 + 3 times, is within (D / 2 + 5) 2^-24 |x| |c|, at most
        // a quarter of (|x| + |c|)^2: twice all that is the slack, which
        // also covers the subnormal steps of the float sum by far.
        const auto d = static_cast<double>(dimension);
        unit_ = 4.0 * (d + 8.0) * std::numeric_limits<double>::epsilon() +
                (d / 2.0 + 5.0) * static_cast<double>(std::numeric_limits<float>::epsilon());
        slackFloor_ = (d + 8.0) * 0x1p-120;
        // A cluster's sum only needs adding up again from the first block in
        // which a point joined or left it: up to there it is the running sum
        // of the pass before, kept at the start of every block.
        std::fill(live_.begin(), live_.end(), haveCheckpoints_ ? 0 : 1);
        if (checkpoints_.empty()) std::fill(sums.begin(), sums.end(), 0.0);
    }

    // Every point of one block: its nearest centroid, its label, and its
    // part of the per-cluster sums (added in point order) and counts.
    void block(std::size_t block, const std::vector<double>& centroids, std::vector<int>& labels,
               std::vector<double>& sums, std::vector<std::size_t>& counts) {
        const std::size_t n = points_.n;
        const std::size_t dimension = points_.dimension;
        const std::size_t k = clusters_;
        const std::size_t first = block * kBlockRows;
        const std::size_t rows = std::min(kBlockRows, n - first);
        // The rows whose bounds no longer settle their centroid.
        std::size_t measured = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = first + r;
            if (settled(i)) continue;
            measuredRows_[measured] = points_.floatRow(i);
            measuredIndex_[measured] = r;
            ++measured;
        }
        clusterProducts(measuredRows_.data(), measured, points_.paddedDimension, columns_.data(), groups_,
                        products_.data(), k);
        std::size_t next = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t i = first + r;
            std::size_t best = assigned_[i];
            if (next < measured && measuredIndex_[next] == r) {
                best = assign(i, products_.data() + next * k, centroids, unit_);
                ++next;
            }
            if (best != assigned_[i]) {
                // Both clusters are added up again from this block's start on.
                live_[assigned_[i]] = 1;
                live_[best] = 1;
                assigned_[i] = best;
            }
            labels[i] = static_cast<int>(best);
            ++counts[best];
        }
        // Each live cluster's rows of the block, in point order, added to
        // its running sum: from the kept sum at the block's start into the
        // one at its end, or in place without kept sums.
        std::fill(members_.begin(), members_.end(), 0);
        for (std::size_t r = 0; r < rows; ++r) ++members_[assigned_[first + r] + 1];
        for (std::size_t c = 0; c < k; ++c) members_[c + 1] += members_[c];
        for (std::size_t r = 0; r < rows; ++r) {
            memberRows_[members_[assigned_[first + r]]++] = points_.row(first + r);
        }
        for (std::size_t c = 0, start = 0; c < k; start = members_[c], ++c) {
            if (!live_[c]) continue;
            double* sum = sums.data() + c * dimension;
            const double* in = checkpoints_.empty() ? sum : checkpoint(block, c);
            double* out = checkpoints_.empty() ? sum : checkpoint(block + 1, c);
            addRows(out, in, memberRows_.data() + start, members_[c] - start, dimension);
        }
    }

    void finish(std::vector<double>& sums) {
        if (checkpoints_.empty()) return;
        const std::size_t dimension = points_.dimension;
        const double* whole = checkpoint(blockCount(points_.n), 0);
        std::copy_n(whole, clusters_ * dimension, sums.begin());
        haveCheckpoints_ = true;
    }

private:
    // The nearest centroid of point i from its products, and its new bounds.
    std::size_t assign(std::size_t i, const double* product, const std::vector<double>& centroids, double unit) {
        const std::size_t dimension = points_.dimension;
        const std::size_t k = clusters_;
        const double pointNorm = points_.squaredNorms[i];
        const double pointLength = points_.norms[i];
        // One pass over the clusters: each scan value lies in [low, high]
        // around its estimate. Only clusters whose low is at most the
        // smallest high can be the scan's choice; when the second smallest
        // low is above it, the smallest low's cluster (the first of equal
        // ones) is the only one.
        double* lows = lows_.data();
        const ClusterRanges ranges =
            clusterRanges(product, centroidNorms_.data(), centroidLengths_.data(), k,
                          PointTerms{pointNorm, pointLength, unit, slackFloor_}, lows, highs_.data());
        const bool finite = ranges.finite;
        const double bound = ranges.bound;
        const double second = ranges.second;
        const std::size_t first = ranges.first;
        std::size_t best = first;
        double nearestOther = second;
        if (!finite || !(second > bound)) {
            // Too close to call from the product: measure each candidate.
            const double* point = points_.row(i);
            best = k;
            double bestDistance = 0.0;
            for (std::size_t c = 0; c < k; ++c) {
                if (finite && lows[c] > bound) continue;
                const double distance = squaredDistance(point, centroids.data() + c * dimension, dimension);
                if (best == k || distance < bestDistance) {
                    bestDistance = distance;
                    best = c;
                }
            }
            nearestOther = std::numeric_limits<double>::infinity();
            for (std::size_t c = 0; c < k; ++c) {
                if (c != best) nearestOther = std::min(nearestOther, lows[c]);
            }
        }
        // Bounds on the true distances: each scan value lies within `slack`
        // of its estimate and within the scan's rounding of the true square.
        bounded_[i] = 0;
        if (finite && best < k) {
            upper_[i] = std::sqrt(highs_[best] * upperScale_) * (1.0 + kMargin);
            lower_[i] = std::sqrt(std::max(0.0, nearestOther) * lowerScale_) * (1.0 - kMargin);
            bounded_[i] = std::isfinite(upper_[i]) ? 1 : 0;
        }
        return best;
    }

    // Whether point i's bounds show that the scan would choose its centroid
    // again: the true distance to it, with the scan's rounding, stays below
    // the true distance to any other, with its rounding.
    bool settled(std::size_t i) const {
        if (!bounded_[i]) return false;
        const double upper = upper_[i];
        const double lower = lower_[i];
        return upper * upper * (1.0 + scanRounding_) * (1.0 + kMargin) < lower * lower * (1.0 - scanRounding_);
    }

    // Widens every point's bounds by how far the centroids moved since the
    // last pass, and keeps the centroids for the next one.
    void moveBounds(const std::vector<double>& centroids) {
        const std::size_t dimension = points_.dimension;
        const std::size_t k = clusters_;
        if (!havePrevious_) {
            std::copy(centroids.begin(), centroids.end(), previous_.begin());
            havePrevious_ = true;
            return;
        }
        double largest = 0.0;
        double secondLargest = 0.0;
        std::size_t farthest = 0;
        for (std::size_t c = 0; c < k; ++c) {
            const double squared =
                squaredDistance(centroids.data() + c * dimension, previous_.data() + c * dimension, dimension);
            // An upper bound on the true distance moved.
            const double moved = std::sqrt(squared / (1.0 - scanRounding_)) * (1.0 + kMargin);
            moved_[c] = std::isfinite(moved) ? moved : std::numeric_limits<double>::infinity();
            if (moved_[c] > largest) {
                secondLargest = largest;
                largest = moved_[c];
                farthest = c;
            } else if (moved_[c] > secondLargest) {
                secondLargest = moved_[c];
            }
        }
        std::copy(centroids.begin(), centroids.end(), previous_.begin());
        if (largest == 0.0) return;
        for (std::size_t i = 0; i < points_.n; ++i) {
            if (!bounded_[i]) continue;
            const std::size_t own = assigned_[i];
            const double others = own == farthest ? secondLargest : largest;
            upper_[i] = (upper_[i] + moved_[own]) * (1.0 + kMargin);
            lower_[i] = (lower_[i] - others) * (1.0 - kMargin);
            if (!std::isfinite(upper_[i]) || !(lower_[i] > 0.0)) bounded_[i] = 0;
        }
    }

    // The running sum of cluster c at the start of `block` (the whole sum at
    // block = the block count; zero at block 0), as the last pass left it.
    double* checkpoint(std::size_t block, std::size_t c) {
        return checkpoints_.data() + (block * clusters_ + c) * points_.dimension;
    }

    // Relative room for the rounding of the bounds' own arithmetic.
    static constexpr double kMargin = 1e-12;

    const Points& points_;
    std::size_t clusters_;
    std::vector<double> products_;
    std::size_t groups_;
    std::vector<float> columns_;  // the centroids for clusterProducts, zero past the last
    std::vector<double> centroidNorms_;
    std::vector<double> centroidLengths_;
    std::vector<double> lows_;  // per cluster, of one point: the range its scan value lies in
    std::vector<double> highs_;
    double scanRounding_ = 0.0;
    double upperScale_ = 1.0;
    double lowerScale_ = 1.0;
    double unit_ = 0.0;  // of this pass's slacks
    double slackFloor_ = 0.0;
    // The centroids of the previous pass and how far each has moved since.
    std::vector<double> previous_;
    bool havePrevious_ = false;
    std::vector<double> moved_;
    // Per point: its centroid, the bounds and whether they hold.
    std::vector<std::size_t> assigned_;
    std::vector<double> upper_;
    std::vector<double> lower_;
    std::vector<char> bounded_;
    // The running sums at every block start, when they take at most half
    // the room of the points; without them every pass adds every row.
    std::vector<double> checkpoints_;
    bool haveCheckpoints_ = false;
    std::vector<char> live_;  // per cluster: its sum is being added up in this pass
    // One block's rows grouped by cluster, in point order, and where each
    // cluster's group ends.
    std::array<const double*, kBlockRows> memberRows_{};
    std::vector<std::size_t> members_;
    std::array<const float*, kBlockRows> measuredRows_{};
    std::array<std::size_t, kBlockRows> measuredIndex_{};
};

// The result of a run that needs no iterations (no vectors, no dimensions,
// no clusters, or at least as many clusters as vectors), or nothing; throws
// for a negative iteration count.
std::optional<KMeansResult> trivialRun(const Rows& vectors, int k, int maxIterations) {
    const std::size_t n = vectors.rows();
    if (n == 0) return KMeansResult{};
    const std::size_t dimension = vectors.columns();
    if (dimension == 0 || k <= 0) return KMeansResult{std::vector<int>(n, 0), {}};
    const auto clusters = static_cast<std::size_t>(k);
    if (clusters >= n) {
        std::vector<int> labels(n);
        std::iota(labels.begin(), labels.end(), 0);
        return KMeansResult{std::move(labels), Matrix<double>::copyOf(vectors)};
    }
    if (maxIterations < 0) throw ClusteringInputError("k-means iteration count is negative");
    return std::nullopt;
}

// Restarts run side by side at most.
constexpr int kSideBySide = 16;

// One run of Lloyd's algorithm from k centroids picked by a seeded shuffle,
// a pass at a time (see Assignment). Its warnings wait in `warnings` until
// the caller logs them, so that runs made side by side log in run order.
class LloydRun {
public:
    LloydRun(const Points& points, std::size_t clusters, int maxIterations, std::uint64_t seed, std::size_t companions)
        : points_(points),
          clusters_(clusters),
          maxIterations_(maxIterations),
          generator_(seed),
          centroids_(clusters * points.dimension),
          assignment_(points, clusters, companions),
          previous_(points.n, 0),
          labels_(points.n),
          sums_(clusters * points.dimension),
          counts_(clusters) {
        const std::size_t n = points.n;
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        for (std::size_t p = 0; n - p >= 2; ++p) {
            const auto r = static_cast<std::size_t>(generator_.next(n - p));
            std::swap(order[p], order[p + r]);
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            std::copy_n(points.row(order[c]), points.dimension, centroids_.data() + c * points.dimension);
        }
        if (maxIterations_ <= 0) end(previous_);
    }

    bool running() const { return !result_; }
    void begin() { assignment_.begin(centroids_, sums_, counts_); }
    void block(std::size_t block) { assignment_.block(block, centroids_, labels_, sums_, counts_); }

    void finishPass() {
        assignment_.finish(sums_);
        if (labels_ == previous_) {
            end(labels_);
            return;
        }
        const std::size_t dimension = points_.dimension;
        for (std::size_t c = 0; c < clusters_; ++c) {
            double* centroid = centroids_.data() + c * dimension;
            if (counts_[c] == 0) {
                // An empty cluster restarts from a random vector.
                const auto pick = static_cast<std::size_t>(generator_.next(points_.n));
                std::copy_n(points_.row(pick), dimension, centroid);
                continue;
            }
            const double count = static_cast<double>(counts_[c]);
            const double* sum = sums_.data() + c * dimension;
            for (std::size_t d = 0; d < dimension; ++d) centroid[d] = sum[d] / count;
        }
        if (iteration_ > 80)
            warnings.push_back("K-Means slow convergence at iteration " + std::to_string(iteration_ + 1));
        previous_.swap(labels_);
        if (++iteration_ == maxIterations_) end(previous_);
    }

    KMeansResult take() { return std::move(*result_); }

    std::vector<std::string> warnings;

private:
    void end(std::vector<int>& labels) {
        result_ = KMeansResult{std::move(labels), toRows(centroids_, clusters_, points_.dimension)};
    }

    const Points& points_;
    std::size_t clusters_;
    int maxIterations_;
    int iteration_ = 0;
    KMeansClustering::Generator generator_;
    std::vector<double> centroids_;
    Assignment assignment_;
    std::vector<int> previous_;
    std::vector<int> labels_;
    std::vector<double> sums_;
    std::vector<std::size_t> counts_;
    std::optional<KMeansResult> result_;
};

// Runs with the seeds seed, seed + 1, …, seed + count - 1, their passes made
// side by side block by block; each result is exactly that of the run made
// alone.
std::vector<KMeansResult> lloydRuns(const Points& points, std::size_t clusters, int maxIterations, std::uint64_t seed,
                                    std::size_t count) {
    std::vector<std::unique_ptr<LloydRun>> runs;
    runs.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        runs.push_back(std::make_unique<LloydRun>(points, clusters, maxIterations, seed + r, count));
    }
    const std::size_t blocks = Assignment::blockCount(points.n);
    std::vector<LloydRun*> passing;
    for (;;) {
        passing.clear();
        for (const auto& run : runs) {
            if (run->running()) passing.push_back(run.get());
        }
        if (passing.empty()) break;
        for (LloydRun* run : passing) run->begin();
        for (std::size_t b = 0; b < blocks; ++b) {
            for (LloydRun* run : passing) run->block(b);
        }
        for (LloydRun* run : passing) run->finishPass();
    }
    std::vector<KMeansResult> results;
    results.reserve(count);
    for (const auto& run : runs) {
        for (const std::string& warning : run->warnings) kmeansLogger().warning(warning);
        results.push_back(run->take());
    }
    return results;
}

KMeansResult lloyd(const Points& points, std::size_t clusters, int maxIterations, std::uint64_t seed) {
    return std::move(lloydRuns(points, clusters, maxIterations, seed, 1).front());
}

}  // namespace

std::uint64_t KMeansClustering::Generator::next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t KMeansClustering::Generator::next(std::uint64_t upperBound) {
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * upperBound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < upperBound) {
        // (2^64 - m) mod m: the draws below it would make some results more likely.
        const std::uint64_t rejectBelow = (0 - upperBound) % upperBound;
        while (low < rejectBelow) {
            product = static_cast<unsigned __int128>(next()) * upperBound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

KMeansResult KMeansClustering::cluster(Rows vectors, int k, int maxIterations, int restarts, std::uint64_t seed) {
    if (auto trivial = trivialRun(vectors, k, maxIterations)) return std::move(*trivial);
    // The vectors are normalised once for all runs and for their inertia.
    const Points points(vectors, vectors.columns());
    const auto clusters = static_cast<std::size_t>(k);
    if (restarts <= 1) return lloyd(points, clusters, maxIterations, seed);
    const std::size_t n = points.n;
    const std::size_t dimension = points.dimension;
    constexpr double largest = std::numeric_limits<double>::max();
    double bestInertia = largest;
    std::optional<KMeansResult> best;
    // The restarts in groups whose passes share each read of the points.
    std::vector<KMeansResult> group;
    for (int r = 0; r < restarts; ++r) {
        if (r % kSideBySide == 0) {
            group = lloydRuns(points, clusters, maxIterations, seed + static_cast<std::uint64_t>(r),
                              static_cast<std::size_t>(std::min(kSideBySide, restarts - r)));
        }
        KMeansResult run = std::move(group[static_cast<std::size_t>(r % kSideBySide)]);
        // Added in row order; the rows' own distances four at a time.
        double inertia = 0.0;
        const double* pending[2][4];
        std::size_t held = 0;
        double distances[4];
        const auto flush = [&] {
            if (held == 4) {
                squaredDistances4(pending[0], pending[1], dimension, distances);
            } else {
                for (std::size_t r = 0; r < held; ++r) {
                    distances[r] = squaredDistance(pending[0][r], pending[1][r], dimension);
                }
            }
            for (std::size_t r = 0; r < held; ++r) inertia += distances[r];
            held = 0;
        };
        for (std::size_t i = 0; i < run.labels.size() && i < n; ++i) {
            const int label = run.labels[i];
            if (label < 0 || static_cast<std::size_t>(label) >= run.centroids.rows()) continue;
            const std::span<const double> centroid = run.centroids[static_cast<std::size_t>(label)];
            if (centroid.size() != dimension) {
                flush();
                inertia += largest;
                continue;
            }
            pending[0][held] = points.row(i);
            pending[1][held] = centroid.data();
            if (++held == 4) flush();
        }
        flush();
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(run);
        }
    }
    if (best) return std::move(*best);
    return lloyd(points, clusters, maxIterations, seed);
}

KMeansResult KMeansClustering::runOnce(Rows vectors, int k, int maxIterations, std::uint64_t seed) {
    if (auto trivial = trivialRun(vectors, k, maxIterations)) return std::move(*trivial);
    const Points points(vectors, vectors.columns());
    return lloyd(points, static_cast<std::size_t>(k), maxIterations, seed);
}

}  // namespace sonvex
