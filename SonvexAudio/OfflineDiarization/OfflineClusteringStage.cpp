/*
 * Holds the numeric steps of the clustering stage. They resolve the speaker-count bounds, pick the
 * embeddings with finite values, and build centroids from VBx output or from hard labels. They
 * then score embeddings against centroids by cosine and turn the scores into cluster indices,
 * either nearest-centroid or one-per-chunk through maximumScoreAssignment. The functions keep no
 * state and share data only through the matrices and vectors the caller passes. In the constrained
 * assignment and in the chunk table, -2 marks a slot left without a cluster.
 */
#include "SonvexAudio/OfflineDiarization/OfflineClusteringStage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/AssignmentSolvers.hpp"

namespace sonvex {

SpeakerCountConstraints resolveSpeakerCountConstraints(std::optional<int> numSpeakers, std::optional<int> minSpeakers,
                                                       std::optional<int> maxSpeakers, int available) {
    static const AppLogger logger("SpeakerCountConstraints");
    // numSpeakers, when set, overrides both bounds. Example: available 3, min 4, max 2 gives upper
    // 2 and lower 3, so the warning fires and both become 2, which also makes exact 2.
    int upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : available;
    // With available below 1 the inner min is at most 0, so both bounds still end at 1.
    upper = std::max(1, std::min(upper, available));
    int lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    lower = std::max(1, std::min(lower, available));
    if (upper < lower) {
        logger.warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                       "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    std::optional<int> exact;
    if (numSpeakers || lower == upper) exact = lower;
    logger.debug("Resolved constraints: numSpeakers=" + (exact ? std::to_string(*exact) : std::string("nil")) +
                 ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return {exact, lower, upper};
}

// Rows are grouped by chunk index, and rows past the end of chunkIndices stay -2. The map visits
// chunks in ascending order, but each group writes only its own rows, so that order does not
// change the result.
std::vector<int> constrainedChunkAssignment(MatrixView<const double> scores, const std::vector<int>& chunkIndices) {
    std::vector<int> result(scores.rows(), -2);
    std::map<int, std::vector<std::size_t>> groups;
    for (std::size_t row = 0; row < scores.rows() && row < chunkIndices.size(); ++row)
        groups[chunkIndices[row]].push_back(row);
    for (const auto& [chunk, rows] : groups) {
        Matrix<double> sub;
        sub.reserveRows(rows.size(), scores.columns());
        for (const auto row : rows) sub.appendRow(std::span<const double>(scores[row]));
        const auto columns = maximumScoreAssignment(sub);
        for (std::size_t i = 0; i < rows.size() && i < columns.size(); ++i)
            result[rows[i]] = columns[i] < 0 ? -2 : columns[i];
    }
    return result;
}

// An embedding with an empty vector counts as finite because all_of is true on an empty range.
// Empty input gives an empty result.
std::vector<std::size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& values = embeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) indices.push_back(i);
    }
    // Falling back to every position means non-empty input never yields an empty index set.
    if (indices.empty())
        for (std::size_t i = 0; i < embeddings.size(); ++i) indices.push_back(i);
    return indices;
}

// The std::map orders sums by label, so centroid row r belongs to the r-th smallest distinct
// label, not to label r. Example: labels {5, 2, 5} give row 0 as embedding 1 and row 1 as the mean
// of embeddings 0 and 2. A label count that differs from the row count returns an empty matrix.
Matrix<double> labelCentroids(MatrixView<const double> embeddings, const std::vector<int>& labels) {
    if (embeddings.empty() || labels.size() != embeddings.rows()) return {};
    const std::size_t d = embeddings.columns();
    std::map<int, std::pair<std::vector<double>, int>> sums;
    for (std::size_t i = 0; i < embeddings.rows(); ++i) {
        auto& [sum, count] = sums[labels[i]];
        if (sum.empty()) sum.assign(d, 0.0);
        for (std::size_t j = 0; j < d; ++j) sum[j] += embeddings(i, j);
        ++count;
    }
    Matrix<double> centroids;
    centroids.reserveRows(sums.size(), d);
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= entry.second;
        centroids.appendRow(entry.first);
    }
    return centroids;
}

