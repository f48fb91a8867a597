/*
 * Maps each Canary language to its code and its prompt token through one table indexed by the
 * enum's value. It builds the decoder prompt and the speech-segmentation settings from the
 * CanaryConfig constants. makePrompt rejects pairs in which neither side is English before it
 * builds the ten ids, and isTranslationPrompt reads back the two language slots that makePrompt
 * fills.
 */
#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "SonvexAudio/Core/Results/ASRError.hpp"

namespace sonvex {
namespace {

struct LanguageRow {
    std::string_view code;
    std::int32_t tokenId;
};

// In declaration order of CanaryLanguage.
constexpr std::array<LanguageRow, 25> languageRows = {{
    {"bg", 46},  {"hr", 58},  {"cs", 59},  {"da", 60},  {"nl", 62},  {"en", 64},  {"et", 66},  {"fi", 70},  {"fr", 71},
    {"de", 78},  {"el", 79},  {"hu", 89},  {"it", 99},  {"lv", 117}, {"lt", 120}, {"mt", 127}, {"pl", 150}, {"pt", 151},
    {"ro", 154}, {"ru", 157}, {"sk", 167}, {"sl", 168}, {"es", 171}, {"sv", 175}, {"uk", 192},
}};

// The enum's value is the row index, so the rows must follow the enumerator order.
const LanguageRow& rowOf(CanaryLanguage language) noexcept { return languageRows[static_cast<std::size_t>(language)]; }

}  // namespace

std::string_view toString(CanaryLanguage language) noexcept { return rowOf(language).code; }

std::int32_t tokenId(CanaryLanguage language) noexcept { return rowOf(language).tokenId; }

namespace CanaryConfig {

std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc) {
    const auto sourceCode = toString(source);
    const auto targetCode = toString(target);
    // Comparing codes lets same-language transcription through for every language; French to
    // English passes, French to German throws.
    if (sourceCode != targetCode && sourceCode != "en" && targetCode != "en") {
        throw ASRError::processingFailed("canary-1b-v2 only supports translation to or from English; " +
                                         std::string(sourceCode) + "\u2192" + std::string(targetCode) +
                                         " is not a trained task");
    }
    // English to English with pnc gives bosId 4 and token 64 twice, the same ids as
    // promptEnTranscribePnc.
    return {16053, 7, bosId, 16, tokenId(source), tokenId(target), pnc ? 5 : 6, 9, 11, 13};
}

VadSegmentationConfig vadSegmentation(double minSilence) {
    // The test is negated so that NaN, which fails every comparison, is rejected as well.
    if (!(minSilence >= 0.0)) {
        throw ASRError::processingFailed("Canary minimum silence must be zero or more seconds, not " +
                                         std::to_string(minSilence));
    }
    VadSegmentationConfig config;
    config.minSpeechDuration = 0.15;
    config.minSilenceDuration = minSilence;
    config.maxSpeechDuration = std::numeric_limits<double>::infinity();
    config.speechPadding = 0.1;
    config.silenceThresholdForSplit = 0.3f;
    config.negativeThreshold = std::nullopt;
    config.negativeThresholdOffset = 0.15f;
    config.minSilenceAtMaxSpeech = 0.098;
    config.useMaxPossibleSilenceAtMaxSpeech = true;
    return config;
}

bool isTranslationPrompt(const std::vector<std::int32_t>& prompt) noexcept {
    // The size check keeps indices 4 and 5 in range; a shorter prompt counts as transcription.
    return prompt.size() > 5 && prompt[promptSourceLangIndex] != prompt[promptTargetLangIndex];
}

}  // namespace CanaryConfig
}  // namespace sonvex
