// The sliding-window recogniser when things go wrong: windows whose decode
// fails (the failing-on-marker tone set), decoder states that cannot be
// made, buffers that cannot be converted, calls out of order, and the
// output streams' rules for readers, subscribers, resets and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Platform/System/PlatformError.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/StreamingRecognition/SlidingWindowAsrManager.hpp"
#include "Tests/SonvexAudio/StreamingRecognition/CacheAwareToneSpeech.hpp"
#include "Tests/SonvexAudio/StreamingRecognition/SlidingWindowToneSpeech.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex {
namespace {

using korvane::tools::TransducerModelSet;
using testing::SpokenText;

constexpr std::int64_t second = 16000;

class SlidingWindowFailureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch = new platform::ml::testing::ScratchFolder();
        v3 = new AsrModels(testing::loadThroughHub(AsrModelVersion::v3, scratch->path() / "v3"));
        failing = new AsrModels(
            testing::loadThroughHub(AsrModelVersion::v3, scratch->path() / "failing",
                                    testing::builtVariantRoot(TransducerModelSet::Variant::failingOnMarker)));
        japanese = new AsrModels(testing::loadThroughHub(AsrModelVersion::tdtJa, scratch->path() / "ja"));
    }
    static void TearDownTestSuite() {
        delete japanese;
        delete failing;
        delete v3;
        delete scratch;
    }

    // A script of `seconds` with the marker ("!") spoken right after the
    // token nearest each of `markerSeconds`.
    static SpokenText withMarkers(std::uint32_t seed, std::int64_t seconds, const std::vector<double>& markerSeconds) {
        const SpokenText plain = testing::randomScript(AsrModelVersion::v3, seed, seconds * second);
        std::vector<std::string> pieces;
        std::size_t next = 0;
        for (const auto& token : plain.utterance.truth) {
            if (token.piece == "!") continue;
            pieces.push_back(token.piece);
            if (next < markerSeconds.size() && static_cast<double>(token.startSample) >= markerSeconds[next] * second) {
                pieces.push_back("!");
                ++next;
            }
        }
        korvane::tone::ToneSpeechOptions options;
        options.wordPause = 0.3;
        options.totalSamples = seconds * second;
        return testing::speak(AsrModelVersion::v3, pieces, options);
    }

    static void stream(SlidingWindowAsrManager& manager, const std::vector<float>& samples) {
        for (const auto& buffer : testing::monoBuffers(samples, 8000)) manager.streamAudio(buffer);
    }

    static std::vector<std::string> startingWith(const testing::LogCapture& log, const std::string& prefix) {
        std::vector<std::string> found;
        for (const auto& message : log.messages("SlidingWindowASR")) {
            if (message.rfind(prefix, 0) == 0) found.push_back(message);
        }
        return found;
    }

    static inline platform::ml::testing::ScratchFolder* scratch = nullptr;
    static inline AsrModels* v3 = nullptr;
    static inline AsrModels* failing = nullptr;
    static inline AsrModels* japanese = nullptr;
};

// A marker within the contexts of the first seam lies in the first two
// windows; both fail, are counted and logged, and the job goes on with the
// third window from a fresh decoder state.
TEST_F(SlidingWindowFailureTest, FailedWindowsAreCountedAndTheJobGoesOn) {
    const SpokenText spoken = withMarkers(3, 40, {11.6});
    testing::LogCapture log;
    SlidingWindowAsrManager manager;
    manager.loadModels(*failing);
    auto tokens = manager.tokenUpdates();
    manager.startStreaming();
    stream(manager, spoken.utterance.samples);
    const std::string text = manager.finish();
    EXPECT_EQ(manager.failedWindowCount(), 2);
    EXPECT_EQ(manager.processedChunks(), 2);
    // The subscriber learns of the first failure, with the decode's error.
    try {
        (void)tokens.next();
        ADD_FAILURE() << "the token stream went on";
    } catch (const SlidingWindowTokenStreamError&) {
        ADD_FAILURE() << "ended with a token stream error";
    } catch (const std::exception&) {}
    const auto failures = startingWith(log, "Model processing error (window failure #");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].rfind("Model processing error (window failure #1): Model processing failed: ", 0), 0u);
    EXPECT_EQ(failures[1].rfind("Model processing error (window failure #2): Model processing failed: ", 0), 0u);
    EXPECT_EQ(startingWith(log, "Attempting error recovery for: modelProcessingFailed(").size(), 2u);
    EXPECT_EQ(startingWith(log, "Successfully reset decoder state during error recovery").size(), 2u);
    EXPECT_EQ(startingWith(log, "2 window(s) failed during streaming; transcript may be missing segments").size(), 1u);

    // What is left is the script from the third window on.
    const auto kept = manager.accumulatedTokens();
    ASSERT_FALSE(kept.empty());
    ASSERT_LE(kept.size(), spoken.tokenIds.size());
    const std::size_t from = spoken.tokenIds.size() - kept.size();
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), spoken.tokenIds.begin() + static_cast<std::ptrdiff_t>(from)));
    EXPECT_GE(spoken.utterance.truth[from].startSample, 20 * second - 2560);
    EXPECT_LE(spoken.utterance.truth[from].startSample, 21 * second);
    EXPECT_FALSE(text.empty());
}

