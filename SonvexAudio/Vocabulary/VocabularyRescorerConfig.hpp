#pragma once

#include <cstdint>

namespace sonvex {

// The vocabulary rescorer's switches (VocabularyRescorer::Config). No
// validation: a reference token count below 1 reads as 1.
struct VocabularyRescorerConfig {
    bool useAdaptiveThresholds;
    // Terms with more CTC tokens than this get a larger boost.
    std::int64_t referenceTokenCount;
    // Terms with fewer tokens than a pivot of 2 or more get a smaller boost.
    std::int64_t shortTermCbwTaperPivot;
    float shortTermCbwTaperExponent;
    float spotterRescueMinSimilarity;
    float spotterRescueMultiWordMinSimilarity;
    bool spotterRescueEnabled;
    // Caps the boost at 0 for candidates far from confidently heard words.
    bool confidentWordBiasGate;

    VocabularyRescorerConfig(bool useAdaptiveThresholds, std::int64_t referenceTokenCount,
                             std::int64_t shortTermCbwTaperPivot, float shortTermCbwTaperExponent,
                             float spotterRescueMinSimilarity, float spotterRescueMultiWordMinSimilarity,
                             bool spotterRescueEnabled, bool confidentWordBiasGate);

    // The ContextBiasingConstants defaults, the environment read once per
    // process on first use ("SONVEX_CBW_TAPER_PIVOT", "SONVEX_CBW_TAPER_EXP",
    // "SONVEX_SPOTTER_MIN_SIM", "SONVEX_SPOTTER_MIN_SIM_MULTI",
    // "SONVEX_SPOTTER_RESCUE"); later changes of the environment do not
    // reach it.
    static const VocabularyRescorerConfig& defaultConfig();

    // The context-biasing weight for a term of `tokenCount` CTC tokens: the
    // short-term taper baseCbw × (max(count, 1) / pivot)^exponent below a
    // pivot of at least 2, else the long-term boost
    // baseCbw × (1 + 0.3 log2(count / reference)) above the reference count,
    // else baseCbw. Float arithmetic throughout.
    float adaptiveCbw(float baseCbw, int tokenCount) const;

    bool operator==(const VocabularyRescorerConfig&) const = default;
};

}  // namespace sonvex
