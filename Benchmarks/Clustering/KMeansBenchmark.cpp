// K-means (k = 8, 10 restarts, at most 100 iterations) on rows of D = 256.
// scripts/bench-clustering writes the data sets as raw float64 files
// (KORVANE_CLUSTERING_BENCH_DATA names their folder) and fits scikit-learn's
// KMeans on the very same rows; without the variable the rows are drawn here.
// Each case reports the inertia of its answer over the normalised rows and,
// as its label, the OpenBLAS kernel it ran on. With the folder named, the
// labels of its answer are written there too (kmeans_labels_<name>.i32, one
// int32 a row) for the script to compare with scikit-learn's.

#include "SonvexAudio/OfflineDiarization/Clustering/KMeansClustering.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kDimension = 256;

// name: "blobs<N>" (eight well-separated groups) or "noise<N>" (standard normal).
sonvex::Matrix<double> loadRows(const std::string& name, std::size_t n) {
    std::vector<double> values(n * kDimension);
    if (const char* folder = std::getenv("KORVANE_CLUSTERING_BENCH_DATA")) {
        const std::string path = std::string(folder) + "/kmeans_" + name + ".f64";
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
        if (!in) throw std::runtime_error("cannot read " + path);
    } else {
        std::mt19937_64 generator(n);
        std::normal_distribution<double> normal;
        std::vector<double> centres(8 * kDimension);
        for (double& x : centres) x = 3.0 * normal(generator);
        const bool blobs = name.starts_with("blobs");
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t d = 0; d < kDimension; ++d) {
                values[i * kDimension + d] = normal(generator) + (blobs ? centres[(i % 8) * kDimension + d] : 0.0);
            }
        }
    }
    return sonvex::Matrix<double>(n, kDimension, std::move(values));
}

// The sum of squared distances from each normalised row to its centroid,
// normalised as the clustering does (rows of norm at most 1e-10 as they are).
double inertia(const sonvex::Matrix<double>& rows, const sonvex::KMeansResult& result) {
    double sum = 0.0;
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        const double* row = rows.row(i).data();
        double norm = 0.0;
        for (std::size_t d = 0; d < kDimension; ++d) norm += row[d] * row[d];
        const double length = std::sqrt(norm);
        const double scale = length > 1e-10 ? 1.0 / length : 1.0;
        const double* centroid = result.centroids.row(static_cast<std::size_t>(result.labels[i])).data();
        for (std::size_t d = 0; d < kDimension; ++d) {
            const double difference = row[d] * scale - centroid[d];
            sum += difference * difference;
        }
    }
    return sum;
}

void kmeans(benchmark::State& state, const std::string& name, std::size_t n) {
    const auto rows = loadRows(name, n);
    sonvex::KMeansResult result;
    for (auto _ : state) {
        result = sonvex::KMeansClustering::cluster(rows, 8, 100, 10, 0);
        benchmark::DoNotOptimize(result.labels.data());
    }
    state.counters["inertia"] = inertia(rows, result);
    state.SetLabel(std::string("openblas ") + openblas_get_corename());
    if (const char* folder = std::getenv("KORVANE_CLUSTERING_BENCH_DATA")) {
        const std::string path = std::string(folder) + "/kmeans_labels_" + name + ".i32";
        const std::vector<std::int32_t> labels(result.labels.begin(), result.labels.end());
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(labels.data()),
                   static_cast<std::streamsize>(labels.size() * sizeof(std::int32_t)));
        if (!file) state.SkipWithError(("cannot write " + path).c_str());
    }
}

BENCHMARK_CAPTURE(kmeans, blobs2000, std::string("blobs2000"), 2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(kmeans, blobs10000, std::string("blobs10000"), 10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(kmeans, noise5000, std::string("noise5000"), 5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
