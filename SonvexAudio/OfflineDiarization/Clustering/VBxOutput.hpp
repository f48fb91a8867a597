#pragma once

#include <optional>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"

namespace sonvex {

// Result of VBx clustering, and of re-clustering to a speaker-count bound.
struct VBxOutput {
    // Smallest prior of a cluster that still counts as active.
    static constexpr double activeClusterEpsilon = 1e-7;

    Matrix<double> gamma;                        // N rows of K responsibilities, each summing to 1
    std::vector<double> pi;                      // K speaker priors, summing to 1
    std::vector<std::vector<int>> hardClusters;  // one row of N labels
    Matrix<double> centroids;                    // empty after VBx; k-means centroids after re-clustering
    int numClusters = 0;
    std::vector<double> elbos;                // the evidence lower bound after each iteration
    bool wasAdjusted = false;                 // true only after re-clustering
    std::optional<int> originalClusterCount;  // the count that broke the bounds

    // Priors above activeClusterEpsilon; numClusters when there are none.
    int activeClusterCount() const;
    // Distinct argmax columns over the gamma rows (the first maximum wins);
    // activeClusterCount() when there are none or gamma has no columns.
    int assignedClusterCount() const;
};

}  // namespace sonvex
