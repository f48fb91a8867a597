#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "SonvexAudio/Core/Diarization/TimedSpeakerSegment.hpp"
#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/Math/Matrix.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"

namespace sonvex {

// Turns per-window speaker activity and the windows' global speaker
// assignments into sorted speaker turns on the recording's timeline.
class OfflineReconstruction {
public:
    // (start seconds, end seconds) -> an embedding of that stretch, if any.
    using Reembed = std::function<std::optional<std::vector<float>>(double, double)>;

    OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger = AppLogger("OfflineReconstruction"));

    // `chunkAssignments` holds one row per window, the global speaker of each
    // local speaker or -2. Never fails; degenerate input gives no segments.
    std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int>>& chunkAssignments,
                                                 MatrixView<const double> centroids, const Reembed& reembed = {}) const;

    // The mean embedding of every speaker id.
    static std::unordered_map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

    // Runs [first, end) of frames with exactly one estimated speaker and no
    // votes at all, lasting at least `minDuration` seconds.
    static std::vector<std::pair<int, int>> zeroVoteRuns(const std::vector<int>& speakerCounts,
                                                         MatrixView<const double> activationSums, double frameDuration,
                                                         double minDuration);
    // The centroid closest in cosine and every cosine, or nothing when the
    // comparison is not meaningful.
    static std::optional<std::pair<int, std::vector<double>>> bestCentroidByCosine(const std::vector<double>& vector,
                                                                                   MatrixView<const double> centroids);
    static std::vector<TimedSpeakerSegment> mergeGaps(std::vector<TimedSpeakerSegment> segments, double maxGap);
    std::vector<TimedSpeakerSegment> finalizeSegments(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> makeExclusive(const std::vector<TimedSpeakerSegment>& segments) const;
    static bool segmentPrecedes(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b);

private:
    void applyZeroVoteReembedding(std::vector<std::vector<int>>& activeSpeakers, const std::vector<int>& speakerCounts,
                                  MatrixView<const double> activationSums, MatrixView<const double> centroids,
                                  const Reembed& reembed, double frameDuration) const;

    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace sonvex