TEST_F(SlidingWindowFailureTest, WhenEveryWindowFailsFinishThrows) {
    const SpokenText spoken = withMarkers(8, 20, {5.0, 15.0});
    testing::LogCapture log;
    SlidingWindowAsrManager manager;
    manager.loadModels(*failing);
    auto updates = manager.transcriptionUpdates();
    manager.startStreaming();
    stream(manager, spoken.utterance.samples);
    try {
        (void)manager.finish();
        ADD_FAILURE() << "finish returned";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    }
    EXPECT_EQ(manager.failedWindowCount(), 2);
    EXPECT_EQ(startingWith(log,
                           "All 2 window(s) failed to process; throwing last error instead of returning an "
                           "empty transcript")
                  .size(),
              1u);
    // The update stream ends with the job.
    EXPECT_FALSE(updates.next().has_value());
}

TEST_F(SlidingWindowFailureTest, ADecoderStateThatCannotBeMadeFailsLoudly) {
    std::atomic<bool> outOfMemory{true};
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::defaultConfig(), [&outOfMemory](int layers) {
        if (outOfMemory) throw std::runtime_error("no memory");
        return TdtDecoderState::make(layers);
    });
    manager.loadModels(*v3);
    try {
        manager.startStreaming(AudioSource::system);
        ADD_FAILURE() << "started";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Failed to allocate decoder state: no memory");
    }
    EXPECT_EQ(manager.source(), AudioSource::microphone);

    // After a reset without a state, the next window fails and counts.
    outOfMemory = false;
    manager.startStreaming(AudioSource::system);
    outOfMemory = true;
    testing::LogCapture log;
    manager.reset();
    EXPECT_EQ(startingWith(log, "Failed to allocate decoder state: no memory").size(), 1u);
    stream(manager, testing::randomScript(AsrModelVersion::v3, 2, 5 * second).utterance.samples);
    EXPECT_THROW((void)manager.finish(), SlidingWindowAsrError);
    EXPECT_EQ(manager.failedWindowCount(), 1);
}