// Prefers, in order: the VBx centroids when VBx adjusted them; gamma-weighted means of the
// clusters with pi above activeClusterEpsilon; plain means per label. In the gamma case, row r is
// the r-th active cluster, not cluster r.
Matrix<double> computeCentroids(MatrixView<const double> embeddings, const VBxOutput& vbxOutput,
                                const std::vector<int>& labels) {
    if (embeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t d = embeddings.columns();
        const MatrixView<const double> gamma = vbxOutput.gamma;
        Matrix<double> centroids;
        std::vector<double> sum(d);
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // The negated test also skips a NaN pi.
            if (!(vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            std::fill(sum.begin(), sum.end(), 0.0);
            double weight = 0.0;
            for (std::size_t t = 0; t < embeddings.rows() && t < gamma.rows(); ++t) {
                // A cluster beyond gamma's columns contributes weight 0, so it ends as a zero row.
                const double g = k < gamma.columns() ? gamma(t, k) : 0.0;
                if (!(g > 0.0)) continue;
                for (std::size_t j = 0; j < d; ++j) sum[j] += g * embeddings(t, j);
                weight += g;
            }
            // A zero-weight cluster is still kept as a zero row, so the row count equals the
            // number of active clusters. cosineScores then gives that row 0 against every
            // embedding.
            if (weight > 0.0)
                for (double& v : sum) v /= weight;
            else
                std::fill(sum.begin(), sum.end(), 0.0);
            centroids.appendRow(sum);
        }
        // When no cluster passes the epsilon test, the label means are used instead.
        if (!centroids.empty()) return centroids;
    }
    return labelCentroids(embeddings, labels);
}

std::vector<double> meanCentroid(MatrixView<const double> vectors) {
    if (vectors.empty()) return {};
    std::vector<double> mean(vectors.columns(), 0.0);
    for (const auto vector : vectors)
        for (std::size_t j = 0; j < mean.size(); ++j) mean[j] += vector[j];
    for (double& v : mean) v /= static_cast<double>(vectors.rows());
    return mean;
}

namespace {
// Each row divided by its length; rows of length zero (or NaN) as they are.
Matrix<double> unitRows(MatrixView<const double> rows) {
    Matrix<double> units = Matrix<double>::copyOf(rows);
    for (auto row : units) {
        double squared = 0.0;
        for (const double v : row) squared += v * v;
        if (!(squared > 0.0)) continue;
        const double norm = std::sqrt(squared);
        for (double& v : row) v /= norm;
    }
    return units;
}
}  // namespace

// Both sides are normalised once up front, so each score is a plain dot product: a cosine in [-1,
// 1] for non-zero rows, and 0 against a zero row.
Matrix<double> cosineScores(MatrixView<const double> embeddings, MatrixView<const double> centroids) {
    Matrix<double> scores(embeddings.rows(), centroids.rows(), 0.0);
    // Rows of two lengths give no meaningful cosine: every score stays 0.
    if (embeddings.columns() == 0 || embeddings.columns() != centroids.columns()) return scores;
    const Matrix<double> units = unitRows(centroids);
    const Matrix<double> unitEmbeddings = unitRows(embeddings);
    for (std::size_t i = 0; i < unitEmbeddings.rows(); ++i) {
        const auto e = unitEmbeddings[i];
        for (std::size_t k = 0; k < units.rows(); ++k) {
            double dot = 0.0;
            for (std::size_t j = 0; j < e.size(); ++j) dot += e[j] * units(k, j);
            scores(i, k) = dot;
        }
    }
    return scores;
}

// With no centroids every embedding goes to cluster 0. Under a column mismatch every score is 0,
// so every embedding also gets 0.
std::vector<int> nearestCentroidAssignments(MatrixView<const double> embeddings, MatrixView<const double> centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<int>(embeddings.rows(), 0);
    const auto scores = cosineScores(embeddings, centroids);
    std::vector<int> assignments(embeddings.rows(), 0);
    for (std::size_t i = 0; i < scores.rows(); ++i) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < scores.columns(); ++k) {
            // The strict comparison keeps the lowest column on ties. A row whose scores are all
            // NaN keeps its initial 0.
            if (scores(i, k) > best) {
                best = scores(i, k);
                assignments[i] = static_cast<int>(k);
            }
        }
    }
    return assignments;
}

// Builds table[chunk][speaker] from each embedding's chunkIndex and speakerIndex. A later
// embedding with the same chunk and speaker overwrites an earlier one, and negative counts give an
// empty table.
std::vector<std::vector<int>> chunkAssignmentTable(const SegmentationOutput& segmentation,
                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                   const std::vector<int>& assignments, int clusterCount) {
    std::vector<std::vector<int>> table(
        static_cast<std::size_t>(std::max(0, segmentation.numChunks)),
        std::vector<int>(static_cast<std::size_t>(std::max(0, segmentation.numSpeakers)), -2));
    for (std::size_t i = 0; i < timedEmbeddings.size() && i < assignments.size(); ++i) {
        const int chunk = timedEmbeddings[i].chunkIndex;
        const int speaker = timedEmbeddings[i].speakerIndex;
        const int value = assignments[i];
        if (chunk < 0 || chunk >= segmentation.numChunks || speaker < 0 || speaker >= segmentation.numSpeakers)
            continue;
        // A value outside 0 to clusterCount - 1, including -2 from the constrained assignment,
        // leaves the slot at -2.
        if (value < 0 || value >= clusterCount) continue;
        table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = value;
    }
    return table;
}

}  // namespace sonvex
