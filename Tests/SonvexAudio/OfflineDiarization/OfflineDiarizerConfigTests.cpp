/*
 * Tests OfflineDiarizerConfig: its default preset values, the rules enforced by validate, its
 * one-line toString, the withSpeakers builders, the legacy initialiser, the flat setters and the
 * clamping of window and step sizes. The validation tests are parameterised: each case changes a
 * fresh copy of the default configuration, then expects either no exception or an
 * OfflineDiarizationError of a given kind with an exact message. validate reports only the first
 * broken rule, so case order and message text matter. Sample counts are derived from window
 * duration, sample rate and step ratio.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "SonvexAudio/OfflineDiarization/OfflineDiarizationError.hpp"
#include "SonvexAudio/OfflineDiarization/OfflineDiarizerConfig.hpp"

namespace sonvex {
namespace {

using Config = OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

TEST(OfflineDiarizerConfigTests, DefaultIsTheCommunityPresetsAndValid) {
    const Config& config = Config::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    // The default window is 10.0 s at 16000 Hz, which gives 160000 samples, and the 0.2 step ratio
    // gives 32000.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_EQ(config.segmentation, Config::Segmentation::community());
    EXPECT_EQ(config.clustering, Config::Clustering::community());
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
    EXPECT_TRUE(std::holds_alternative<Config::None>(config.embedding.skipStrategy));
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.export_.embeddingsPath.has_value());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.clustering.warmStartFa, 0.07);
    EXPECT_EQ(config.clustering.warmStartFb, 0.8);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.segmentation.stepRatio, 0.2);
    EXPECT_EQ(config.segmentation.batchSize, 32);
}

// One validation case: a name for the test id, a change to apply to the default config, and the
// expected error kind and full message.
struct ValidationCase {
    const char* name;
    std::function<void(Config&)> change;
    // Empty when the configuration must pass.
    std::optional<Kind> kind;
    std::string message;
};

// gtest finds this PrintTo overload through argument-dependent lookup and prints the case name
// instead of the struct's raw bytes.
void PrintTo(const ValidationCase& testCase, std::ostream* out) { *out << testCase.name; }

class OfflineDiarizerConfigValidationTests : public ::testing::TestWithParam<ValidationCase> {};

// Each case starts from the default config, so only the rule it changes can fail unless the change
// breaks two rules on purpose.
TEST_P(OfflineDiarizerConfigValidationTests, ReportsTheFirstBrokenRule) {
    const ValidationCase& testCase = GetParam();
    Config config = Config::defaultConfig();
    testCase.change(config);
    if (!testCase.kind) {
        EXPECT_NO_THROW(config.validate());
        return;
    }
    try {
        config.validate();
        // This line is reached only if validate returned. An exception of another type escapes the
        // catch, and gtest reports it as a failure.
        FAIL() << "validate() accepted the configuration";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), *testCase.kind);
        // The full message is compared, including how numbers are printed: 0 prints as "0.0" and
        // NaN as "nan".
        EXPECT_EQ(error.what(), testCase.message);
    }
}

// NaN fails every ordered comparison, so each range check must reject it, as the threshold,
// tolerance and minDurationOff cases show.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Test ids come from the case names, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Rules, OfflineDiarizerConfigValidationTests,
    ::testing::Values(
        ValidationCase{"ThresholdTwoIsValid", [](Config& c) { c.clustering.threshold = 2.0; }, std::nullopt, ""},
        ValidationCase{"ThresholdZero", [](Config& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        ValidationCase{"ThresholdAboveTwo", [](Config& c) { c.clustering.threshold = 2.0000001; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, 2], got 2.0000001"},
        ValidationCase{"ThresholdNaN", [](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        ValidationCase{"WarmStart", [](Config& c) { c.clustering.warmStartFb = -1.0; }, Kind::invalidConfiguration,
                       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-1.0)"},
        ValidationCase{"Window", [](Config& c) { c.segmentation.windowDurationSeconds = 0.0; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        ValidationCase{"SampleRate", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: sampleRate must be positive"},
        ValidationCase{"StepRatioOneIsValid", [](Config& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt, ""},
        ValidationCase{"StepRatioAboveOne", [](Config& c) { c.segmentation.stepRatio = 1.5; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        ValidationCase{"SegmentationBatch33", [](Config& c) { c.segmentation.batchSize = 33; }, Kind::invalidBatchSize,
                       "Invalid batch size: segmentation.batchSize must be within 1...32 (the segmentation model's "
                       "batch range), got 33"},
        ValidationCase{"EmbeddingBatchZero", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
                       "Invalid batch size: embeddingBatchSize must be > 0"},
        ValidationCase{"EmbeddingBatch33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
                       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        ValidationCase{"VBxIterations", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
                       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        ValidationCase{"Tolerance", [](Config& c) { c.vbx.convergenceTolerance = nan; }, Kind::invalidConfiguration,
                       "Invalid configuration: convergenceTolerance must be positive"},
        ValidationCase{"MinSegment", [](Config& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
                       Kind::invalidConfiguration, "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        ValidationCase{"MinGap", [](Config& c) { c.postProcessing.minGapDurationSeconds = -1.0; },
                       Kind::invalidConfiguration, "Invalid configuration: minGapDuration must be >= 0"},
        ValidationCase{"ZeroVote", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        ValidationCase{"MinDurationOn", [](Config& c) { c.segmentation.minDurationOn = -1.0; },
                       Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        ValidationCase{"MinDurationOff", [](Config& c) { c.segmentation.minDurationOff = nan; },
                       Kind::invalidConfiguration, "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        ValidationCase{"Onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; },
                       Kind::invalidConfiguration,
                       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        ValidationCase{"OffsetEqualToOnsetIsValid",
                       [](Config& c) {
                           // The offset may equal the onset, because its allowed range is [0,
                           // speechOnsetThreshold].
                           c.segmentation.speechOnsetThreshold = 0.3f;
                           c.segmentation.speechOffsetThreshold = 0.3f;
                       },
                       std::nullopt, ""},
        ValidationCase{
            "OffsetAboveOnset",
            [](Config& c) {
                // An offset of 0.7 above an onset of 0.3 breaks that upper bound.
                c.segmentation.speechOnsetThreshold = 0.3f;
                c.segmentation.speechOffsetThreshold = 0.7f;
            },
            Kind::invalidConfiguration,
            "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.7"},
        ValidationCase{"FirstOfTwoFaultsWins",
                       [](Config& c) {
                           // A batch size of 99 and a threshold of 3.0 are both invalid, and only
                           // the threshold is reported, so the threshold check runs before the
                           // embedding batch check.
                           c.embedding.batchSize = 99;
                           c.clustering.threshold = 3.0;
                       },
                       Kind::invalidConfiguration,
                       "Invalid configuration: clustering.threshold must be within (0, 2], got 3.0"},
        ValidationCase{"SpeakerBoundsAreNotChecked",
                       [](Config& c) { c = c.withSpeakers(std::optional<int>(5), std::optional<int>(2)); },
                       std::nullopt, ""}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return std::string(info.param.name); });

TEST(OfflineDiarizerConfigTests, ReadsAsOneLineForLogs) {
    // withSpeakers(2) sets numSpeakers and leaves the minimum and maximum empty, which toString
    // prints as "nil".
    Config config = Config::defaultConfig().withSpeakers(2);
    // skipStrategy is a variant, and the MaskSimilarity alternative prints as
    // maskSimilarity(0.75).
    config.embedding.skipStrategy = Config::MaskSimilarity{0.75f};
    config.export_.embeddingsPath = "/tmp/e.json";
    EXPECT_EQ(config.toString(),
              "OfflineDiarizerConfig(segmentation: Segmentation(windowDurationSeconds: 10.0, sampleRate: 16000, "
              "minDurationOn: 0.0, minDurationOff: 0.0, stepRatio: 0.2, speechOnsetThreshold: 0.5, "
              "speechOffsetThreshold: 0.5, batchSize: 32), embedding: Embedding(batchSize: 32, excludeOverlap: true, "
              "minSegmentDurationSeconds: 1.0, skipStrategy: maskSimilarity(0.75)), clustering: Clustering(threshold: "
              "0.6, warmStartFa: 0.07, warmStartFb: 0.8, minSpeakers: nil, maxSpeakers: nil, numSpeakers: 2, "
              "constrainedAssignment: true), vbx: VBx(maxIterations: 20, convergenceTolerance: 0.0001), "
              "postProcessing: PostProcessing(minGapDurationSeconds: 0.1, exclusiveSegments: false), zeroVoteReembed: "
              "ZeroVoteReembed(enabled: false, minDurationSeconds: 0.4), export: Export(embeddingsPath: /tmp/e.json), "
              "exposeChunkEmbeddings: false)");
}

// Each withSpeakers form clears the other form's fields but keeps unrelated settings such as
// constrainedAssignment.
TEST(OfflineDiarizerConfigTests, SpeakerCountBuildersReplaceTheOtherForm) {
    Config config = Config::defaultConfig().withSpeakers(3);
    config.clustering.constrainedAssignment = false;
    const Config bounded = config.withSpeakers(2, 4);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_EQ(bounded.clustering.maxSpeakers, 4);
    EXPECT_FALSE(bounded.clustering.numSpeakers.has_value());
    EXPECT_FALSE(bounded.clustering.constrainedAssignment);

    const Config exact = bounded.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
    EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
}

// The legacy parameters set only some fields; the rest take fixed values: segmentation batch 32,
// constrained assignment on, no exact speaker count, zero-vote re-embedding disabled and no chunk
// embeddings.
TEST(OfflineDiarizerConfigTests, LegacyInitialiserFixesWhatItHasNoArgumentFor) {
    Config::LegacyParameters legacy;
    legacy.clusteringThreshold = 0.9;
    legacy.windowDuration = 5.0;
    legacy.embeddingBatchSize = 8;
    legacy.embeddingSkipStrategy = Config::MaskSimilarity{0.95f};
    legacy.embeddingExportPath = "/tmp/out.json";
    const Config config(legacy);
    EXPECT_EQ(config.segmentation.batchSize, 32);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_FALSE(config.clustering.numSpeakers.has_value());
    EXPECT_EQ(config.zeroVoteReembed, Config::ZeroVoteReembed::disabled());
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    EXPECT_EQ(config.clusteringThreshold(), 0.9);
    EXPECT_EQ(config.windowDuration(), 5.0);
    EXPECT_EQ(config.embeddingBatchSize(), 8);
    EXPECT_EQ(std::get<Config::MaskSimilarity>(config.embeddingSkipStrategy()).threshold, 0.95f);
    EXPECT_EQ(config.embeddingExportPath(), "/tmp/out.json");
    // A 5.0 s window at 16000 Hz gives 80000 samples.
    EXPECT_EQ(config.samplesPerWindow(), 80000);
}

// Each flat setter writes into its nested field, so either form reads back the same value.
TEST(OfflineDiarizerConfigTests, FlatPropertiesWriteThroughToTheNestedFields) {
    Config config;
    config.setFa(0.2);
    config.setMaxVBxIterations(7);
    config.setMinGapDuration(0.5);
    config.setSpeechOffsetThreshold(0.25f);
    config.setEmbeddingExportPath(std::nullopt);
    EXPECT_EQ(config.clustering.warmStartFa, 0.2);
    EXPECT_EQ(config.vbx.maxIterations, 7);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.5);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.25f);
}

TEST(OfflineDiarizerConfigTests, WindowAndStepStayDefinedForWildSettings) {
    Config config;
    // 1e-9 of a 160000-sample window is far below one sample, so the step is clamped up to 1.
    config.segmentation.stepRatio = 1e-9;
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.windowDurationSeconds = 1e300;
    // A window too long for an int64 sample count saturates to the maximum instead of overflowing.
    EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::max());
    config.segmentation.windowDurationSeconds = -1e300;
    // A negative window saturates to the minimum, and the step stays at 1 even then.
    EXPECT_EQ(config.samplesPerWindow(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.windowDurationSeconds = nan;
    // A NaN window gives 0 samples.
    EXPECT_EQ(config.samplesPerWindow(), 0);
}

}  // namespace
}  // namespace sonvex
