/*
 * Builds an ASRConfig from a Settings value and applies the two floors once, in the constructor,
 * so every accessor just returns a stored value. settings() hands the stored fields back as
 * Settings, and toString() writes them as one log line. Because the stored values already meet
 * both floors, passing settings() back to the constructor gives an equal config under the
 * defaulted operator==. Construction never throws on out-of-range values; it raises them instead.
 */
#include "SonvexAudio/Core/ASR/ASRConfig.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "SonvexAudio/Core/System/FieldText.hpp"

namespace sonvex {

// Delegates to the Settings constructor, so the default config gets the same floors as an explicit
// one.
ASRConfig::ASRConfig() : ASRConfig(Settings{}) {}

// A concurrency of 0 or -3 becomes 1. A minimum gap of 0.2 becomes 0.5, while 0.8 stays. tdtConfig
// is moved out of the by-value settings rather than copied again.
ASRConfig::ASRConfig(Settings settings)
    : sampleRate_(settings.sampleRate),
      tdtConfig_(std::move(settings.tdtConfig)),
      encoderHiddenSize_(settings.encoderHiddenSize),
      parallelChunkConcurrency_(std::max(settings.parallelChunkConcurrency, 1)),
      streamingEnabled_(settings.streamingEnabled),
      streamingThreshold_(settings.streamingThreshold),
      melChunkContextOverride_(settings.melChunkContext),
      dualDecodeArbitration_(settings.dualDecodeArbitration),
      seamGapRepair_(settings.seamGapRepair),
      // A NaN gap falls back to the floor as well.
      seamGapRepairMinGapSeconds_(
          std::isnan(settings.seamGapRepairMinGapSeconds) ? 0.5 : std::max(settings.seamGapRepairMinGapSeconds, 0.5)),
      seamTimingRealignment_(settings.seamTimingRealignment),
      resamplerQuality_(settings.resamplerQuality) {}

// A function-local static is built once, on first call, and shared by reference with every caller.
// The language makes that first initialisation thread-safe.
const ASRConfig& ASRConfig::defaultConfig() {
    static const ASRConfig config{};
    return config;
}

ASRConfig::Settings ASRConfig::settings() const {
    // The designated initialisers must follow the declaration order of Settings, or the build
    // fails.
    return {.sampleRate = sampleRate_,
            .tdtConfig = tdtConfig_,
            .encoderHiddenSize = encoderHiddenSize_,
            .parallelChunkConcurrency = parallelChunkConcurrency_,
            .streamingEnabled = streamingEnabled_,
            .streamingThreshold = streamingThreshold_,
            .melChunkContext = melChunkContextOverride_,
            .dualDecodeArbitration = dualDecodeArbitration_,
            .seamGapRepair = seamGapRepair_,
            .seamGapRepairMinGapSeconds = seamGapRepairMinGapSeconds_,
            .seamTimingRealignment = seamTimingRealignment_,
            .resamplerQuality = resamplerQuality_};
}

std::string ASRConfig::toString() const {
    // The nested TdtConfig prints through its own toString as a single field, and the resampler
    // quality prints through platform::toString.
    return FieldText("ASRConfig")
        .field("sampleRate", sampleRate_)
        .field("tdtConfig", tdtConfig_.toString())
        .field("encoderHiddenSize", encoderHiddenSize_)
        .field("parallelChunkConcurrency", parallelChunkConcurrency_)
        .field("streamingEnabled", streamingEnabled_)
        .field("streamingThreshold", streamingThreshold_)
        .field("melChunkContextOverride", melChunkContextOverride_)
        .field("dualDecodeArbitration", dualDecodeArbitration_)
        .field("seamGapRepair", seamGapRepair_)
        .field("seamGapRepairMinGapSeconds", seamGapRepairMinGapSeconds_)
        .field("seamTimingRealignment", seamTimingRealignment_)
        .field("resamplerQuality", platform::toString(resamplerQuality_))
        .str();
}

}  // namespace sonvex
