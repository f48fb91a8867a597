#pragma once

#include <memory>
#include <span>
#include <vector>

#include "SonvexAudio/Core/Logging/AppLogger.hpp"
#include "SonvexAudio/Core/ML/ANEMemoryOptimizer.hpp"

namespace platform::ml {
class MLModel;
}

namespace sonvex {

// Runs the WeSpeaker embedding model once per local speaker of a chunk, with
// the chunk's waveform and that speaker's frame mask.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<const platform::ml::MLModel> embeddingModel);

    // One 256-value embedding per mask, in order, as the model gives it. A
    // mask whose sum is below the threshold gives zeros without a
    // prediction. Masks must all have the first one's length and the
    // "embedding" output at least 256 values (DiarizerError::processingFailed
    // otherwise); audio shorter than the window is repeated to fill it, and
    // the mask frames it covers with it.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const platform::ml::MLModel& wespeakerModel() const { return *wespeakerModel_; }

private:
    std::shared_ptr<const platform::ml::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonvex
