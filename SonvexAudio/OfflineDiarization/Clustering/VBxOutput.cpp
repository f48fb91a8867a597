/*
 * Counts a VBx result's clusters in two ways: by priors above activeClusterEpsilon, or by the
 * distinct argmax columns of the responsibility rows.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/VBxOutput.hpp"

#include <cstddef>
#include <set>

namespace sonvex {

int VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    int active = 0;
    for (double p : pi) {
        if (p > activeClusterEpsilon) ++active;
    }
    return active;
}

int VBxOutput::assignedClusterCount() const {
    std::set<std::size_t> columns;
    for (const auto row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t s = 1; s < row.size(); ++s) {
            if (row[s] > row[best]) best = s;
        }
        columns.insert(best);
    }
    // With no non-empty rows, including N = 0, the count falls back to the prior-based one.
    return columns.empty() ? activeClusterCount() : static_cast<int>(columns.size());
}

}  // namespace sonvex