TEST_F(SlidingWindowFailureTest, CallsOutOfOrderAndBadBuffers) {
    SlidingWindowAsrManager unloaded;
    try {
        unloaded.startStreaming();
        ADD_FAILURE() << "started without models";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_EQ(unloaded.finish(), "");

    SlidingWindowAsrConfig wide;
    wide.chunkSeconds = 12;
    SlidingWindowAsrManager tooWide(wide);
    tooWide.loadModels(*v3);
    EXPECT_THROW(tooWide.startStreaming(), SlidingWindowAsrError);

    // A buffer that cannot be converted ends the token stream with its error
    // and only that buffer; no window fails.
    platform::PCMBuffer unusable(1, 100, 0.5);
    unusable.setFrameLength(100);
    EXPECT_ANY_THROW((void)AudioConverter().resampleBuffer(unusable));
    testing::LogCapture log;
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    auto tokens = manager.tokenUpdates();
    manager.startStreaming();
    const SpokenText spoken = testing::randomScript(AsrModelVersion::v3, 6, 5 * second);
    manager.streamAudio(unusable);
    stream(manager, spoken.utterance.samples);
    EXPECT_EQ(manager.finish(), spoken.text);
    EXPECT_EQ(manager.failedWindowCount(), 0);
    EXPECT_ANY_THROW((void)tokens.next());
    EXPECT_EQ(startingWith(log, "Audio buffer processing error: Audio buffer processing failed: ").size(), 1u);
    EXPECT_EQ(startingWith(log, "Recovering from audio buffer error").size(), 1u);
}

// Hostile calls: a buffer holding a NaN, an infinity or a sample past the
// SDK's bound stands in for buffer 12 of 24 and is refused at streamAudio()
// with the exact error, before anything of it is queued; the caller then
// sends the clean buffer 12, and the stream reads back exactly as one clean
// stream (text, tokens and frames), with no window failed and the token
// stream intact. Every buffer refused keeps nothing, and the clean script
// streamed after them reads back exactly too.
TEST_F(SlidingWindowFailureTest, UnusableAudioIsRefusedAndTheStreamGoesOn) {
    const SpokenText spoken = testing::randomScript(AsrModelVersion::v3, 14, 12 * second);
    const auto buffers = testing::monoBuffers(spoken.utterance.samples, 8000);
    ASSERT_EQ(buffers.size(), 24u);
    SlidingWindowAsrManager clean;
    clean.loadModels(*v3);
    clean.startStreaming();
    stream(clean, spoken.utterance.samples);
    ASSERT_EQ(clean.finish(), spoken.text);
    const auto holding = [](const platform::PCMBuffer& buffer, float value) {
        std::vector<float> samples(buffer.samples(0).begin(), buffer.samples(0).end());
        samples[samples.size() / 2] = value;
        return platform::PCMBuffer::mono(samples, 16000.0);
    };
    const auto expectClean = [&](SlidingWindowAsrManager& manager, SlidingWindowAsrManager::TokenUpdates& tokens) {
        EXPECT_EQ(manager.finish(), spoken.text);
        EXPECT_EQ(manager.failedWindowCount(), 0);
        EXPECT_EQ(manager.accumulatedTokens(), clean.accumulatedTokens());
        EXPECT_EQ(manager.accumulatedTokenTimestamps(), clean.accumulatedTokenTimestamps());
        EXPECT_NO_THROW({
            while (tokens.next()) {}
        });
    };
    struct Row {
        float value;
        // In place of a real buffer, or as 48 kHz stereo.
        bool wide;
    };
    const auto& values = cache_aware_test::unusableValues();
    std::vector<Row> rows;
    for (const float value : values) rows.push_back({value, false});
    for (const float value : values) {
        if (std::isfinite(value)) rows.push_back({value, true});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.value << (row.wide ? " wide" : ""));
        testing::LogCapture log;
        SlidingWindowAsrManager manager;
        manager.loadModels(*v3);
        auto tokens = manager.tokenUpdates();
        manager.startStreaming();
        for (std::size_t index = 0; index < buffers.size(); ++index) {
            if (index == 12) {
                cache_aware_test::expectUnusableRefused([&] {
                    manager.streamAudio(row.wide ? cache_aware_test::bufferHolding(row.value, true)
                                                 : holding(buffers[index], row.value));
                });
            }
            manager.streamAudio(buffers[index]);
        }
        expectClean(manager, tokens);
        EXPECT_TRUE(startingWith(log, "Audio buffer processing error: ").empty());
    }

    SCOPED_TRACE("every buffer refused");
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    auto tokens = manager.tokenUpdates();
    manager.startStreaming();
    for (const auto& buffer : buffers) {
        cache_aware_test::expectUnusableRefused([&] { manager.streamAudio(holding(buffer, values.front())); });
    }
    EXPECT_TRUE(manager.accumulatedTokens().empty());
    stream(manager, spoken.utterance.samples);
    expectClean(manager, tokens);
}

