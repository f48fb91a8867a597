#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/ClusteringInputError.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

namespace sonvex {
namespace {

using Rows = MatrixView<const double>;

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

// Vectors with a norm above 1e-10 divided by it, the others as they are;
// n × dimension values, row-major.
std::vector<double> normalisedRows(const Rows& vectors, std::size_t dimension) {
    std::vector<double> out(vectors.rows() * dimension);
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

Matrix<double> toRows(const std::vector<double>& values, std::size_t rows, std::size_t dimension) {
    return Matrix<double>(rows, dimension, values);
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
    const std::size_t n = vectors.rows();
    const bool fewerClustersThanVectors = k < 0 || static_cast<std::size_t>(k) < n;
    if (n > 0 && fewerClustersThanVectors && restarts > 1) {
        const std::size_t dimension = vectors.columns();
        const std::vector<double> normalised = normalisedRows(vectors, dimension);
        constexpr double largest = std::numeric_limits<double>::max();
        double bestInertia = largest;
        std::optional<KMeansResult> best;
        for (int r = 0; r < restarts; ++r) {
            KMeansResult run = runOnce(vectors, k, maxIterations, seed + static_cast<std::uint64_t>(r));
            double inertia = 0.0;
            for (std::size_t i = 0; i < run.labels.size() && i < n; ++i) {
                const int label = run.labels[i];
                if (label < 0 || static_cast<std::size_t>(label) >= run.centroids.rows()) continue;
                const std::span<const double> centroid = run.centroids[static_cast<std::size_t>(label)];
                inertia += centroid.size() == dimension
                               ? squaredDistance(normalised.data() + i * dimension, centroid.data(), dimension)
                               : largest;
            }
            if (inertia < bestInertia) {
                bestInertia = inertia;
                best = std::move(run);
            }
        }
        if (best) return std::move(*best);
    }
    return runOnce(vectors, k, maxIterations, seed);
}

KMeansResult KMeansClustering::runOnce(Rows vectors, int k, int maxIterations, std::uint64_t seed) {
    const std::size_t n = vectors.rows();
    if (n == 0) return {};
    const std::size_t dimension = vectors.columns();
    if (dimension == 0 || k <= 0) return {std::vector<int>(n, 0), {}};
    const auto clusters = static_cast<std::size_t>(k);
    if (clusters >= n) {
        std::vector<int> labels(n);
        std::iota(labels.begin(), labels.end(), 0);
        return {std::move(labels), Matrix<double>::copyOf(vectors)};
    }
    if (maxIterations < 0) throw ClusteringInputError("k-means iteration count is negative");

    Generator generator(seed);
    const std::vector<double> points = normalisedRows(vectors, dimension);

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (std::size_t p = 0; n - p >= 2; ++p) {
        const auto r = static_cast<std::size_t>(generator.next(n - p));
        std::swap(order[p], order[p + r]);
    }
    std::vector<double> centroids(clusters * dimension);
    for (std::size_t c = 0; c < clusters; ++c) {
        std::copy_n(points.data() + order[c] * dimension, dimension, centroids.data() + c * dimension);
    }

    std::vector<int> previous(n, 0);
    std::vector<int> labels(n);
    std::vector<double> sums(clusters * dimension);
    std::vector<std::size_t> counts(clusters);
    for (int t = 0; t < maxIterations; ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            const double* point = points.data() + i * dimension;
            std::size_t best = 0;
            double bestDistance = squaredDistance(point, centroids.data(), dimension);
            for (std::size_t c = 1; c < clusters; ++c) {
                const double distance = squaredDistance(point, centroids.data() + c * dimension, dimension);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = c;
                }
            }
            labels[i] = static_cast<int>(best);
        }
        if (labels == previous) return {std::move(labels), toRows(centroids, clusters, dimension)};

        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<std::size_t>(labels[i]);
            const double* point = points.data() + i * dimension;
            double* sum = sums.data() + c * dimension;
            for (std::size_t d = 0; d < dimension; ++d) sum[d] += point[d];
            ++counts[c];
        }
        for (std::size_t c = 0; c < clusters; ++c) {
            double* centroid = centroids.data() + c * dimension;
            if (counts[c] == 0) {
                // An empty cluster restarts from a random vector.
                const auto pick = static_cast<std::size_t>(generator.next(n));
                std::copy_n(points.data() + pick * dimension, dimension, centroid);
                continue;
            }
            const double count = static_cast<double>(counts[c]);
            const double* sum = sums.data() + c * dimension;
            for (std::size_t d = 0; d < dimension; ++d) centroid[d] = sum[d] / count;
        }
        if (t > 80) kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(t + 1));
        previous.swap(labels);
    }
    return {std::move(previous), toRows(centroids, clusters, dimension)};
}

}  // namespace sonvex
