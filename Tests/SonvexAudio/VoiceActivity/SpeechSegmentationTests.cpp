// Speech segmentation over given chunk probabilities: the worked examples,
// splitting, thresholds and configurations outside their ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "SonvexAudio/VoiceActivity/SpeechSegmenter.hpp"
#include "SonvexAudio/VoiceActivity/VadManager.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"

namespace sonvex {
namespace {

constexpr std::int64_t chunk = 4096;

std::vector<VadResult> results(const std::vector<float>& probabilities) {
    std::vector<VadResult> values;
    for (const float probability : probabilities) values.push_back({probability, false, 0.0, VadState::initial()});
    return values;
}

// `count` chunks of `value`.
std::vector<float> run(std::size_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<std::pair<std::int64_t, std::int64_t>> sampleRanges(const std::vector<VadSegment>& segments) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const VadSegment& segment : segments) ranges.emplace_back(segment.startSample(), segment.endSample());
    return ranges;
}

VadSegmentationConfig withPadding(double seconds) {
    VadSegmentationConfig config;
    config.speechPadding = seconds;
    return config;
}

VadSegmentationConfig splittingAtRecent() {
    VadSegmentationConfig config;
    config.useMaxPossibleSilenceAtMaxSpeech = false;
    return config;
}

VadSegmentationConfig withNegativeThreshold(float value) {
    VadSegmentationConfig config;
    config.negativeThreshold = value;
    return config;
}

VadSegmentationConfig unlimited() {
    VadSegmentationConfig config;
    config.maxSpeechDuration = std::numeric_limits<double>::infinity();
    return config;
}

// Speech for 20 chunks, a three-chunk silence at 0.1, speech again to chunk 60.
const std::vector<float> longSpeechWithPause = joined({run(20, 0.9f), run(3, 0.1f), run(38, 0.9f)});
// Speech with two silences at 0.5 (below the offset, above the split
// threshold): three chunks from chunk 10, one chunk at chunk 30.
const std::vector<float> longSpeechWithShallowPauses =
    joined({run(10, 0.9f), run(3, 0.5f), run(17, 0.9f), run(1, 0.5f), run(30, 0.9f)});

struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t totalSamples;
    VadSegmentationConfig config;
    float defaultThreshold;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
};

class SegmentationCases : public ::testing::TestWithParam<Case> {};

