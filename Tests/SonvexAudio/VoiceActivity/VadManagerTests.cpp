// The Silero detector's chunk rules, state routing and output checks, run
// through the real detector with the probe bundle: it answers the mean of
// the chunk it was fed as the probability, its first 128 inputs (context and
// chunk start) as the hidden state and the incoming hidden state as the
// cell state.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "Platform/ML/Float16.hpp"
#include "Platform/Media/PCMBuffer.hpp"
#include "SonvexAudio/VoiceActivity/VadError.hpp"
#include "Tests/SonvexAudio/VoiceActivity/VadProbeSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"

namespace sonvex {
namespace {

using namespace testing;

std::vector<float> ramp(std::size_t count, float from = 0.0f, float step = 1.0f / 8192.0f) {
    std::vector<float> values(count);
    for (std::size_t index = 0; index < count; ++index) values[index] = from + step * static_cast<float>(index);
    return values;
}

// What the probe reports as the hidden state: the 64 context samples, then
// the first 64 of the chunk.
std::vector<float> fed(const std::vector<float>& context, const std::vector<float>& chunk) {
    std::vector<float> values(context);
    values.insert(values.end(), chunk.begin(), chunk.begin() + 64);
    return values;
}

class VadProbeTest : public ::testing::Test {
protected:
    platform::ml::testing::ScratchFolder scratch;
    LogCapture log;
};

TEST_F(VadProbeTest, BatchChunksAreCutPaddedAndCarryTheirState) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    ASSERT_TRUE(detector->isAvailable());
    EXPECT_TRUE(detector->process(std::vector<float>{}).empty());

    // 4097 samples: a whole chunk, then the last sample repeated 4096 times.
    const auto samples = ramp(4097);
    const auto results = detector->process(samples);
    ASSERT_EQ(results.size(), 2u);
    const std::vector<float> first(samples.begin(), samples.begin() + 4096);
    EXPECT_FLOAT_EQ(results[0].probability, std::accumulate(first.begin(), first.end(), 0.0f) / 4096.0f);
    EXPECT_EQ(results[0].outputState.hiddenState, fed(std::vector<float>(64, 0.0f), first));
    EXPECT_EQ(results[0].outputState.cellState, std::vector<float>(128, 0.0f));  // the initial hidden state
    EXPECT_EQ(results[0].outputState.context, std::vector<float>(first.end() - 64, first.end()));
    EXPECT_EQ(results[1].probability, samples.back());
    // The second step was fed the first step's state: its context and hidden state.
    EXPECT_EQ(results[1].outputState.hiddenState,
              fed(results[0].outputState.context, std::vector<float>(64, samples.back())));
    EXPECT_EQ(results[1].outputState.cellState, results[0].outputState.hiddenState);
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(64, samples.back()));

    // 100 samples: analysed with 3996 copies of the hundredth after them.
    const auto hundred = ramp(100, 0.25f, 1.0f / 1024.0f);
    const auto short_ = detector->process(hundred);
    ASSERT_EQ(short_.size(), 1u);
    const float expected = (std::accumulate(hundred.begin(), hundred.end(), 0.0f) + 3996.0f * hundred.back()) / 4096.0f;
    EXPECT_NEAR(short_[0].probability, expected, 1e-6f);
    EXPECT_EQ(short_[0].outputState.context, std::vector<float>(64, hundred.back()));
}

TEST_F(VadProbeTest, AProbabilityEqualToTheThresholdIsVoiced) {
    VadConfig config;
    config.defaultThreshold = 0.75f;
    const auto detector = sileroDetector(scratch.path(), Silero::probe, config);
    const auto results = detector->process(korvane::test::constantChunks({0.75f, 0.5f, 1.0f}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].probability, 0.75f);
    EXPECT_TRUE(results[0].isVoiceActive);
    EXPECT_FALSE(results[1].isVoiceActive);
    EXPECT_TRUE(results[2].isVoiceActive);
    for (const auto& result : results) EXPECT_GE(result.processingTime, 0.0);
}

TEST_F(VadProbeTest, StreamingChunksAreCutPaddedAndCounted) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    const VadStreamState initial = detector->makeStreamState();
    EXPECT_EQ(initial, VadStreamState::initial());

    // A longer chunk is analysed on its first 4096 samples, but counted whole.
    const auto longChunk = ramp(5000);
    const auto cut = detector->processStreamingChunk(longChunk, initial);
    EXPECT_EQ(cut.state.processedSamples, 5000);
    EXPECT_EQ(cut.state.modelState.context, std::vector<float>(longChunk.begin() + 4032, longChunk.begin() + 4096));
    EXPECT_FLOAT_EQ(cut.probability, std::accumulate(longChunk.begin(), longChunk.begin() + 4096, 0.0f) / 4096.0f);

    // A short chunk repeats its last sample for the model and counts 1000.
    const std::vector<float> shortChunk(1000, 0.5f);
    const auto padded = detector->processStreamingChunk(shortChunk, cut.state);
    EXPECT_EQ(padded.state.processedSamples, 6000);
    EXPECT_EQ(padded.probability, 0.5f);
    EXPECT_EQ(padded.state.modelState.hiddenState, fed(cut.state.modelState.context, shortChunk));
    EXPECT_EQ(padded.state.modelState.cellState, cut.state.modelState.hiddenState);
}

