/*
 * Checks ASRConfig, built from a settings struct with designated initialisers and read back
 * through accessors. The constructor raises parallel chunk concurrency to at least 1 and the
 * minimum seam gap to at least 0.5 s, with NaN becoming 0.5, while TdtConfig values pass through
 * unchecked. settings() returns a struct that rebuilds an equal config, and toString renders every
 * field on one line for logs.
 */
#include "SonvexAudio/Core/ASR/ASRConfig.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonvex {
namespace {

// Pins the defaults, e.g. a streaming threshold of 480000 samples, which is 30 s at 16 kHz.
TEST(ASRConfig, DefaultsMatchTheDocumentedValues) {
    const auto& config = ASRConfig::defaultConfig();
    EXPECT_EQ(config.sampleRate(), 16000);
    EXPECT_EQ(config.encoderHiddenSize(), 1024);
    EXPECT_EQ(config.parallelChunkConcurrency(), 4);
    EXPECT_TRUE(config.streamingEnabled());
    EXPECT_EQ(config.streamingThreshold(), 480000);
    EXPECT_FALSE(config.melChunkContextOverride().has_value());
    // With no override set, mel chunk context reads as on.
    EXPECT_TRUE(config.melChunkContext());
    EXPECT_FALSE(config.dualDecodeArbitration());
    EXPECT_TRUE(config.seamGapRepair());
    EXPECT_EQ(config.seamGapRepairMinGapSeconds(), 0.5);
    EXPECT_TRUE(config.seamTimingRealignment());
    EXPECT_EQ(config.resamplerQuality(), AudioConverter::ResamplerQuality::balanced);
    // A default-constructed config equals defaultConfig() field for field.
    EXPECT_EQ(config, ASRConfig());

    const auto& tdt = TdtConfig::defaultConfig();
    EXPECT_EQ(config.tdtConfig(), tdt);
    EXPECT_TRUE(tdt.includeTokenDuration);
    EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
    EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(tdt.blankId, 8192);
    EXPECT_EQ(tdt.boundarySearchFrames, 20);
    EXPECT_EQ(tdt.maxTokensPerChunk, 150);
    EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
}

TEST(ASRConfig, ConcurrencyAndSeamGapAreRaisedToTheirFloors) {
    // Values below 1, including 0 and -3, become 1; values at or above 1 are kept.
    const std::pair<int, int> concurrency[] = {{0, 1}, {-3, 1}, {1, 1}, {8, 8}};
    for (auto [given, held] : concurrency)
        EXPECT_EQ(ASRConfig({.parallelChunkConcurrency = given}).parallelChunkConcurrency(), held) << given;

    // Anything under 0.5 s becomes 0.5, negative values and NaN included; 2.0 is kept as given.
    const std::pair<double, double> gaps[] = {
        {0.2, 0.5}, {2.0, 2.0}, {-1.0, 0.5}, {std::numeric_limits<double>::quiet_NaN(), 0.5}, {0.5, 0.5}};
    for (auto [given, held] : gaps)
        EXPECT_EQ(ASRConfig({.seamGapRepairMinGapSeconds = given}).seamGapRepairMinGapSeconds(), held) << given;
}

TEST(ASRConfig, MelChunkContextFollowsTheOverride) {
    // The melChunkContext setting fills the optional override: absent reads as on, and a given
    // value is returned both by melChunkContext and by melChunkContextOverride.
    EXPECT_TRUE(ASRConfig({.melChunkContext = std::nullopt}).melChunkContext());
    EXPECT_FALSE(ASRConfig({.melChunkContext = false}).melChunkContext());
    EXPECT_TRUE(ASRConfig({.melChunkContext = true}).melChunkContext());
    EXPECT_EQ(ASRConfig({.melChunkContext = false}).melChunkContextOverride(), false);
}

TEST(ASRConfig, SettingsRebuildAnEqualConfiguration) {
    const ASRConfig config({.sampleRate = 8000,
                            .encoderHiddenSize = 512,
                            .parallelChunkConcurrency = 3,
                            .streamingEnabled = false,
                            .streamingThreshold = 7,
                            .melChunkContext = false,
                            .dualDecodeArbitration = true,
                            .seamGapRepair = false,
                            .seamGapRepairMinGapSeconds = 0.75,
                            .seamTimingRealignment = false,
                            .resamplerQuality = AudioConverter::ResamplerQuality::best});
    // Rebuilding from settings() gives an equal config. Editing one nested field changes only that
    // field, and the streaming threshold of 7 survives.
    EXPECT_EQ(ASRConfig(config.settings()), config);
    auto changed = config.settings();
    changed.tdtConfig.blankId = 1024;
    EXPECT_EQ(ASRConfig(changed).tdtConfig().blankId, 1024);
    EXPECT_EQ(ASRConfig(changed).streamingThreshold(), 7);
}

TEST(ASRConfig, TdtValuesAreStoredUnchanged) {
    // A negative symbols-per-step value and empty duration bins are stored as given, with none of
    // the clamping applied to concurrency and seam gap.
    const TdtConfig odd{.includeTokenDuration = false, .maxSymbolsPerStep = -2, .durationBins = {}, .blankId = 1024};
    const ASRConfig config({.sampleRate = 8000, .tdtConfig = odd});
    EXPECT_EQ(config.tdtConfig(), odd);
    EXPECT_EQ(config.tdtConfig().maxSymbolsPerStep, -2);
    EXPECT_EQ(config.sampleRate(), 8000);
    const ASRConfig best({.resamplerQuality = AudioConverter::ResamplerQuality::best});
    EXPECT_EQ(best.resamplerQuality(), AudioConverter::ResamplerQuality::best);
    // Changing only resamplerQuality is enough to make the config differ from the default.
    EXPECT_NE(best, ASRConfig::defaultConfig());
}

TEST(ASRConfig, SettingsReadAsOneLineForLogs) {
    // Field order is fixed, the nested TdtConfig prints inside the line, and an unset override
    // prints as nil.
    EXPECT_EQ(
        ASRConfig::defaultConfig().toString(),
        "ASRConfig(sampleRate: 16000, tdtConfig: TdtConfig(includeTokenDuration: true, maxSymbolsPerStep: 10, "
        "durationBins: [0, 1, 2, 3, 4], blankId: 8192, boundarySearchFrames: 20, maxTokensPerChunk: 150, "
        "consecutiveBlankLimit: 5), encoderHiddenSize: 1024, parallelChunkConcurrency: 4, streamingEnabled: true, "
        "streamingThreshold: 480000, melChunkContextOverride: nil, dualDecodeArbitration: false, "
        "seamGapRepair: true, seamGapRepairMinGapSeconds: 0.5, seamTimingRealignment: true, "
        "resamplerQuality: balanced)");
    EXPECT_NE(ASRConfig({.melChunkContext = false}).toString().find("melChunkContextOverride: false"),
              std::string::npos);
}

}  // namespace
}  // namespace sonvex
