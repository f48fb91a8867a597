#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"

namespace sonvex {
namespace {

using Decision = ChunkProcessor::ChunkStartDecision;
using Window = ChunkProcessor::PlannedWindow;
using Frames = ChunkProcessor::WindowFrames;

// A steady 1 kHz tone: every 2560-sample stretch holds whole periods, so
// every hop away from a pause has the same energy.
std::vector<float> tone(std::int64_t count, float amplitude = 0.1f) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        samples[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(i % 16) / 16.0));
    }
    return samples;
}

void silence(std::vector<float>& samples, std::int64_t from, std::int64_t to, float scale = 0) {
    for (std::int64_t i = from; i < to; ++i) samples[static_cast<std::size_t>(i)] *= scale;
}

ChunkProcessor processorOver(std::vector<float> samples) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)));
}

// A source whose reads fail from some sample on.
class FailingSource final : public AudioSampleSource {
public:
    FailingSource(std::int64_t count, std::int64_t failFrom) : count_(count), failFrom_(failFrom) {}
    std::int64_t sampleCount() const override { return count_; }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (offset + count > failFrom_) throw std::runtime_error("read failed");
        std::fill(destination, destination + std::min(count, count_ - offset), 0.1f);
    }

private:
    std::int64_t count_;
    std::int64_t failFrom_;
};