// Chunks 0-2 at 0.1, speech from chunk 3 to 9 at 0.9, low again from chunk 10.
struct StreamedEvent {
    std::size_t chunk;
    VadStreamEvent event;
};

std::vector<StreamedEvent> stream(VadManager& detector, const std::vector<float>& values,
                                  const VadSegmentationConfig& config = {}, bool returnSeconds = false,
                                  int timeResolution = 1) {
    std::vector<StreamedEvent> events;
    VadStreamState state = detector.makeStreamState();
    for (std::size_t index = 0; index < values.size(); ++index) {
        const auto result = detector.processStreamingChunk(std::vector<float>(4096, values[index]), state, config,
                                                           returnSeconds, timeResolution);
        state = result.state;
        if (result.event) events.push_back({index, *result.event});
    }
    return events;
}

TEST_F(VadProbeTest, StreamingEventsFallOnePaddingAroundTheSpeech) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    std::vector<float> values(16, 0.1f);
    std::fill(values.begin() + 3, values.begin() + 10, 0.9f);
    const auto events = stream(*detector, values);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].chunk, 3u);
    EXPECT_EQ(events[0].event, (VadStreamEvent{VadStreamEvent::Kind::speechStart, 10688, std::nullopt}));
    EXPECT_TRUE(events[0].event.isStart());
    // The silence is recorded at 45056 (the end of chunk 10); chunk 13 brings
    // it to 12288 >= 12000 samples.
    EXPECT_EQ(events[1].chunk, 13u);
    EXPECT_EQ(events[1].event, (VadStreamEvent{VadStreamEvent::Kind::speechEnd, 42560, std::nullopt}));
    EXPECT_TRUE(events[1].event.isEnd());

    // Speech in the very first chunk starts at 0, not before.
    const auto first = stream(*detector, {0.9f});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].event.sampleIndex, 0);

    // Seconds rounded to the asked places; absurd resolutions are held.
    EXPECT_EQ(stream(*detector, values, {}, true, 2)[0].event.time, 0.67);
    EXPECT_EQ(stream(*detector, values, {}, true, 0)[0].event.time, 1.0);
    EXPECT_DOUBLE_EQ(*stream(*detector, values, {}, true, 400)[0].event.time, 0.668);
    EXPECT_EQ(stream(*detector, values, {}, true, -1)[0].event.time, 0.0);
    EXPECT_EQ(stream(*detector, values, {}, true, -400)[0].event.time, 0.0);
}

TEST_F(VadProbeTest, StreamingHysteresisKeepsOrResetsThePendingSilence) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    // Between the thresholds (0.75) neither opens speech nor ends a pending
    // silence; only a chunk at the onset resets it.
    EXPECT_TRUE(stream(*detector, {0.75f, 0.75f, 0.75f}).empty());
    const auto kept = stream(*detector, {0.9f, 0.1f, 0.75f, 0.75f, 0.1f});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].chunk, 4u);  // silence recorded at 8192, 20480 - 8192 >= 12000
    EXPECT_EQ(kept[1].event.sampleIndex, 8192 + 1600 - 4096);
    const auto reset = stream(*detector, {0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
    ASSERT_EQ(reset.size(), 2u);
    EXPECT_EQ(reset[1].chunk, 6u);  // silence recorded anew at 16384
    EXPECT_EQ(reset[1].event.sampleIndex, 16384 + 1600 - 4096);
    // Without a minimum silence speech ends on the first low chunk.
    VadSegmentationConfig immediate;
    immediate.minSilenceDuration = 0.0;
    const auto quick = stream(*detector, {0.9f, 0.1f}, immediate);
    ASSERT_EQ(quick.size(), 2u);
    EXPECT_EQ(quick[1].chunk, 1u);
    EXPECT_EQ(quick[1].event.sampleIndex, 8192 + 1600 - 4096);
}

TEST_F(VadProbeTest, AStreamingFailureLeavesTheStateUsable) {
    VadManager empty(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    const VadStreamState state = empty.makeStreamState();
    try {
        empty.processStreamingChunk(std::vector<float>(4096, 0.5f), state);
        FAIL() << "no error";
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
        EXPECT_STREQ(error.what(), "VAD system not initialized");
    }
    VadSegmentationConfig bad;
    bad.speechPadding = std::nan("");
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    EXPECT_THROW(detector->processStreamingChunk(std::vector<float>(4096, 0.5f), state, bad), std::invalid_argument);
    EXPECT_EQ(detector->processStreamingChunk(std::vector<float>(4096, 0.5f), state).state.processedSamples, 4096);
}

// A NaN, an infinity or a sample near the float range is refused before
// the model runs; the caller's stream state stays as it was.
TEST_F(VadProbeTest, AudioThatIsNoSoundIsRefused) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    const VadStreamState state = detector->makeStreamState();
    const auto refused = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::invalidAudioData);
            EXPECT_STREQ(error.what(), "Invalid audio data provided.");
        }
    };
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        std::vector<float> samples(3 * 4096, 0.25f);
        samples[5000] = bad;
        refused([&] { detector->process(samples); });
        refused([&] { detector->segmentSpeech(samples); });
        refused([&] { detector->processStreamingChunk(std::span(samples).first(4096 + 1000).last(4096), state); });
    }
    const auto first = detector->processStreamingChunk(std::vector<float>(4096, 0.5f), state);
    EXPECT_EQ(first.state.processedSamples, 4096);
}

