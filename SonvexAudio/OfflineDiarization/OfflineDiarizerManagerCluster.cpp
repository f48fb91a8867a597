// The second half of a whole-recording run: clustering, assignment,
// reconstruction and the optional exports.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "SonvexAudio/Core/Audio/AudioSampleSource.hpp"
#include "SonvexAudio/Core/System/Elapsed.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/AHCClustering.hpp"
#include "SonvexAudio/OfflineDiarization/Clustering/VBxClustering.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineClusteringStage.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineReconstruction.hpp"

namespace sonvex {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the shortest %g text that reads back to exactly the same double, trying 1 to 17
// significant digits; e.g. 0.25 fails at one digit ("0.2") and stops at "0.25". NaN never compares
// equal, so it falls through to to_string.
std::string shortest(double value) {
    for (int precision = 1; precision <= 17; ++precision) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) return text;
    }
    return std::to_string(value);
}

}  // namespace

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    // Works on a copy of the models optional taken once at entry.
    const std::optional<OfflineDiarizerModels> loaded = models();
    if (!loaded) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto start = Clock::now();
    const PLDATransform plda(loaded->pldaRhoModel, loaded->pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    // With no timed embeddings there is nothing to cluster, and this is reported as no speech
    // detected.
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    Matrix<double> all;
    // Row width comes from the first embedding; every entry, finite or not, goes into all, which
    // later drives the assignment of every chunk.
    all.reserveRows(timed.size(), timed.front().embedding256.size());
    for (const auto& entry : timed) all.appendRow(entry.embedding256);
    const auto clusteringStart = Clock::now();

    // Only rows that finiteEmbeddingIndices returns feed clustering; the other rows are still
    // assigned to a centroid further down.
    const auto valid = finiteEmbeddingIndices(timed);
    logger_.debug("Clustering will use " + std::to_string(valid.size()) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");
    Matrix<double> validEmbeddings, validProjections;
    for (const auto index : valid) {
        validEmbeddings.appendRow(std::span<const double>(all[index]));
        validProjections.appendRow(timed[index].rho128);
    }

    const auto& settings = config_.clustering;
    std::vector<int> labels;
    // AHC runs only with at least two rows; a single valid embedding forms cluster 0 on its own,
    // and none leaves labels empty.
    if (validEmbeddings.rows() >= 2)
        labels = AHCClustering{}.cluster(validEmbeddings, settings.threshold);
    else if (validEmbeddings.rows() == 1)
        labels = {0};

    VBxOutput vbx;
    if (!validProjections.empty() && !labels.empty()) {
        std::optional<SpeakerCountConstraints> constraints;
        // Speaker-count constraints exist only when at least one of the three settings is given,
        // and they are resolved against the number of valid embeddings.
        if (settings.numSpeakers || settings.minSpeakers || settings.maxSpeakers)
            constraints =
                resolveSpeakerCountConstraints(settings.numSpeakers, settings.minSpeakers, settings.maxSpeakers,
                                               static_cast<int>(validEmbeddings.rows()));
        const VBxClustering clustering(
            VBxClustering::Settings{config_.vbx.maxIterations, config_.vbx.convergenceTolerance, settings.warmStartFa,
                                    settings.warmStartFb},
            plda.phiParameters());
        // VBx refines the AHC labels from the rho128 projections; the count bounds are then
        // enforced with the 256-value embeddings.
        vbx = clustering.enforceSpeakerCountBounds(clustering.run(validProjections, labels), validEmbeddings,
                                                   constraints);
    } else {
        vbx.hardClusters = {labels};
        // Without VBx, numClusters is the highest label plus one; e.g. labels {0, 2, 1} give 3,
        // and empty labels give 0.
        vbx.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    }

    std::vector<int> chunkIndices;
    chunkIndices.reserve(timed.size());
    for (const auto& entry : timed) chunkIndices.push_back(entry.chunkIndex);
    auto centroids = computeCentroids(validEmbeddings, vbx, labels);
    // If no centroid comes back, one centroid from meanCentroid over all rows is used instead, so
    // every chunk lands in the same cluster.
    if (centroids.empty()) {
        centroids = Matrix<double>();
        centroids.appendRow(meanCentroid(all));
    }

    // Constrained assignment, which also receives each entry's chunk index, is chosen only when it
    // is enabled, VBx did not adjust the count, and there are at least two centroids. Otherwise
    // each row goes to its nearest centroid.
    const std::vector<int> assignments = settings.constrainedAssignment && !vbx.wasAdjusted && centroids.rows() >= 2
                                             ? constrainedChunkAssignment(cosineScores(all, centroids), chunkIndices)
                                             : nearestCentroidAssignments(all, centroids);
    const auto table =
        chunkAssignmentTable(prepared.segmentation, timed, assignments, static_cast<int>(centroids.rows()));
    // Clustering time stops here, so reconstruction and the exports count as post-processing.
    const double clusteringSeconds = secondsSince(clusteringStart);

    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + shortest(clusteringSeconds) + "s with no assignments");
    } else {
        // The ordered map lists clusters by id; e.g. assignments {1, 0, 1} log as "0: 1, 1: 2".
        std::map<int, int> histogram;
        for (const int value : assignments) ++histogram[value];
        std::string pairs;
        for (const auto& [value, count] : histogram)
            pairs += (pairs.empty() ? "" : ", ") + std::to_string(value) + ": " + std::to_string(count);
        logger_.debug("Clustering completed in " + shortest(clusteringSeconds) + "s with " +
                      std::to_string(centroids.rows()) + " centroids (assignment histogram: [" + pairs + "])");
    }

    OfflineReconstruction::Reembed reembed;
    std::optional<OfflineEmbeddingExtractor> extractor;
    // Re-embedding needs the option enabled, at least one centroid and an audio source kept in
    // prepared; otherwise reembed stays empty.
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && prepared.audioSource) {
        extractor.emplace(loaded->fbankModel, loaded->embeddingModel, plda, config_);
        // The lambda captures extractor by reference, so it stays valid only while this call is
        // running; reconstruct uses it before cluster returns.
        reembed = [&extractor, source = prepared.audioSource](double from, double to) {
            return extractor->embedSpanIfPossible(*source, from, to);
        };
    }
    const OfflineReconstruction reconstruction(config_, AppLogger("OfflineReconstruction"));
    auto segments = reconstruction.reconstruct(prepared.segmentation, table, centroids, reembed);
    auto speakerDatabase = OfflineReconstruction::buildSpeakerDatabase(segments);

    if (config_.export_.embeddingsPath) exportEmbeddings(timed, assignments, *config_.export_.embeddingsPath);
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    if (config_.exposeChunkEmbeddings) chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments);

    const double total = secondsSince(start);
    // Post-processing is the remaining wall time of prepare plus cluster after segmentation,
    // embedding and clustering; e.g. 10 + 2 - 4 - 5 - 1 gives 2 seconds.
    double postProcessing = prepared.prepareWallSeconds + total - prepared.segmentationSeconds -
                            prepared.embeddingExtractionSeconds - clusteringSeconds;
    // A negative or NaN result is clamped to zero, since !(x >= 0) is true for both.
    if (!(postProcessing >= 0.0)) postProcessing = 0.0;
    DiarizationResult result;
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    result.chunkEmbeddings = std::move(chunkEmbeddings);
    result.timings =
        PipelineTimings(loaded->compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
                        prepared.embeddingExtractionSeconds, clusteringSeconds, postProcessing);
    return result;
}

}  // namespace sonvex
