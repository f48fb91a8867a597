// Centroid-linkage core on N points of D = 256 (2000, 5000 and 20000), with
// the peak resident memory of the process. scripts/bench-clustering
// writes the points to raw float64 files (KORVANE_CLUSTERING_BENCH_DATA names
// their folder) and times scipy's linkage on the very same files; without the
// variable the points are drawn here. With it, the merge tree is written
// beside the points (linkage_<N>.f64, N - 1 rows of smaller node, larger node,
// height, size) for the script to hold against scipy's. The label names the
// OpenBLAS kernel.

#include "Benchmarks/Support/ProcessMemory.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kDimension = 256;

std::vector<double> loadPoints(std::uint64_t n) {
    std::vector<double> points(n * kDimension);
    if (const char* folder = std::getenv("KORVANE_CLUSTERING_BENCH_DATA")) {
        const std::string path = std::string(folder) + "/points_" + std::to_string(n) + ".f64";
        std::ifstream in(path, std::ios::binary);
        in.read(reinterpret_cast<char*>(points.data()), static_cast<std::streamsize>(points.size() * sizeof(double)));
        if (!in) throw std::runtime_error("cannot read " + path);
        return points;
    }
    std::mt19937_64 generator(n);
    std::normal_distribution<double> normal;
    for (double& x : points) x = normal(generator);
    return points;
}

void centroidLinkage(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const std::vector<double> points = loadPoints(n);
    std::vector<double> out(4 * (n - 1));
    for (auto _ : state) {
        const int32_t status =
            fastcluster_compute_centroid_linkage(points.data(), n, kDimension, out.data(), out.size());
        if (status != FASTCLUSTER_OK) state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(out.data());
    }
    // The peak resident memory of this process so far, in MB. Not
    // getrusage's ru_maxrss: that starts from the resident size of the
    // process that forked this one (the script's Python), and so reported
    // the parent's peak whenever it was the larger.
    state.counters["peakMB"] = korvane::bench::statusMegabytes("VmHWM");
    state.SetLabel(std::string("openblas ") + openblas_get_corename());
    if (const char* folder = std::getenv("KORVANE_CLUSTERING_BENCH_DATA")) {
        const std::string path = std::string(folder) + "/linkage_" + std::to_string(n) + ".f64";
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size() * sizeof(double)));
        if (!file) state.SkipWithError(("cannot write " + path).c_str());
    }
}

BENCHMARK(centroidLinkage)->Arg(2000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
