#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonvex {

// The fixed numbers of context biasing (biasing recognition towards a custom
// vocabulary) in one place, the defaults operators may override through the
// environment (read anew at every access), and the vocabulary-size tiers of
// the rescorer's defaults.
struct ContextBiasingConstants {
    // Token id that matches any frame in a keyword's token list.
    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float confidentWordMinConfidence = 0.99f;
    static constexpr float closeSpellingSimilarity = 0.8f;
    // The base context-biasing weight; the boosting session's own default
    // comes from rescorerConfig() and is higher.
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int largeVocabThreshold = 10;
    static constexpr int extraLargeVocabThreshold = 100;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;

    // "SONVEX_CBW_TAPER_PIVOT" (integer), else 1.
    static std::int64_t defaultShortTermCbwTaperPivot();
    // "SONVEX_CBW_TAPER_EXP" (number), else 2.0.
    static float defaultShortTermCbwTaperExponent();
    // "SONVEX_SPOTTER_MIN_SIM" (number), else 0.3.
    static float defaultSpotterRescueMinSimilarity();
    // "SONVEX_SPOTTER_MIN_SIM_MULTI" (number), else 0.5.
    static float defaultSpotterRescueMultiWordMinSimilarity();
    // "SONVEX_SPOTTER_RESCUE" (switch word), else true.
    static bool defaultSpotterRescueEnabled();

    struct VocabSizeConfig {
        float minSimilarity = 0.5f;
        float cbw = 4.5f;
        bool operator==(const VocabSizeConfig&) const = default;
    };
    // Up to 10 terms (also 0 and fewer): 0.5; up to 100: 0.55; more: 0.6;
    // cbw 4.5 throughout.
    static VocabSizeConfig rescorerConfig(int vocabSize);

    // A variable as an optional sign and decimal digits fitting 64 bits.
    static std::optional<std::int64_t> environmentInt(const char* name);
    // A variable as the C library reads a float in the C locale, the whole
    // value and nothing around it.
    static std::optional<float> environmentFloat(const char* name);
    // A variable lower-cased: "1", "true", "yes", "on" or "0", "false",
    // "no", "off".
    static std::optional<bool> environmentBool(const char* name);

    // The same readings of a value, for callers that hold the text.
    static std::optional<std::int64_t> parseInt(const std::string_view& value);
    static std::optional<float> parseFloat(const std::string_view& value);
    static std::optional<bool> parseBool(const std::string_view& value);
};

}  // namespace sonvex