TEST_F(VadProbeTest, OutputsAreFoundByNameAndReadByType) {
    // A longer name holding "vad_output" in another letter case.
    EXPECT_EQ(sileroDetector(scratch / "renamed", Silero::renamedOutput)
                  ->process(korvane::test::constantChunks({0.5f}))[0]
                  .probability,
              0.5f);
    // Float16 outputs are converted.
    const auto half =
        sileroDetector(scratch / "half", Silero::float16Outputs)->process(korvane::test::constantChunks({0.3f, 0.6f}));
    ASSERT_EQ(half.size(), 2u);
    EXPECT_EQ(half[1].probability, platform::ml::roundToFloat16(0.6f));
    EXPECT_EQ(half[1].outputState.cellState, half[0].outputState.hiddenState);
    EXPECT_EQ(half[1].outputState.hiddenState[100], platform::ml::roundToFloat16(0.6f));

    struct Failure {
        Silero variant;
        std::string description;
        std::string logged;
    };
    for (const Failure& failure :
         {Failure{Silero::noProbability, "Model processing failed: Model processing failed: No VAD output",
                  "No vad output found"},
          Failure{Silero::shortState,
                  "Model processing failed: Model processing failed: Output new_hidden_state holds 64 values; 128 "
                  "needed",
                  "Model processing failed: Model processing failed: Output new_hidden_state"}}) {
        LogCapture captured;
        const auto detector =
            sileroDetector(scratch / std::string(korvane::test::VadModelSet::name(failure.variant)), failure.variant);
        try {
            detector->process(korvane::test::constantChunks({0.5f}));
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
            EXPECT_EQ(error.what(), failure.description);
        }
        EXPECT_TRUE(captured.contains(failure.logged, "VadManager")) << failure.logged;
        // The detector stays usable.
        EXPECT_TRUE(detector->process(std::vector<float>{}).empty());
    }
}

TEST_F(VadProbeTest, FilesAndBuffersAreConvertedFirst) {
    const auto detector = sileroDetector(scratch.path(), Silero::probe);
    const auto samples = korvane::test::constantChunks({0.25f, 0.5f, -0.25f});
    const auto expected = detector->process(samples);
    const auto wav = scratch / "three.wav";
    korvane::test::writeWav(wav, korvane::test::WavEncoding::float32, 16000, {samples});
    const auto fromFile = detector->process(wav);
    const auto fromBuffer = detector->process(platform::PCMBuffer::mono(samples, 16000));
    ASSERT_EQ(fromFile.size(), expected.size());
    ASSERT_EQ(fromBuffer.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_NEAR(fromFile[index].probability, expected[index].probability, 1e-6f);
        EXPECT_EQ(fromBuffer[index].probability, expected[index].probability);
    }
    // An unreadable file is the converter's error, not the detector's.
    writeFile(scratch / "noise.wav", "not a sound file");
    try {
        detector->process(scratch / "noise.wav");
        ADD_FAILURE() << "no error";
    } catch (const VadError&) {
        ADD_FAILURE() << "a detector error";
    } catch (const std::exception&) {}
}

TEST(VadManager, WithoutAModelNothingRuns) {
    VadManager detector(VadConfig{}, std::shared_ptr<platform::ml::MLModel>());
    EXPECT_FALSE(detector.isAvailable());
    EXPECT_TRUE(detector.process(std::vector<float>{}).empty());  // no model run for no samples
    EXPECT_THROW(detector.process(std::vector<float>(10, 0.0f)), VadError);
    EXPECT_EQ(detector.config(), VadConfig::defaultConfig());
    EXPECT_EQ(detector.currentConfig().defaultThreshold, 0.85f);
    EXPECT_EQ(VadError::modelLoadingFailed().what(), std::string("Failed to load VAD model"));
    EXPECT_EQ(VadError::modelProcessingFailed("x").what(), std::string("Model processing failed: x"));
}

}  // namespace
}  // namespace sonvex
