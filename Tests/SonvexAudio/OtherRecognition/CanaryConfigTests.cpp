// Canary languages, precisions, the decoder prompt and the recommended
// speech segmentation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryConfig.hpp"
#include "StackedFeatureTestSupport.hpp"

namespace sonvex {
namespace {

// allCases holds the 25 languages in declaration order, from bulgarian to ukrainian.
TEST(CanaryConfigTest, LanguagesAndPrecisionsByRawValue) {
    ASSERT_EQ(allCases<CanaryLanguage>().size(), 25u);
    EXPECT_EQ(allCases<CanaryLanguage>().front(), CanaryLanguage::bulgarian);
    EXPECT_EQ(allCases<CanaryLanguage>().back(), CanaryLanguage::ukrainian);
    // For each sampled language: its code, and the token id that prompts carry for it.
    const std::vector<std::tuple<CanaryLanguage, std::string, std::int32_t>> table = {
        {CanaryLanguage::bulgarian, "bg", 46}, {CanaryLanguage::english, "en", 64},
        {CanaryLanguage::french, "fr", 71},    {CanaryLanguage::german, "de", 78},
        {CanaryLanguage::maltese, "mt", 127},  {CanaryLanguage::polish, "pl", 150},
        {CanaryLanguage::ukrainian, "uk", 192}};
    for (const auto& [language, code, id] : table) {
        EXPECT_EQ(toString(language), code);
        EXPECT_EQ(tokenId(language), id) << code;
        // fromRaw inverts toString for every sampled code.
        EXPECT_EQ(fromRaw<CanaryLanguage>(code), language);
    }
    // Codes and ids are unique, and ids ascend in declaration order.
    for (std::size_t index = 1; index < allCases<CanaryLanguage>().size(); ++index)
        EXPECT_LT(tokenId(allCases<CanaryLanguage>()[index - 1]), tokenId(allCases<CanaryLanguage>()[index]));
    // Parsing is exact. Upper case, full names, an empty string and a trailing space are all
    // refused.
    for (const char* raw : {"EN", "english", "", "en "}) EXPECT_EQ(fromRaw<CanaryLanguage>(raw), std::nullopt) << raw;

    EXPECT_EQ(fromRaw<CanaryPrecision>("fp16"), CanaryPrecision::fp16);
    EXPECT_EQ(fromRaw<CanaryPrecision>("int8"), CanaryPrecision::int8);
    EXPECT_EQ(fromRaw<CanaryPrecision>("int4"), CanaryPrecision::int4);
    // Precision names are case-sensitive as well.
    EXPECT_EQ(fromRaw<CanaryPrecision>("FP16"), std::nullopt);
}

TEST(CanaryConfigTest, PromptsForEveryTrainedPair) {
    const std::vector<std::int32_t> english(CanaryConfig::promptEnTranscribePnc.begin(),
                                            CanaryConfig::promptEnTranscribePnc.end());
    EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::english, CanaryLanguage::english, true), english);
    EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::german, false),
              (std::vector<std::int32_t>{16053, 7, 4, 16, 78, 78, 6, 9, 11, 13}));
    EXPECT_EQ(CanaryConfig::makePrompt(CanaryLanguage::french, CanaryLanguage::english, true),
              (std::vector<std::int32_t>{16053, 7, 4, 16, 71, 64, 5, 9, 11, 13}));
    // Each language is paired with itself and with English in both directions, which are the pairs
    // makePrompt accepts.
    for (const auto language : allCases<CanaryLanguage>()) {
        SCOPED_TRACE(std::string(toString(language)));
        const auto same = CanaryConfig::makePrompt(language, language, true);
        EXPECT_EQ(same[4], tokenId(language));
        EXPECT_EQ(same[5], tokenId(language));
        EXPECT_FALSE(CanaryConfig::isTranslationPrompt(same));
        const auto toEnglish = CanaryConfig::makePrompt(language, CanaryLanguage::english, false);
        const auto fromEnglish = CanaryConfig::makePrompt(CanaryLanguage::english, language, false);
        EXPECT_EQ(toEnglish[4], tokenId(language));
        EXPECT_EQ(fromEnglish[5], tokenId(language));
        // A language paired with English reads as translation unless it is English itself.
        EXPECT_EQ(CanaryConfig::isTranslationPrompt(toEnglish), language != CanaryLanguage::english);
    }
    // A pair without English on either side is refused with a processing error that names both
    // codes.
    stacked_test::expectProcessingFailed(
        [] { CanaryConfig::makePrompt(CanaryLanguage::german, CanaryLanguage::french, true); },
        "canary-1b-v2 only supports translation to or from English; de\u2192fr is not a trained task");
    stacked_test::expectProcessingFailed(
        [] { CanaryConfig::makePrompt(CanaryLanguage::polish, CanaryLanguage::ukrainian, false); },
        "canary-1b-v2 only supports translation to or from English; pl\u2192uk is not a trained task");
    // Short prompts never read as translation.
    EXPECT_FALSE(CanaryConfig::isTranslationPrompt({1, 2, 3, 4, 5}));
    // Six tokens whose positions 4 and 5 differ read as translation. Five tokens have no position
    // 5, which fits the short-prompt rule above.
    EXPECT_TRUE(CanaryConfig::isTranslationPrompt({1, 2, 3, 4, 5, 6}));
}

TEST(CanaryConfigTest, RecommendedSegmentation) {
    // The argument becomes minSilenceDuration, while every other field is fixed.
    const auto config = CanaryConfig::vadSegmentation(0.5);
    EXPECT_EQ(config.minSpeechDuration, 0.15);
    EXPECT_EQ(config.minSilenceDuration, 0.5);
    // An infinite maxSpeechDuration puts no cap on the length of a speech segment.
    EXPECT_TRUE(std::isinf(config.maxSpeechDuration));
    EXPECT_GT(config.maxSpeechDuration, 0.0);
    EXPECT_EQ(config.speechPadding, 0.1);
    EXPECT_EQ(config.silenceThresholdForSplit, 0.3f);
    // No fixed negative threshold is set, only an offset of 0.15.
    EXPECT_EQ(config.negativeThreshold, std::nullopt);
    EXPECT_EQ(config.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(config.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);
    // invalidField returning nullopt means the recommended config passes its own validation.
    EXPECT_EQ(config.invalidField(), std::nullopt);
    EXPECT_EQ(CanaryConfig::vadSegmentation(0.0).minSilenceDuration, 0.0);
    // Negative durations and NaN are refused with ASRError, while zero is accepted.
    for (const double bad : {-0.001, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(CanaryConfig::vadSegmentation(bad), ASRError) << bad;
    }
}

}  // namespace
}  // namespace sonvex
