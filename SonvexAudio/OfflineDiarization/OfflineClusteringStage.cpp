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
    int upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : available;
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

std::vector<int> constrainedChunkAssignment(const std::vector<std::vector<double>>& scores,
                                            const std::vector<int>& chunkIndices) {
    std::vector<int> result(scores.size(), -2);
    std::map<int, std::vector<std::size_t>> groups;
    for (std::size_t row = 0; row < scores.size() && row < chunkIndices.size(); ++row)
        groups[chunkIndices[row]].push_back(row);
    for (const auto& [chunk, rows] : groups) {
        std::vector<std::vector<double>> sub;
        sub.reserve(rows.size());
        for (const auto row : rows) sub.push_back(scores[row]);
        const auto columns = maximumScoreAssignment(sub);
        for (std::size_t i = 0; i < rows.size() && i < columns.size(); ++i)
            result[rows[i]] = columns[i] < 0 ? -2 : columns[i];
    }
    return result;
}

std::vector<std::size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& values = embeddings[i].embedding256;
        if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) indices.push_back(i);
    }
    if (indices.empty())
        for (std::size_t i = 0; i < embeddings.size(); ++i) indices.push_back(i);
    return indices;
}

std::vector<std::vector<double>> labelCentroids(const std::vector<std::vector<double>>& embeddings,
                                                const std::vector<int>& labels) {
    if (embeddings.empty() || labels.size() != embeddings.size()) return {};
    std::map<int, std::pair<std::vector<double>, int>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        auto& [sum, count] = sums[labels[i]];
        if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
        for (std::size_t j = 0; j < sum.size() && j < embeddings[i].size(); ++j) sum[j] += embeddings[i][j];
        ++count;
    }
    std::vector<std::vector<double>> centroids;
    for (auto& [label, entry] : sums) {
        for (double& v : entry.first) v /= entry.second;
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

std::vector<std::vector<double>> computeCentroids(const std::vector<std::vector<double>>& embeddings,
                                                  const VBxOutput& vbxOutput, const std::vector<int>& labels) {
    if (embeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        const std::size_t d = embeddings.front().size();
        std::vector<std::vector<double>> centroids;
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            if (!(vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon)) continue;
            std::vector<double> sum(d, 0.0);
            double weight = 0.0;
            for (std::size_t t = 0; t < embeddings.size() && t < vbxOutput.gamma.size(); ++t) {
                const double g = k < vbxOutput.gamma[t].size() ? vbxOutput.gamma[t][k] : 0.0;
                if (!(g > 0.0)) continue;
                for (std::size_t j = 0; j < d && j < embeddings[t].size(); ++j) sum[j] += g * embeddings[t][j];
                weight += g;
            }
            if (weight > 0.0)
                for (double& v : sum) v /= weight;
            else
                std::fill(sum.begin(), sum.end(), 0.0);
            centroids.push_back(std::move(sum));
        }
        if (!centroids.empty()) return centroids;
    }
    return labelCentroids(embeddings, labels);
}

std::vector<double> meanCentroid(const std::vector<std::vector<double>>& vectors) {
    if (vectors.empty()) return {};
    std::vector<double> mean(vectors.front().size(), 0.0);
    for (const auto& vector : vectors)
        for (std::size_t j = 0; j < mean.size() && j < vector.size(); ++j) mean[j] += vector[j];
    for (double& v : mean) v /= static_cast<double>(vectors.size());
    return mean;
}

namespace {
std::vector<double> unitLength(const std::vector<double>& vector) {
    double squared = 0.0;
    for (const double v : vector) squared += v * v;
    if (!(squared > 0.0)) return vector;
    const double norm = std::sqrt(squared);
    std::vector<double> scaled(vector);
    for (double& v : scaled) v /= norm;
    return scaled;
}
}  // namespace

std::vector<std::vector<double>> cosineScores(const std::vector<std::vector<double>>& embeddings,
                                              const std::vector<std::vector<double>>& centroids) {
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& centroid : centroids) units.push_back(unitLength(centroid));
    std::vector<std::vector<double>> scores(embeddings.size(), std::vector<double>(centroids.size(), 0.0));
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto e = unitLength(embeddings[i]);
        for (std::size_t k = 0; k < units.size(); ++k) {
            if (e.empty() || e.size() != units[k].size()) continue;
            double dot = 0.0;
            for (std::size_t j = 0; j < e.size(); ++j) dot += e[j] * units[k][j];
            scores[i][k] = dot;
        }
    }
    return scores;
}

std::vector<int> nearestCentroidAssignments(const std::vector<std::vector<double>>& embeddings,
                                            const std::vector<std::vector<double>>& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<int>(embeddings.size(), 0);
    const auto scores = cosineScores(embeddings, centroids);
    std::vector<int> assignments(embeddings.size(), 0);
    for (std::size_t i = 0; i < scores.size(); ++i) {
        double best = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < scores[i].size(); ++k) {
            if (scores[i][k] > best) {
                best = scores[i][k];
                assignments[i] = static_cast<int>(k);
            }
        }
    }
    return assignments;
}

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
        if (value < 0 || value >= clusterCount) continue;
        table[static_cast<std::size_t>(chunk)][static_cast<std::size_t>(speaker)] = value;
    }
    return table;
}

}  // namespace sonvex
