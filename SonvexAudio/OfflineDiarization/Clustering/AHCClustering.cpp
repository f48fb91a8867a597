/*
 * Clusters embeddings in four steps: it scales each row to unit length, asks the centroid-linkage
 * core for the merge tree, cuts that tree at the threshold and renumbers the labels. The tree is n
 * - 1 rows of four doubles (lower node, higher node, height, size). Nodes below n are embeddings,
 * and node n + k is the cluster made by row k. The cut walks down from the root and gives one
 * label to each subtree whose top merge height is at or below the threshold.
 */
#include "SonvexAudio/OfflineDiarization/Clustering/AHCClustering.hpp"

#include "Platform/Json/FloatFormat.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/CentroidLinkage.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>

namespace sonvex {
namespace {

// Each embedding is its own cluster; this is used when the core reports a failure.
std::vector<int> identityLabels(std::size_t count) {
    std::vector<int> labels(count);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

// Labels from a cut of the merge tree at `threshold`, before renumbering.
std::vector<int> cutTree(const std::vector<double>& linkage, std::size_t n, double threshold) {
    // Needs n ≥ 2; cluster returns earlier for smaller n.
    const std::size_t internal = n - 1;
    std::vector<std::size_t> left(internal), right(internal);
    std::vector<double> height(internal);
    for (std::size_t k = 0; k < internal; ++k) {
        left[k] = static_cast<std::size_t>(linkage[4 * k + 0]);
        right[k] = static_cast<std::size_t>(linkage[4 * k + 1]);
        height[k] = linkage[4 * k + 2];
    }

    std::vector<int> labels(n, -1);
    int nextLabel = 0;
    // The root is the last merge, node n + (n - 2) = 2n - 2.
    std::vector<std::size_t> stack{2 * n - 2};
    std::vector<std::size_t> below;
    while (!stack.empty()) {
        const std::size_t node = stack.back();
        stack.pop_back();
        // A leaf reached without passing a merge at or below the threshold gets a label of its
        // own.
        if (node < n) {
            if (labels[node] < 0) labels[node] = nextLabel++;
            continue;
        }
        const std::size_t k = node - n;
        // Only the subtree's top height is compared. Example: at threshold 0.5, a root at 0.9 is
        // split, and a child at 0.3 gives all its leaves one label.
        if (height[k] <= threshold) {
            // The whole subtree is one cluster.
            below.assign(1, node);
            while (!below.empty()) {
                const std::size_t m = below.back();
                below.pop_back();
                if (m < n) {
                    labels[m] = nextLabel;
                } else {
                    below.push_back(left[m - n]);
                    below.push_back(right[m - n]);
                }
            }
            ++nextLabel;
        } else {
            // Left first, so the right subtree is visited first.
            stack.push_back(left[k]);
            stack.push_back(right[k]);
        }
    }
    // Any leaf the walk left at -1 gets a fresh label.
    for (int& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

void renumberByFirstAppearance(std::vector<int>& labels) {
    std::unordered_map<int, int> renumbered;
    for (int& label : labels) {
        // emplace adds only labels not seen yet, with the next number. Example: [2, 2, 0, 1]
        // becomes [0, 0, 1, 2].
        const auto [it, inserted] = renumbered.emplace(label, static_cast<int>(renumbered.size()));
        label = it->second;
    }
}

}  // namespace

std::vector<int> AHCClustering::cluster(MatrixView<const double> embeddings, double threshold) const {
    const std::size_t n = embeddings.rows();
    if (n == 0) return {};
    const std::size_t d = embeddings.columns();
    // With no coordinates, all embeddings fall into one cluster.
    if (d == 0) return std::vector<int>(n, 0);
    if (n == 1) return {0};

    std::vector<double> points(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const double> row = embeddings[i];
        double squaredNorm = 0.0;
        for (double x : row) squaredNorm += x * x;
        double* out = points.data() + i * d;
        // Zero rows stay zero, at distance 1 from every unit vector.
        if (squaredNorm > 0.0) {
            const double scale = 1.0 / std::sqrt(squaredNorm);
            for (std::size_t k = 0; k < d; ++k) out[k] = row[k] * scale;
        } else {
            for (std::size_t k = 0; k < d; ++k) out[k] = 0.0;
        }
    }

    // Four doubles per merge, n - 1 merges.
    std::vector<double> linkage(4 * (n - 1));
    const std::int32_t status =
        fastcluster_compute_centroid_linkage(points.data(), n, d, linkage.data(), linkage.size());
    if (status != FASTCLUSTER_OK) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return identityLabels(n);
    }

    // Distances between unit vectors lie in [0, 2]. At threshold 0, only merges at height 0 join
    // embeddings.
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        threshold = 0.0;
    } else if (threshold < 0.0 || threshold > 2.0) {
        logger.warning("Clustering threshold " + platform::formatDouble(threshold) + " outside [0, 2]; clamping");
        threshold = threshold < 0.0 ? 0.0 : 2.0;
    }

    std::vector<int> labels = cutTree(linkage, n, threshold);
    renumberByFirstAppearance(labels);
    return labels;
}

}  // namespace sonvex
