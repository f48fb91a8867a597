#include "SonvexAudio/Core/ASR/ASRConfig.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sonvex {

ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, std::int64_t streamingThreshold, std::optional<bool> melChunkContext,
                     bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment, AudioConverter::ResamplerQuality resamplerQuality)
    : sampleRate_(sampleRate),
      tdtConfig_(std::move(tdtConfig)),
      encoderHiddenSize_(encoderHiddenSize),
      parallelChunkConcurrency_(std::max(parallelChunkConcurrency, 1)),
      streamingEnabled_(streamingEnabled),
      streamingThreshold_(streamingThreshold),
      melChunkContextOverride_(melChunkContext),
      dualDecodeArbitration_(dualDecodeArbitration),
      seamGapRepair_(seamGapRepair),
      // A NaN gap falls back to the floor as well.
      seamGapRepairMinGapSeconds_(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                         : std::max(seamGapRepairMinGapSeconds, 0.5)),
      seamTimingRealignment_(seamTimingRealignment),
      resamplerQuality_(resamplerQuality) {}

const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config{};
    return config;
}

}  // namespace sonvex