TEST_P(SegmentationCases, GiveThePaddedRanges) {
    const Case& example = GetParam();
    VadConfig config;
    config.defaultThreshold = example.defaultThreshold;
    VadManager manager(config, std::shared_ptr<platform::ml::MLModel>());
    const auto segments = manager.segmentSpeech(results(example.probabilities), example.totalSamples, example.config);
    EXPECT_EQ(sampleRanges(segments), example.expected);
    for (const VadSegment& segment : segments) {
        EXPECT_DOUBLE_EQ(segment.startTime * 16000.0, static_cast<double>(segment.startSample()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, SegmentationCases,
    ::testing::Values(
        Case{"NothingGivesNothing", {}, 20480, {}, 0.85f, {}},
        Case{"NoSamplesGiveNothing", run(5, 0.9f), 0, {}, 0.85f, {}},
        // 0.0 s to 1.28 s: the padding cannot pass either end of the signal.
        Case{"AllSpeech", run(5, 0.9f), 5 * chunk, {}, 0.85f, {{0, 20480}}},
        // Raw (4096, 8192) closed at the sixth chunk, padded: 0.156 s to 0.612 s.
        Case{"OneShortSegment", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 6 * chunk, {}, 0.85f, {{2496, 9792}}},
        // Between the thresholds a chunk neither ends the pending silence nor
        // restarts it: the silence from 4096 closes at chunk 5.
        Case{"BetweenThresholdsKeepsThePendingSilence",
             {0.9f, 0.1f, 0.75f, 0.75f, 0.75f, 0.1f},
             6 * chunk,
             {},
             0.85f,
             {{0, 5696}}},
        // Split at chunk 53 (217088 > 216704 after the start) at the silence
        // from 81920; the next segment starts where it ended (94208).
        Case{"SplitAtTheLongestLowSilence", longSpeechWithPause, 61 * chunk, {}, 0.85f, {{0, 83520}, {92608, 249856}}},
        // With 0.5 s of padding the two ranges, 12288 apart, each take half.
        Case{"CloseRangesShareTheGap",
             longSpeechWithPause,
             61 * chunk,
             withPadding(0.5),
             0.85f,
             {{0, 88064}, {88064, 249856}}},
        Case{"UnlimitedNeverSplits", longSpeechWithPause, 61 * chunk, unlimited(), 0.85f, {{0, 249856}}},
        // No silence reaches 0.3: the longest one (from 40960) wins ...
        Case{"SplitAtTheLongestShallowSilence",
             longSpeechWithShallowPauses,
             61 * chunk,
             {},
             0.85f,
             {{0, 42560}, {51648, 249856}}},
        // ... or, when asked, the most recent one (from 122880).
        Case{"SplitAtTheMostRecentShallowSilence",
             longSpeechWithShallowPauses,
             61 * chunk,
             splittingAtRecent(),
             0.85f,
             {{0, 124480}, {125376, 249856}}},
        // Without any silence the segment is cut at chunk 53 and speech
        // closes until the onset of chunk 54.
        Case{"CutWithoutSilence", run(60, 0.9f), 60 * chunk, {}, 0.85f, {{0, 218688}, {219584, 245760}}},
        // A configured offset of 0.5 puts the onset at 0.65 whatever the
        // detector's threshold.
        Case{"NegativeThresholdOnsetAbove", run(4, 0.64f), 4 * chunk, withNegativeThreshold(0.5f), 0.2f, {}},
        Case{"NegativeThresholdOnsetReached",
             run(4, 0.66f),
             4 * chunk,
             withNegativeThreshold(0.5f),
             0.99f,
             {{0, 16384}}},
        // 0.9 + 0.15 is lowered to 1.0.
        Case{"OnsetLoweredToOne", run(4, 0.99f), 4 * chunk, withNegativeThreshold(0.9f), 0.5f, {}},
        Case{"OnsetOfOneReached", run(4, 1.0f), 4 * chunk, withNegativeThreshold(0.9f), 0.5f, {{0, 16384}}},
        // A last chunk past the signal is still read; ends are clamped.
        Case{"ResultsBeyondTheSignal", {0.1f, 0.9f, 0.9f}, 9000, {}, 0.85f, {{2496, 9000}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SpeechSegmentation, AfterAMinimumSilenceCloseTheNextRangeStartsFourChunksLater) {
    // The closing chunk lies 12288 after the pending end, the next onset one
    // chunk later at the earliest: 16384 between the raw ranges.
    const auto probabilities = joined({run(4, 0.9f), run(3, 0.1f), run(1, 0.1f), run(4, 0.9f)});
    const auto raw = SpeechSegmenter::rawRanges(probabilities, 12 * chunk, {}, 0.85f);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[1].start - raw[0].end, 16384);
}

TEST(SpeechSegmentation, AConfigurationOutsideItsRangesGivesNoSegmentsAndNamesTheField) {
    struct Bad {
        const char* field;
        VadSegmentationConfig config;
    };
    std::vector<Bad> cases;
    cases.push_back({"minSpeechDuration", {}});
    cases.back().config.minSpeechDuration = std::nan("");
    cases.push_back({"speechPadding", {}});
    cases.back().config.speechPadding = -0.1;
    cases.push_back({"maxSpeechDuration", {}});
    cases.back().config.maxSpeechDuration = 0.0;
    cases.push_back({"negativeThreshold", {}});
    cases.back().config.negativeThreshold = 1.5f;
    cases.push_back({"silenceThresholdForSplit", {}});
    cases.back().config.silenceThresholdForSplit = std::nanf("");

    VadManager manager(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    for (const Bad& bad : cases) {
        testing::LogCapture log;
        EXPECT_TRUE(manager.segmentSpeech(results(run(8, 0.9f)), 8 * chunk, bad.config).empty()) << bad.field;
        EXPECT_TRUE(log.contains(std::string("Invalid segmentation configuration: ") + bad.field, "VadManager"))
            << bad.field;
        EXPECT_THROW(bad.config.validate(), std::invalid_argument) << bad.field;
    }
    EXPECT_THROW(VadSegmentationConfig::make(0.15, 0.75, -1.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true),
                 std::invalid_argument);
    EXPECT_NO_THROW(VadSegmentationConfig::make(0.15, 0.75, std::numeric_limits<double>::infinity(), 0.1, 0.3f, 0.5f,
                                                0.15f, 0.098, true));
}

TEST(SpeechSegmentation, HugeFiniteSecondsAreHeldInsteadOfOverflowing) {
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    VadManager manager(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    const auto late = results(joined({run(2, 0.1f), run(60, 0.9f)}));
    VadSegmentationConfig config;
    config.maxSpeechDuration = 1e300;  // in range: effectively no limit
    EXPECT_EQ(sampleRanges(manager.segmentSpeech(late, 62 * chunk, config)), (Ranges{{6592, 62 * chunk}}));
    config = unlimited();
    config.speechPadding = 1e300;  // in range: pads to both ends
    EXPECT_EQ(sampleRanges(manager.segmentSpeech(late, 62 * chunk, config)), (Ranges{{0, 62 * chunk}}));
    config = {};
    config.minSilenceDuration = 1e300;  // never closes by silence
    const auto open = manager.segmentSpeech(results(joined({run(2, 0.9f), run(10, 0.1f)})), 12 * chunk, config);
    EXPECT_EQ(sampleRanges(open), (Ranges{{0, 12 * chunk}}));
    EXPECT_EQ(VadSegmentationConfig::samples(1e300), VadSegmentationConfig::samplesLimit);
    EXPECT_EQ(VadSegmentationConfig::samples(-3.0), 0);
}

TEST(SpeechSegmentation, ASplitNeedsASilenceLongerThanTheMinimum) {
    // 20 chunks of speech, a one-chunk silence (4096 samples), 15 more; the
    // segment may hold 30 chunks, so it is split at chunk 31.
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    VadManager manager(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    const auto speech = results(joined({run(20, 0.9f), run(1, 0.1f), run(15, 0.9f)}));
    VadSegmentationConfig config;
    config.speechPadding = 0;
    config.minSilenceDuration = 10;
    config.maxSpeechDuration = 7.9365;  // 126984 samples: 122888 after a chunk
    // A silence exactly as long as the minimum is no place to split: the
    // segment is cut where it grew too long.
    config.minSilenceAtMaxSpeech = 4096.5 / 16000;  // 4096 samples
    EXPECT_EQ(sampleRanges(manager.segmentSpeech(speech, 36 * chunk, config)),
              (Ranges{{0, 31 * chunk}, {32 * chunk, 36 * chunk}}));
    // One sample shorter a minimum, and the split falls in the silence.
    config.minSilenceAtMaxSpeech = 4095.5 / 16000;  // 4095 samples
    EXPECT_EQ(sampleRanges(manager.segmentSpeech(speech, 36 * chunk, config)),
              (Ranges{{0, 20 * chunk}, {21 * chunk, 36 * chunk}}));
}

TEST(SpeechSegmentation, PaddingSaturatesAtTheEndsOfTheIntegerRange) {
    using Range = SpeechSegmenter::Range;
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const auto padded = [](std::vector<Range> ranges, std::int64_t padding, std::int64_t total) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const Range& range : SpeechSegmenter::padded(std::move(ranges), padding, total))
            out.emplace_back(range.start, range.end);
        return out;
    };
    using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
    // An open last segment of a signal as long as the integer range allows.
    EXPECT_EQ(padded({{8192, max - 10}}, 1600, max), (Ranges{{6592, max}}));
    EXPECT_EQ(padded({{0, 10}, {max - 100, max - 5}}, 1600, max), (Ranges{{0, 1610}, {max - 1700, max}}));
    // A padding that wraps when doubled: the gap is shared.
    EXPECT_EQ(padded({{0, 10}, {110, 200}}, max, max), (Ranges{{0, 60}, {60, max}}));
    EXPECT_EQ(padded({{100, 200}}, max, 1000), (Ranges{{0, 1000}}));
    // The same through the manager: the open segment is kept.
    VadManager manager(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    const auto segments = manager.segmentSpeech(results(joined({run(2, 0.1f), run(2, 0.9f)})), max, {});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].startSample(), 6592);
}

TEST(SpeechSegmentation, ThresholdsFollowTheConfiguration) {
    const VadSegmentationConfig defaults;
    const VadThresholds derived = defaults.thresholds(0.85f);
    EXPECT_FLOAT_EQ(derived.onset, 0.85f);
    EXPECT_FLOAT_EQ(derived.offset, 0.70f);
    // An offset at or below 0.01 is raised to 0.01.
    EXPECT_FLOAT_EQ(defaults.effectiveNegativeThreshold(0.1f), 0.01f);
    VadSegmentationConfig configured;
    configured.negativeThreshold = 0.3f;
    EXPECT_FLOAT_EQ(configured.effectiveNegativeThreshold(0.9f), 0.3f);
}

TEST(SpeechSegmentation, SegmentSamplesTruncateTowardZero) {
    const VadSegment segment{0.156, 0.612};
    EXPECT_EQ(segment.startSample(), 2496);
    EXPECT_EQ(segment.endSample(), 9792);
    EXPECT_EQ(segment.sampleCount(), 7296);
    EXPECT_DOUBLE_EQ(segment.duration(), 0.612 - 0.156);
    EXPECT_EQ((VadSegment{0.00009, 1.0}).startSample(), 1);
    EXPECT_EQ((VadSegment{std::nan(""), 1.0}).startSample(), 0);
}

}  // namespace
}  // namespace sonvex