// A reset while a window decodes voids that window: nothing of it lands in
// the new job, whenever the reset comes.
TEST_F(SlidingWindowFailureTest, AResetVoidsTheWindowInFlight) {
    const SpokenText spoken = testing::randomScript(AsrModelVersion::v3, 14, 13 * second);
    for (const int delayMs : {20, 40, 80, 160}) {
        SCOPED_TRACE(delayMs);
        SlidingWindowAsrManager manager;
        manager.loadModels(*v3);
        auto updates = manager.transcriptionUpdates();
        manager.startStreaming();
        stream(manager, spoken.utterance.samples);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        manager.reset();
        manager.cancel();
        EXPECT_TRUE(manager.accumulatedTokens().empty());
        EXPECT_EQ(manager.processedChunks(), 0);
        EXPECT_EQ(manager.volatileTranscript(), "");
        EXPECT_EQ(manager.confirmedTranscript(), "");
    }
}

TEST_F(SlidingWindowFailureTest, StreamReadersAndTheOneTokenSubscriber) {
    using Kind = SlidingWindowTokenStreamError::Kind;
    const auto endsWith = [](auto& reader, Kind kind) {
        try {
            (void)reader.next();
            ADD_FAILURE() << "no error";
        } catch (const SlidingWindowTokenStreamError& error) {
            EXPECT_EQ(error.kind(), kind);
        }
    };
    SlidingWindowAsrManager manager;
    manager.loadModels(*v3);
    auto replaced = manager.transcriptionUpdates();
    auto updates = manager.transcriptionUpdates();
    EXPECT_FALSE(replaced.next().has_value());
    auto subscriber = manager.tokenUpdates();
    auto another = manager.tokenUpdates();
    endsWith(another, Kind::multipleSubscribers);
    manager.startStreaming();
    const SpokenText spoken = testing::randomScript(AsrModelVersion::v3, 9, 14 * second);
    stream(manager, spoken.utterance.samples);
    auto late = manager.tokenUpdates();
    endsWith(late, Kind::multipleSubscribers);
    EXPECT_FALSE(updates.next()->tokenIds.empty());
    // A new job while subscribed ends the subscription.
    manager.startStreaming();
    (void)subscriber.next();
    endsWith(subscriber, Kind::unavailableJob);
    const std::string text = manager.finish();
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(updates.next().has_value());  // the flush window
    EXPECT_FALSE(updates.next().has_value());
    auto afterTheJob = manager.transcriptionUpdates();
    EXPECT_FALSE(afterTheJob.next().has_value());

    // Audio before any subscription: the job is no longer available.
    SlidingWindowAsrManager fed;
    fed.loadModels(*v3);
    fed.streamAudio(platform::PCMBuffer::mono(std::vector<float>(160, 0.0f), 16000));
    auto tooLate = fed.tokenUpdates();
    endsWith(tooLate, Kind::unavailableJob);

    // Reset and cancel end the subscription with a cancellation; cancel
    // ends the update stream and drops later audio.
    SlidingWindowAsrManager resetting;
    resetting.loadModels(*v3);
    auto resetSubscriber = resetting.tokenUpdates();
    resetting.startStreaming();
    resetting.reset();
    EXPECT_THROW((void)resetSubscriber.next(), platform::CancellationError);
    SlidingWindowAsrManager cancelled;
    cancelled.loadModels(*v3);
    auto cancelledSubscriber = cancelled.tokenUpdates();
    auto cancelledUpdates = cancelled.transcriptionUpdates();
    cancelled.startStreaming();
    cancelled.cancel();
    EXPECT_THROW((void)cancelledSubscriber.next(), platform::CancellationError);
    EXPECT_FALSE(cancelledUpdates.next().has_value());
    stream(cancelled, spoken.utterance.samples);
    EXPECT_EQ(cancelled.finish(), "");
    cancelled.cleanup();
    EXPECT_THROW(cancelled.startStreaming(), ASRError);
}

TEST_F(SlidingWindowFailureTest, JapaneseIsJoinedWithoutSpaces) {
    const SpokenText spoken = testing::randomScript(AsrModelVersion::tdtJa, 12, 30 * second);
    SlidingWindowAsrManager manager;
    manager.loadModels(*japanese);
    manager.startStreaming();
    stream(manager, spoken.utterance.samples);
    EXPECT_EQ(manager.finish(), spoken.text);
    EXPECT_EQ(manager.accumulatedTokens(), spoken.tokenIds);
    EXPECT_EQ(manager.confirmedTranscript().find(' '), std::string::npos);
    EXPECT_EQ(manager.volatileTranscript().find(' '), std::string::npos);
}

}  // namespace
}  // namespace sonvex
