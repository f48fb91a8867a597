/*
 * Tests how ChunkProcessor readies and runs one planned window. windowDecodeInputs turns a window
 * and its samples into decode inputs: it pads them to the model window, derives frame counts,
 * offsets and context, and decides whether the tail is flushed. endsInSilence makes that decision
 * for the versions that trim. windowTokens and zipWindowTokens turn a TdtHypothesis into
 * WindowTokens. transcribeChunk runs the whole path through an AsrManager.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/Transducer/TdtHypothesis.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"

namespace sonvex {
namespace {

using Window = ChunkProcessor::PlannedWindow;

// Speech (a steady level) followed by `silentTail` samples of silence.
std::vector<float> speechThenSilence(std::int64_t count, std::int64_t silentTail) {
    // Every sample starts at a level of 0.05, above each silence threshold these tests use (0.001,
    // 0.008, 0.01).
    std::vector<float> samples(static_cast<std::size_t>(count), 0.05f);
    // The loop starts at count − silentTail, so exactly the last silentTail samples are zeroed.
    for (std::int64_t i = count - silentTail; i < count; ++i) samples[static_cast<std::size_t>(i)] = 0;
    return samples;
}

TEST(WindowTask, MiddleWindowWithMelContextIsFilledToTheModelWindow) {
    // The window is given 239360 samples for a 240000-sample model window. The last 640 become
    // zero padding, and validLength keeps the real 239360.
    const Window window{1, 206080, 0, 1280, 444160, 444160, false};
    const auto inputs = ChunkProcessor::windowDecodeInputs(window, std::vector<float>(239360, 0.05f), std::nullopt,
                                                           AsrModelVersion::v2, 240000);
    EXPECT_EQ(inputs.samples.size(), 240000u);
    EXPECT_EQ(inputs.samples[239359], 0.05f);
    EXPECT_EQ(inputs.samples[239360], 0.0f);
    EXPECT_EQ(inputs.validLength, 239360);
    // The fourth window value, 1280 samples, is one frame of context. That leaves (239360 − 1280)
    // / 1280 = 186 encoder frames.
    EXPECT_EQ(inputs.encoderFrameCount, 186);
    EXPECT_EQ(inputs.contextFrames, 1);
    // The audio starts a frame before the window's own: local frame 1, the
    // first decoded, is frame 161 of the recording.
    EXPECT_EQ(inputs.globalFrameOffset, 160);
    EXPECT_EQ(inputs.firstKeptFrame, std::nullopt);
    EXPECT_EQ(inputs.startFrame, std::nullopt);
    EXPECT_FALSE(inputs.isLastChunk);
    EXPECT_FALSE(inputs.flushTail);
}

TEST(WindowTask, WarmUpWindowDecodesFromItsReadStartAndKeepsTokensFromItsStart) {
    // Decoding starts 145920 samples before the window start: 207360 − 145920 = 61440 samples,
    // which is frame 48. Tokens are kept from frame 207360 / 1280 = 162.
    const Window window{1, 207360, 145920, 0, 300000, 300000, true};
    const auto inputs = ChunkProcessor::windowDecodeInputs(window, std::vector<float>(238560, 0.05f), 0.001f,
                                                           AsrModelVersion::v3, 240000);
    EXPECT_EQ(inputs.globalFrameOffset, 48);
    EXPECT_EQ(inputs.firstKeptFrame, 162);
    EXPECT_EQ(inputs.startFrame, 0);
    EXPECT_EQ(inputs.contextFrames, 0);
    // Flushing follows from the window being marked last, not from silence.
    EXPECT_TRUE(inputs.flushTail);

    // 48.0008 frames round up.
    const Window last{2, 400000, 0, 0, 461441, 461441, true};
    const auto tail = ChunkProcessor::windowDecodeInputs(last, std::vector<float>(61441, 0.05f), std::nullopt,
                                                         AsrModelVersion::v2, 240000);
    EXPECT_EQ(tail.encoderFrameCount, 49);
    // The last window flushes here too, with no silence threshold given.
    EXPECT_TRUE(tail.flushTail);
}

TEST(WindowTask, AMiddleWindowEndingInSilenceFlushesItsTailForTheTrimmingVersions) {
    const Window middle{1, 207360, 0, 0, 446720, 446720, false};
    // The silent tail is 7680 samples, six blocks of 1280.
    const std::vector<float> silentEnd = speechThenSilence(239360, 7680);
    struct Case {
        std::optional<float> threshold;
        std::optional<AsrModelVersion> version;
        bool flush;
    };
    // Only v3, tdtJa and oxlen, each given a threshold, flush a middle window that ends in
    // silence. v2 without a threshold, tdtCtc110m, and no version keep its tail.
    const Case cases[] = {
        {0.008f, AsrModelVersion::v3, true},          {0.008f, AsrModelVersion::tdtJa, true},
        {0.008f, AsrModelVersion::oxlen, true},       {std::nullopt, AsrModelVersion::v2, false},
        {0.008f, AsrModelVersion::tdtCtc110m, false}, {0.008f, std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChunkProcessor::windowDecodeInputs(middle, silentEnd, c.threshold, c.version, 240000).flushTail,
                  c.flush);
    }
    // One block of speech in the last six keeps the tail.
    EXPECT_FALSE(
        ChunkProcessor::windowDecodeInputs(middle, speechThenSilence(239360, 6400), 0.008f, AsrModelVersion::v3, 240000)
            .flushTail);
}

// A window that stops where the next one starts (a cut of the encoder
// ladder's plan) is the last to keep what its end holds: a word whose burst
// its end cuts comes back from its tail, as from the last window's, though
// its audio ends in speech. One that overlaps the next reaches its extent
// and leaves that word to the next window.
TEST(WindowTask, AWindowStoppingWhereTheNextStartsFlushesItsWholeTail) {
    platform::ml::testing::ScratchFolder scratch;
    // The recogniser loads real v3 model files through the hub into the scratch folder, which is
    // why this test needs the network support.
    AsrManager worker(ASRConfig(), testing::loadThroughHub(AsrModelVersion::v3, scratch.path()));
    const testing::SpokenText spoken = testing::speak(AsrModelVersion::v3, {"\u2581the", "\u2581cat", "\u2581sat"});
    const auto& truth = spoken.utterance.truth;
    // The audio stops after the first frame of "sat".
    const std::int64_t audioEnd = (truth.back().frame + 1) * ChunkProcessor::frameSamples;
    const std::vector<float> samples(spoken.utterance.samples.begin(), spoken.utterance.samples.begin() + audioEnd);
    // Expected output pairs each of the first count spoken token ids with its ground-truth frame.
    const auto timed = [&](std::size_t count) {
        std::vector<std::pair<int, std::int64_t>> tokens;
        for (std::size_t i = 0; i < count; ++i)
            tokens.emplace_back(static_cast<int>(spoken.tokenIds[i]), truth[i].frame);
        return tokens;
    };
    const struct {
        Window window;
        std::vector<std::pair<int, std::int64_t>> expected;
    } rows[] = {
        {{1, 0, 0, 0, 239360, audioEnd, false}, timed(3)},
        {{1, 0, 0, 0, audioEnd, audioEnd, false}, timed(2)},
        {{2, 0, 0, 0, audioEnd, audioEnd, true}, timed(3)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.window.audioEnd) + " of " + std::to_string(row.window.chunkEnd) +
                     (row.window.isLastChunk ? ", the last" : ""));
        // The same samples and worker serve all three rows, so only the window values change the
        // result.
        const auto result = ChunkProcessor::transcribeChunk(row.window, samples, worker, 0, 2, AsrModelVersion::v3,
                                                            0.008f, std::nullopt, 240000, {});
        std::vector<std::pair<int, std::int64_t>> tokens;
        for (const WindowToken& token : result.tokens) tokens.emplace_back(token.token, token.timestamp);
        EXPECT_EQ(tokens, row.expected);
    }
}

TEST(WindowTask, EndsInSilenceLooksAtTheLastSixBlocksOnly) {
    // Six blocks need 7680 samples. 7679 zero samples still return false, so a signal shorter than
    // six blocks never counts as silent.
    EXPECT_FALSE(ChunkProcessor::endsInSilence(std::vector<float>(7679, 0.0f), 0.01f));
    EXPECT_TRUE(ChunkProcessor::endsInSilence(std::vector<float>(7680, 0.0f), 0.01f));
    // One sample of speech in the sixth block from the end is heard.
    EXPECT_TRUE(ChunkProcessor::endsInSilence(speechThenSilence(20000, 7680), 0.001f));
    EXPECT_FALSE(ChunkProcessor::endsInSilence(speechThenSilence(20000, 7679), 0.001f));
    // The threshold is a strict bound: level 0.0101 is heard against 0.01, and 0.0099 is not.
    EXPECT_FALSE(ChunkProcessor::endsInSilence(std::vector<float>(7680, 0.0101f), 0.01f));
    EXPECT_TRUE(ChunkProcessor::endsInSilence(std::vector<float>(7680, 0.0099f), 0.01f));
}

TEST(WindowTask, HypothesisTokensWithRepairedDurationsOrAMisalignmentError) {
    TdtHypothesis hypothesis;
    hypothesis.ySequence = {5, 7, 9};
    hypothesis.timestamps = {10, 12, 15};
    hypothesis.tokenConfidences = {0.9f, 0.8f, 0.7f};
    hypothesis.tokenDurations = {2, 3, 1};
    // With a frame bound of 188, all three tokens at frames 10–15 come back, each with its own
    // confidence and duration.
    EXPECT_EQ(ChunkProcessor::windowTokens(hypothesis, 188),
              (std::vector<WindowToken>{{5, 10, 0.9f, 2}, {7, 12, 0.8f, 3}, {9, 15, 0.7f, 1}}));
    // A bound of 0 leaves no token, even though the hypothesis holds three.
    EXPECT_TRUE(ChunkProcessor::windowTokens(hypothesis, 0).empty());

    // A duration list shorter than the tokens is not an error: every duration becomes 0 instead.
    TdtHypothesis shortDurations = hypothesis;
    shortDurations.tokenDurations = {2};
    EXPECT_EQ(ChunkProcessor::windowTokens(shortDurations, 188),
              (std::vector<WindowToken>{{5, 10, 0.9f, 0}, {7, 12, 0.8f, 0}, {9, 15, 0.7f, 0}}));

    for (const bool confidences : {true, false}) {
        TdtHypothesis misaligned = hypothesis;
        (confidences ? misaligned.tokenConfidences.pop_back() : misaligned.timestamps.pop_back());
        try {
            ChunkProcessor::windowTokens(misaligned, 188);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
        }
    }
    EXPECT_TRUE(ChunkProcessor::windowTokens(TdtHypothesis{}, 188).empty());
    // Unlike windowTokens, zipWindowTokens throws nothing on unequal lengths. Three ids with two
    // timestamps yield two tokens.
    EXPECT_EQ(ChunkProcessor::zipWindowTokens({1, 2, 3}, {4, 5}, {0.5f, 0.5f, 0.5f}, {1, 1, 1}).size(), 2u);
}

TEST(WindowTask, AnEmptySpanDecodesNothing) {
    // A recogniser without models fails any decode: an empty span never asks.
    AsrManager worker;
    const Window window{3, 480000, 0, 1280, 480000, 480000, true};
    // Given no samples, the call returns index 3 and worker index 2 with no tokens, and never
    // touches the empty worker.
    const auto result = ChunkProcessor::transcribeChunk(window, {}, worker, 2, 2, AsrModelVersion::v2, std::nullopt,
                                                        std::nullopt, 240000, {});
    EXPECT_EQ(result.index, 3);
    EXPECT_EQ(result.workerIndex, 2u);
    EXPECT_TRUE(result.tokens.empty());
    // With 1280 samples the same window reaches a decode, and the model-less worker throws
    // ASRError.
    EXPECT_THROW(ChunkProcessor::transcribeChunk(window, std::vector<float>(1280, 0.1f), worker, 2, 2,
                                                 AsrModelVersion::v2, std::nullopt, std::nullopt, 240000, {}),
                 ASRError);
}

}  // namespace
}  // namespace sonvex
