#pragma once

#include <cstdint>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex {

struct KMeansResult {
    std::vector<int> labels;   // one per vector, 0 … k-1
    Matrix<double> centroids;  // k rows
};

// K-means with random restarts over L2-normalised vectors (Lloyd's
// algorithm), seeded so that the same input always gives the same result.
class KMeansClustering {
public:
    // The generator of the runs: a 64-bit linear congruential generator
    // (Knuth's MMIX constants) whose every draw is the full new state, and
    // bounded draws by Lemire's multiply-shift method with rejection.
    class Generator {
    public:
        explicit Generator(std::uint64_t seed) : state_(seed) {}
        std::uint64_t next();
        // Uniform in [0, upperBound); upperBound must be positive.
        std::uint64_t next(std::uint64_t upperBound);

    private:
        std::uint64_t state_;
    };

    // The best of `restarts` runs (seeds seed, seed + 1, …) by inertia over
    // the normalised vectors; one run with `seed` when k ≥ n or restarts ≤ 1.
    // Throws ClusteringInputError for a negative iteration count.
    static KMeansResult cluster(MatrixView<const double> vectors, int k, int maxIterations, int restarts,
                                std::uint64_t seed);

    // One run: centroids start at k vectors picked by a seeded shuffle; at
    // most `maxIterations` assignment rounds. k ≥ n returns every vector as
    // its own cluster, with the vectors themselves as centroids.
    static KMeansResult runOnce(MatrixView<const double> vectors, int k, int maxIterations, std::uint64_t seed);
};

}  // namespace sonvex