TEST(WindowPlanning, GeometryFollowsMelContextAndVersion) {
    ChunkProcessor processor = processorOver({});
    EXPECT_EQ(processor.windowGeometry(true, AsrModelVersion::v2),
              (ChunkProcessor::WindowGeometry{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.windowGeometry(false, AsrModelVersion::v3),
              (ChunkProcessor::WindowGeometry{239360, 207360, 0, 0}));
    EXPECT_EQ(processor.windowGeometry(true, std::nullopt), (ChunkProcessor::WindowGeometry{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.overlapSamples(238080), 32000);
    EXPECT_EQ(processor.overlapSamples(239360), 32000);
    // Half a short window, in whole frames.
    EXPECT_EQ(processor.overlapSamples(5000), 1280);

    processor.noMelWarmupPrefixFrames = 3;
    EXPECT_EQ(processor.windowGeometry(false, AsrModelVersion::tavrix).warmupPrefix, 3840);
    EXPECT_EQ(processor.windowGeometry(false, AsrModelVersion::tdtJa).warmupPrefix, 0);
    EXPECT_EQ(processor.windowGeometry(true, AsrModelVersion::v3).warmupPrefix, 0);
}

TEST(WindowPlanning, FixedGridWithMelContextForEightMinutesOfThirtySeconds) {
    const ChunkProcessor processor = processorOver(tone(480000));
    const auto geometry = processor.windowGeometry(true, AsrModelVersion::v2);
    const auto starts = processor.fixedChunkStarts(geometry.stride);
    EXPECT_EQ(starts, (std::vector<Decision>{{0, false, false}, {206080, false, false}, {412160, false, false}}));

    const auto plan = processor.planWindows(starts, geometry, processor.totalSamples, false, false);
    EXPECT_EQ(plan.windows, (std::vector<Window>{{0, 0, 0, 0, 238080, 238080, false},
                                                 {1, 206080, 0, 1280, 444160, 444160, false},
                                                 {2, 412160, 0, 1280, 480000, 480000, true}}));
    EXPECT_EQ(plan.windows[1].readStart(), 204800);
    EXPECT_EQ(plan.windows[2].readStart(), 410880);
    EXPECT_EQ(plan.frames, (std::vector<Frames>{{0, 186, 0}, {161, 347, 161}, {322, 375, 322}}));
}

TEST(WindowPlanning, LastWindowReachesBackAsWarmUpWithoutMelContext) {
    // Speech throughout and no pause: the second start falls on the nominal
    // grid at 207360.
    const ChunkProcessor processor = processorOver(tone(300000));
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto starts = processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false, false);
    ASSERT_EQ(starts, (std::vector<Decision>{{0, false, false}, {207360, false, false}}));
    EXPECT_EQ(processor.trimmedSpeechEnd(), 300000);

    const auto plan = processor.planWindows(starts, geometry, processor.trimmedSpeechEnd(), true, false);
    ASSERT_EQ(plan.windows.size(), 2u);
    // Room (239360 − 92640) rounded down to whole frames.
    EXPECT_EQ(plan.windows[1], (Window{1, 207360, 145920, 0, 300000, 300000, true}));
    EXPECT_EQ(plan.windows[1].readStart(), 61440);
    EXPECT_EQ(plan.frames[1], (Frames{48, 234, 162}));
    // The first window never has warm-up or context.
    EXPECT_EQ(plan.windows[0], (Window{0, 0, 0, 0, 239360, 239360, false}));
}

TEST(WindowPlanning, TrimmedTailEndsTheLastWindowAtTheSpeech) {
    std::vector<float> samples = tone(300000);
    silence(samples, 280000, 300000);
    const ChunkProcessor processor = processorOver(samples);
    // The end of the block (walking back from the end) holding the last sound.
    EXPECT_EQ(processor.trimmedSpeechEnd(), 280800);
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto plan = processor.planWindows({{0, false, false}, {207360, false, false}}, geometry, 280800, true, false);
    ASSERT_EQ(plan.windows.size(), 2u);
    // Room (239360 − 73440) rounded down. The warm-up shortens the body so
    // that it stops short of the audio's end; the window is the last all the
    // same and reads to the speech end.
    EXPECT_EQ(plan.windows[1], (Window{1, 207360, 165120, 0, 281600, 280800, true}));
    EXPECT_EQ(plan.frames[1], (Frames{33, 219, 162}));

    // Off, the same plan reads to the end.
    const auto untrimmed =
        processor.planWindows({{0, false, false}, {207360, false, false}}, geometry, 300000, false, false);
    EXPECT_EQ(untrimmed.windows[1], (Window{1, 207360, 0, 0, 300000, 300000, true}));
}

TEST(WindowPlanning, SilentRecordingsAreNotTrimmedAndCutAtTheEarliestHop) {
    const ChunkProcessor processor = processorOver(std::vector<float>(500000, 0.0f));
    EXPECT_EQ(processor.trimmedSpeechEnd(), 500000);
    EXPECT_EQ(processor.speechRmsThreshold(), 0.008f);
    const auto starts = processor.pauseAwareChunkStarts(239360, 207360, true, false);
    // ±50 hops around hop 162, then around hop 324 from 143360.
    EXPECT_EQ(starts, (std::vector<Decision>{{0, false, false}, {143360, false, true}, {350720, false, true}}));
}

TEST(WindowPlanning, ShortFirstBlockIsMeasuredOnItsOwnLength) {
    std::vector<float> samples(3 * 1280 + 100, 0.0f);
    const std::vector<float> sound = tone(100);
    std::copy(sound.begin(), sound.end(), samples.begin());
    EXPECT_EQ(processorOver(samples).trimmedSpeechEnd(), 100);
    EXPECT_EQ(processorOver({}).trimmedSpeechEnd(), 0);
}

TEST(WindowPlanning, SpeechThresholdScalesTheLoudQuarter) {
    struct Case {
        float amplitude;
        float expected;
    };
    // A sine's RMS is its amplitude / √2; the threshold is 0.3 of it within
    // [0.0005, 0.008].
    const Case cases[] = {{0.1f, 0.008f}, {0.01f, 0.3f * 0.01f / std::sqrt(2.0f)}, {0.001f, 0.0005f}};
    for (const Case& c : cases) {
        // A partial trailing block is ignored, however loud.
        std::vector<float> samples = tone(12800, c.amplitude);
        const std::vector<float> loud = tone(1000, 0.5f);
        samples.insert(samples.end(), loud.begin(), loud.end());
        EXPECT_NEAR(processorOver(samples).speechRmsThreshold(), c.expected, 1e-6) << c.amplitude;
    }
    // Eight quiet blocks and two loud ones: index 7 of ten sorted levels is quiet.
    std::vector<float> mixed = tone(8 * 1280, 0.01f);
    const std::vector<float> loud = tone(2 * 1280, 0.02f);
    mixed.insert(mixed.end(), loud.begin(), loud.end());
    EXPECT_NEAR(processorOver(mixed).speechRmsThreshold(), 0.3f * 0.01f / std::sqrt(2.0f), 1e-6);
}

// The second start of 480000 samples of tone around one stretch of quieter
// audio [from, to) at `scale`, nominal start 207360 (hop 162).
Decision secondStart(std::int64_t from, std::int64_t to, float scale, bool warmupEnabled) {
    std::vector<float> samples = tone(480000);
    silence(samples, from, to, scale);
    const auto starts = processorOver(samples).pauseAwareChunkStarts(239360, 207360, warmupEnabled, false);
    return starts.at(1);
}

TEST(WindowPlanning, PauseSearchAcceptsRejectsAndFallsBack) {
    struct Case {
        const char* what;
        std::int64_t from;
        std::int64_t to;
        float scale;
        bool warmupEnabled;
        Decision expected;
    };
    const Case cases[] = {
        // The earliest hop whose two blocks are silent.
        {"a pause", 196000, 204000, 0, false, {198400, false, true}},
        {"a pause, nothing follows within 0.2 s", 196000, 204000, 0, true, {198400, false, true}},
        // Speech 0.1 s after the cut, and both the nominal start and the end
        // of the window the pause would give lie in speech.
        {"an early pause before close speech", 170000, 173000, 0, true, {207360, false, false}},
        {"the same pause without warm-up", 170000, 173000, 0, false, {171520, false, true}},
        // 0.16 of the typical energy: no pause for the ±4 s search, but the
        // ±6-hop fallback takes it, never as a pause cut.
        {"a quiet stretch", 198300, 201100, 0.4f, false, {199680, false, false}},
        {"a quiet stretch beyond the fallback", 180300, 183100, 0.4f, false, {207360, false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(secondStart(c.from, c.to, c.scale, c.warmupEnabled), c.expected) << c.what;
}

// A pause at 198400 with speech right after it gives the second window an
// 8960-sample warm-up prefix: it reads [189440, 428800). A later pause at
// 430080 lies 7680 before the end of a full window from 198400, and so after
// the end of this one: a word said at the seam there would reach neither
// window whole.
TEST(WindowPlanning, AStartAfterAWarmUpWindowKeepsItsMarginBeforeThatWindowsEnd) {
    std::vector<float> samples = tone(700000);
    silence(samples, 196000, 200000);
    silence(samples, 428000, 436000);
    const ChunkProcessor processor = processorOver(samples);
    struct Case {
        std::int64_t warmupPrefix;
        Decision third;
    };
    const Case cases[] = {{0, {430080, false, true}}, {8960, {414720, false, false}}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.warmupPrefix);
        const auto starts = processor.pauseAwareChunkStarts(239360, 207360, true, false, row.warmupPrefix);
        ASSERT_GE(starts.size(), 3u);
        EXPECT_EQ(starts[1], (Decision{198400, true, true}));
        EXPECT_EQ(starts[2], row.third);
        EXPECT_LE(starts[2].start, starts[1].start - row.warmupPrefix + 239360 - 7680);
    }
}

TEST(WindowPlanning, ProgressGuardMovesAStartPastThePreviousOne) {
    // A window too short for any start between the previous start and its
    // end margin: every start comes from the guard.
    const ChunkProcessor processor = processorOver(tone(10000));
    EXPECT_EQ(
        processor.pauseAwareChunkStarts(7680, 2560, false, false),
        (std::vector<Decision>{{0, false, false}, {2560, false, false}, {5120, false, false}, {7680, false, false}}));
}

TEST(WindowPlanning, LadderSeamEndsExactlyAtThePauseCutStart) {
    std::vector<float> samples = tone(480000);
    silence(samples, 200000, 208000);
    const ChunkProcessor processor = processorOver(samples);
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto starts = processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false, true);
    // The middle of the quiet hops 202240 … 206080, the lower of the two.
    ASSERT_EQ(starts, (std::vector<Decision>{{0, false, false}, {203520, false, true}, {410880, false, false}}));

    const auto plan = processor.planWindows(starts, geometry, processor.trimmedSpeechEnd(), true, true);
    ASSERT_EQ(plan.windows.size(), 3u);
    EXPECT_EQ(plan.windows[0].chunkEnd, 239360);
    EXPECT_EQ(plan.windows[0].audioEnd, 203520);
    // The window at the cut reads the two frames before it as a warm-up,
    // which its length pays for.
    EXPECT_EQ(plan.windows[1].warmupSamples, 2560);
    EXPECT_EQ(plan.windows[1].readStart(), 200960);
    EXPECT_EQ(plan.windows[1].chunkEnd, 203520 + 239360 - 2560);
    EXPECT_EQ(plan.frames[1], (Frames{157, 344, 159}));
    // The next start is no pause cut: the usual overlap.
    EXPECT_EQ(plan.windows[1].audioEnd, plan.windows[1].chunkEnd);
    EXPECT_EQ(plan.windows[2].warmupSamples, 170240);

    // Without the ladder the same starts keep their overlap.
    const auto plain = processor.planWindows(starts, geometry, processor.trimmedSpeechEnd(), true, false);
    EXPECT_EQ(plain.windows[0].audioEnd, 239360);
}

// A ladder cut is sought within the window its warm-up shortens: a window
// followed by a cut stops there, short of its extent, as one that the next
// starts where it stops.
TEST(WindowPlanning, ALadderCutAfterALadderCutLiesWithinTheShortenedWindow) {
    std::vector<float> samples = tone(700000);
    silence(samples, 200000, 208000);
    // Quiet hops 343 … 345: the middle one is where a full window would end.
    silence(samples, 342 * 1280, 346 * 1280);
    const ChunkProcessor processor = processorOver(samples);
    const auto geometry = processor.windowGeometry(false, AsrModelVersion::v3);
    const auto starts = processor.pauseAwareChunkStarts(geometry.window, geometry.stride, false, true);
    ASSERT_GE(starts.size(), 3u);
    EXPECT_EQ(starts[1], (Decision{203520, false, true}));
    const auto plan = processor.planWindows(starts, geometry, processor.trimmedSpeechEnd(), true, true);
    for (std::size_t i = 0; i + 1 < plan.windows.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        if (!starts[i + 1].pauseCut) continue;
        EXPECT_EQ(plan.windows[i].audioEnd, starts[i + 1].start);
        EXPECT_TRUE(plan.windows[i].endsWhereTheNextStarts());
    }
}

TEST(WindowPlanning, LadderPauseNeedsThreeQuietHopsInTheLastFiveSeconds) {
    std::vector<float> samples = tone(480000);
    silence(samples, 200960, 204800);  // two quiet hops only
    const ChunkProcessor short_ = processorOver(samples);
    EXPECT_EQ(short_.ladderPauseStart(0, 239360, short_.blockEnergies()), std::nullopt);

    std::vector<float> early = tone(480000);
    silence(early, 100000, 110000);  // before the last 5 s of the window
    const ChunkProcessor tooEarly = processorOver(early);
    EXPECT_EQ(tooEarly.ladderPauseStart(0, 239360, tooEarly.blockEnergies()), std::nullopt);

    const ChunkProcessor silent = processorOver(std::vector<float>(480000, 0.0f));
    EXPECT_EQ(silent.ladderPauseStart(0, 239360, silent.blockEnergies()), std::nullopt);
}

TEST(WindowPlanning, BlockEnergiesAndLocalMeasures) {
    std::vector<float> samples(1280 * 300 + 10, 0.5f);
    const ChunkProcessor processor = processorOver(samples);
    const auto energies = processor.blockEnergies();
    ASSERT_EQ(energies.size(), 301u);
    EXPECT_FLOAT_EQ(energies[0], 1280 * 0.25f);
    EXPECT_FLOAT_EQ(energies[256], 1280 * 0.25f);
    EXPECT_FLOAT_EQ(energies[300], 10 * 0.25f);

    EXPECT_FLOAT_EQ(processor.meanSquareEnergy(0, 1280), 0.25f);
    EXPECT_FLOAT_EQ(processor.meanSquareEnergy(processor.totalSamples + 5000, 1280), 0.0f);

    std::vector<float> quietThenLoud(20000, 0.0f);
    std::fill(quietThenLoud.begin() + 13000, quietThenLoud.end(), 0.01f);
    const ChunkProcessor follows = processorOver(quietThenLoud);
    EXPECT_TRUE(follows.speechFollows(10000));  // sound 0.1875 s on
    EXPECT_FALSE(follows.speechFollows(9000));  // nothing in the 0.2 s after
    EXPECT_TRUE(follows.speechFollows(20000));
    // Silence up to the end, but the 0.2 s after the cut run past it.
    EXPECT_TRUE(processorOver(std::vector<float>(20000, 0.0f)).speechFollows(19000));
}

TEST(WindowPlanning, ZeroSamplesPlanNoWindow) {
    const ChunkProcessor processor = processorOver({});
    const auto geometry = processor.windowGeometry(true, AsrModelVersion::v2);
    EXPECT_EQ(processor.fixedChunkStarts(geometry.stride), (std::vector<Decision>{{0, false, false}}));
    EXPECT_EQ(processor.pauseAwareChunkStarts(geometry.window, geometry.stride, true, true),
              (std::vector<Decision>{{0, false, false}}));
    EXPECT_TRUE(processor.planWindows({{0, false, false}}, geometry, 0, true, false).windows.empty());
    EXPECT_TRUE(processor.planWindows({}, geometry, 0, false, false).windows.empty());
    EXPECT_EQ(processor.speechRmsThreshold(), 0.008f);
}

TEST(WindowPlanning, ReadErrorsEndEveryMeasure) {
    const ChunkProcessor processor(std::make_shared<FailingSource>(480000, 300000));
    EXPECT_THROW(processor.trimmedSpeechEnd(), std::runtime_error);
    EXPECT_THROW(processor.speechRmsThreshold(), std::runtime_error);
    EXPECT_THROW(processor.blockEnergies(), std::runtime_error);
    EXPECT_THROW(processor.pauseAwareChunkStarts(239360, 207360, false, true), std::runtime_error);
    // The pause search of the second start reads only near 207360; the third
    // start's search reaches the failing part.
    EXPECT_THROW(processor.pauseAwareChunkStarts(239360, 207360, false, false), std::runtime_error);
    EXPECT_THROW(processor.speechFollows(299900), std::runtime_error);
}

}  // namespace
}  // namespace sonvex
