/*
 * Holds the rescorer's switches, the process-wide default set and the length-adaptive
 * context-biasing weight. `defaultConfig` builds its value once, on first call, from
 * ContextBiasingConstants. `adaptiveCbw` scales a base weight by a term's CTC token count: it
 * tapers short terms, boosts long terms logarithmically and leaves the rest unchanged.
 */
#include "SonvexAudio/Vocabulary/VocabularyRescorerConfig.hpp"

#include "SonvexAudio/Vocabulary/ContextBiasingConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sonvex {

VocabularyRescorerConfig::VocabularyRescorerConfig(bool useAdaptiveThresholds, std::int64_t referenceTokenCount,
                                                   std::int64_t shortTermCbwTaperPivot, float shortTermCbwTaperExponent,
                                                   float spotterRescueMinSimilarity,
                                                   float spotterRescueMultiWordMinSimilarity, bool spotterRescueEnabled,
                                                   bool confidentWordBiasGate)
    : useAdaptiveThresholds(useAdaptiveThresholds),
      referenceTokenCount(referenceTokenCount),
      shortTermCbwTaperPivot(shortTermCbwTaperPivot),
      shortTermCbwTaperExponent(shortTermCbwTaperExponent),
      spotterRescueMinSimilarity(spotterRescueMinSimilarity),
      spotterRescueMultiWordMinSimilarity(spotterRescueMultiWordMinSimilarity),
      spotterRescueEnabled(spotterRescueEnabled),
      confidentWordBiasGate(confidentWordBiasGate) {}

const VocabularyRescorerConfig& VocabularyRescorerConfig::defaultConfig() {
    using Constants = ContextBiasingConstants;
    // Function-local static: initialised once, on the first call, and thread-safe under C++11. The
    // constants are read only at that moment, and the confident-word gate is always on in this
    // default.
    static const VocabularyRescorerConfig config(
        Constants::defaultUseAdaptiveThresholds, Constants::defaultReferenceTokenCount,
        Constants::defaultShortTermCbwTaperPivot(), Constants::defaultShortTermCbwTaperExponent(),
        Constants::defaultSpotterRescueMinSimilarity(), Constants::defaultSpotterRescueMultiWordMinSimilarity(),
        Constants::defaultSpotterRescueEnabled(), true);
    return config;
}

float VocabularyRescorerConfig::adaptiveCbw(float baseCbw, int tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const std::int64_t pivot = shortTermCbwTaperPivot;
    // A pivot below 2 turns the taper off. For example, pivot 4, exponent 2 and count 2 give a
    // fraction of 0.5, so the weight is baseCbw × 0.25. A count of 0 is treated as 1.
    if (pivot >= 2 && tokenCount < pivot) {
        const float fraction = static_cast<float>(std::max(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    // A reference below 1 would divide by zero and boost every term without
    // bound.
    const std::int64_t reference = std::max<std::int64_t>(referenceTokenCount, 1);
    // For example, reference 8 and count 16 give log2(2) = 1, so the weight is baseCbw × 1.3;
    // count 32 gives baseCbw × 1.6. A count equal to the reference keeps baseCbw.
    if (tokenCount > reference)
        return baseCbw * (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(reference)));
    return baseCbw;
}

}  // namespace sonvex
