#pragma once

#include <memory>
#include <span>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"

namespace platform::ml {
class MLModel;
class MLFeatureProvider;
}  // namespace platform::ml

namespace sonvex {

// Runs the pyannote segmentation model on one analysis chunk and turns its
// per-frame powerset scores into on/off activity of three local speakers.
class SegmentationProcessor {
public:
    // [batch][frame][speaker], one batch entry, values 0 or 1.
    using Segments = std::vector<std::vector<std::vector<float>>>;
    static constexpr int localSpeakers = 3;

    struct Result {
        Segments segments;
        std::shared_ptr<platform::ml::MLFeatureProvider> featureProvider;
    };

    // The chunk is zero-padded (or cut) to chunkSize samples. Throws
    // DiarizerError::processingFailed when "segments" is missing, has a rank
    // below 3 or fewer values than its shape claims; model and array errors
    // pass through.
    Result getSegments(std::span<const float> audioChunk, const platform::ml::MLModel& segmentationModel,
                       std::int64_t chunkSize);

    // The powerset table: the local speakers active in each class.
    static std::vector<std::vector<int>> powerset();

private:
    AppLogger logger_{"Segmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonvex
