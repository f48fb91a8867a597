#pragma once

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"

#include <vector>

namespace sonvex {

// Agglomerative clustering of speaker embeddings with centroid linkage: the
// embeddings are L2-normalised, the full merge tree is built by the
// centroid-linkage core and cut at a distance threshold. Its labels are the
// warm start of VBx, or the final clustering when VBx is not used.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    // One label per embedding, numbered 0, 1, … in order of first
    // appearance; when the core fails every embedding is its own cluster.
    // The threshold is clamped into [0, 2]; NaN counts as 0. Never throws.
    std::vector<int> cluster(MatrixView<const double> embeddings, double threshold) const;
};

}  // namespace sonvex
