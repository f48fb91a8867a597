#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "SonvexAudio/OfflineDiarization/SegmentationOutput.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

class ANEMemoryOptimizer;
class AudioSampleSource;

// Runs the segmentation model over a whole recording in overlapping windows
// (window length and hop from the settings), batched, and decodes every
// frame's powerset scores into log-probabilities and three local speakers'
// activity. Each decoded window is also handed to an optional chunk
// handler as soon as it is ready; a handler answering true gets no more.
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    OfflineSegmentationProcessor();

    // The classes of the segmentation model: which local speakers each one
    // marks as active.
    const std::vector<std::vector<int>>& powerset() const noexcept { return powerset_; }

    // Throws noSpeechDetected for an empty recording, processingFailed for a
    // model whose output cannot be decoded (including one that returns fewer
    // windows than it was given), the source's and model's errors unchanged,
    // and platform::CancellationError once `stopToken` asks to stop.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stopToken = {}) const;

    static void writeProfilingLine(std::string_view message);

    // Throws processingFailed "segmentation model does not take windows of
    // <n> samples" when the model's "audio" input refuses a window of that
    // length, so that nothing that size is allocated for it.
    static void requireWindowLength(const platform::ml::MLModel& segmentationModel, std::int64_t samples);

private:
    AppLogger logger_{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::vector<int>> powerset_;
};

}  // namespace sonvex
