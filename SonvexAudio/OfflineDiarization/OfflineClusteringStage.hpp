#pragma once

#include <optional>
#include <vector>

#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/SpeakerCountConstraints.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/VBxOutput.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"
#include "SonvexAudio/OfflineDiarization/TimedEmbedding.hpp"

// The steps of the clustering stage that work on plain numbers.
namespace sonvex {

SpeakerCountConstraints resolveSpeakerCountConstraints(std::optional<int> numSpeakers, std::optional<int> minSpeakers,
                                                       std::optional<int> maxSpeakers, int available);

// Per embedding the centroid column, at most one embedding of a chunk per
// column; -2 for a row left without one.
std::vector<int> constrainedChunkAssignment(MatrixView<const double> scores, const std::vector<int>& chunkIndices);

// Positions whose values are all finite; all positions when none is.
std::vector<std::size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);
Matrix<double> computeCentroids(MatrixView<const double> embeddings, const VBxOutput& vbxOutput,
                                const std::vector<int>& labels);
Matrix<double> labelCentroids(MatrixView<const double> embeddings, const std::vector<int>& labels);
std::vector<double> meanCentroid(MatrixView<const double> vectors);
Matrix<double> cosineScores(MatrixView<const double> embeddings, MatrixView<const double> centroids);
std::vector<int> nearestCentroidAssignments(MatrixView<const double> embeddings, MatrixView<const double> centroids);
std::vector<std::vector<int>> chunkAssignmentTable(const SegmentationOutput& segmentation,
                                                   const std::vector<TimedEmbedding>& timedEmbeddings,
                                                   const std::vector<int>& assignments, int clusterCount);

}  // namespace sonvex
