// Window transcription for streaming callers over the tone sets fetched
// through the hub: a driver feeds a minute of tone speech as overlapping
// windows, withdraws what each window asks and appends the rest, and must end
// with exactly the spoken tokens at their frames; single calls show the rules
// of the first window, of callers without frames and of the stable count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "StreamingCaller.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/TransducerModels/TransducerModelSet.hpp"

namespace sonvex {
namespace {

using korvane::tone::CountingPredictionNetwork;
using korvane::tone::ToneSpeechOptions;
using korvane::tools::TransducerModelSet;
using testing::loadThroughHub;
using testing::speak;
using testing::tonePieces;

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// How many tokens (the blank of the priming included) went through the
// counting prediction network since the state was made.
std::int64_t totalFed(const TdtDecoderState& state) {
    double total = 0;
    for (std::int64_t slot = 0; slot < CountingPredictionNetwork::width; ++slot) total += state.cellState->value(slot);
    return static_cast<std::int64_t>(total);
}

struct Transcript {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> frames;
};

// Where a window starts (in frames after the one before) and how many
// frames it spans, by window number.
struct WindowStep {
    std::int64_t hopFrames = 0;
    std::int64_t windowFrames = 0;
};
using WindowSchedule = std::function<WindowStep(std::size_t window)>;

// A sliding-window caller: windows as the schedule says, each with the
// running tokens and their frames; the tokens before a window's start are
// stable. Checks per window that a reset state fed every token it heard
// once.
Transcript streamWindows(AsrManager& manager, const testing::SpokenText& spoken, const WindowSchedule& schedule) {
    const auto& samples = spoken.utterance.samples;
    const auto total = static_cast<std::int64_t>(samples.size());
    Transcript transcript;
    TdtDecoderState state(manager.decoderLayerCount());
    std::int64_t lastWindowTokenStart = 0;
    std::int64_t offset = 0;
    for (std::size_t number = 0;; ++number) {
        const auto [hopFrames, windowFrames] = schedule(number);
        if (number > 0) offset += hopFrames;
        const std::int64_t start = offset * frameSamples;
        const std::int64_t end = std::min(start + windowFrames * frameSamples, total);
        const bool isLast = end == total;
        const auto stable = static_cast<std::int64_t>(
            std::count_if(transcript.frames.begin(), transcript.frames.end(), [&](auto f) { return f < offset; }));
        const bool first = transcript.tokens.empty();
        const WindowTranscription window = manager.transcribeWindow(
            std::span(samples).subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), state,
            transcript.tokens, std::span<const std::int64_t>(transcript.frames), offset, isLast, std::nullopt, stable,
            lastWindowTokenStart);
        SCOPED_TRACE("window at frame " + std::to_string(offset));
        EXPECT_EQ(window.tokens.size(), window.timestamps.size());
        EXPECT_EQ(window.tokens.size(), window.confidences.size());
        // Never below the stable tokens.
        EXPECT_LE(window.droppedPreviousCount, static_cast<std::int64_t>(transcript.tokens.size()) - stable);
        if (!first) {
            // A fresh state, primed with the blank, was fed each token of
            // the window once: every burst wholly inside, and at most the
            // bursts the window's edges cut as well.
            const std::int64_t endFrame = (end + frameSamples - 1) / frameSamples;
            const auto& truth = spoken.utterance.truth;
            const auto inside = std::count_if(truth.begin(), truth.end(), [&](const auto& token) {
                return token.frame >= offset && token.frame + token.frames < endFrame;
            });
            const auto touched = std::count_if(truth.begin(), truth.end(), [&](const auto& token) {
                return token.startSample + korvane::tone::ToneSynthesiser::burstSamples > start &&
                       token.startSample < end;
            });
            EXPECT_GE(totalFed(state), inside + 1);
            EXPECT_LE(totalFed(state), touched + 1);
        }

        const auto kept = transcript.tokens.size() - static_cast<std::size_t>(window.droppedPreviousCount);
        transcript.tokens.resize(kept);
        transcript.frames.resize(kept);
        lastWindowTokenStart = static_cast<std::int64_t>(kept);
        transcript.tokens.insert(transcript.tokens.end(), window.tokens.begin(), window.tokens.end());
        for (const std::int64_t frame : window.timestamps) transcript.frames.push_back(frame + offset);
        if (isLast) break;
    }
    return transcript;
}

TEST(WindowTranscription, StreamingWindowsGiveTheWholeRecording) {
    platform::ml::testing::ScratchFolder scratch;
    for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::tdtJa}) {
        SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)));
        AsrManager manager(ASRConfig(), loadThroughHub(version, scratch.path()));
        // A minute of speech with long and short words, so that windows end
        // inside words and inside tone bursts: on the frame grid without
        // pauses, and off it with pauses between words.
        ToneSpeechOptions onGrid;
        onGrid.totalSamples = 60 * 16000;
        ToneSpeechOptions offGrid = onGrid;
        offGrid.startOffset = 300;
        offGrid.wordPause = 0.16;
        for (const auto& [options, pieces] : {std::pair(onGrid, 240), std::pair(offGrid, 160)}) {
            const auto spoken = speak(version, tonePieces(version, pieces), options);
            // 12 s windows every 4 s.
            const Transcript transcript = streamWindows(manager, spoken, [](std::size_t) {
                return WindowStep{50, 150};
            });
            EXPECT_EQ(transcript.tokens, spoken.tokenIds);
            ASSERT_EQ(transcript.frames.size(), spoken.utterance.truth.size());
            for (std::size_t index = 0; index < transcript.frames.size(); ++index)
                EXPECT_NEAR(transcript.frames[index], spoken.utterance.truth[index].frame, 1) << index;
        }
    }
}

// Seeded random scripts over a set's whole vocabulary, streamed in
// windows of random lengths (4 to 15 s, each reaching past the one before)
// that start 1 to 4 s apart: the
// transcript holds exactly the spoken tokens, each at its truth frame. A
// seed that once failed stays in the table.
class RandomScriptWindows : public ::testing::TestWithParam<AsrModelVersion> {};

// Windows of 50 to 187 frames that start 12 to 49 frames apart, drawn from
// the seed; each reaches at least a second past the one before, like a
// stream's own windows.
WindowSchedule randomSchedule(std::uint64_t seed) {
    struct Draw {
        korvane::tools::SeededRandom random;
        std::vector<WindowStep> steps;
        std::int64_t offset = 0;
        std::int64_t end = 0;
    };
    auto draw = std::make_shared<Draw>(Draw{korvane::tools::SeededRandom(seed), {}, 0, 0});
    return [draw](std::size_t number) {
        while (draw->steps.size() <= number) {
            const std::int64_t hop = draw->steps.empty() ? 0 : static_cast<std::int64_t>(12 + draw->random.next() % 38);
            const std::int64_t least = std::max<std::int64_t>(50, draw->end + 12 - (draw->offset + hop));
            const std::int64_t window =
                std::min<std::int64_t>(187, std::max(least, static_cast<std::int64_t>(50 + draw->random.next() % 138)));
            draw->offset += hop;
            draw->end = draw->offset + window;
            draw->steps.push_back({hop, window});
        }
        return draw->steps[number];
    };
}

void expectTruth(const Transcript& transcript, const testing::SpokenText& spoken) {
    EXPECT_EQ(transcript.tokens, spoken.tokenIds);
    std::vector<std::int64_t> truthFrames;
    for (const auto& token : spoken.utterance.truth) truthFrames.push_back(token.frame);
    EXPECT_EQ(transcript.frames, truthFrames);
}

TEST_P(RandomScriptWindows, ComeBackExactly) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(GetParam(), scratch.path()));
    for (const std::uint64_t seed : {31, 32, 39, 40}) {
        korvane::test::ToneScriptOptions options;
        options.maxSamples = 40 * 16000;
        options.maxPause = 3.0;
        const auto scripted = testing::speakRandomScript(GetParam(), seed, options);
        SCOPED_TRACE(scripted.script.description());
        expectTruth(streamWindows(manager, scripted.spoken, randomSchedule(seed)), scripted.spoken);
    }
}

// Runs of one token up to 8 long, each repeat 1 to 2 (or 8) silent frames
// after the one before, at amplitudes from 0.02 to 0.5: every repeat comes
// back, also where a window's seam falls inside the run.
TEST_P(RandomScriptWindows, CloseRepeatsComeBackExactly) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(GetParam(), scratch.path()));
    const struct {
        std::uint64_t seed;
        double repeatChance;
        std::int64_t maxGapFrames;
    } scripts[] = {{35, 0.85, 2}, {36, 0.85, 2}, {75, 0.7, 8}};
    for (const auto& [seed, repeatChance, maxGapFrames] : scripts) {
        korvane::test::ToneScriptOptions options;
        options.maxTokens = 400;
        options.maxSamples = (30 + static_cast<std::int64_t>(seed % 3) * 5) * 16000;
        options.repeatChance = repeatChance;
        options.maxRepeatGapFrames = maxGapFrames;
        options.maxRepeatRun = 8;
        options.minAmplitude = 0.02;
        options.maxAmplitude = 0.5;
        options.pauseChance = 0.1;
        options.maxPause = 3.0;
        const auto scripted = testing::speakRandomScript(GetParam(), seed, options);
        SCOPED_TRACE(scripted.script.description());
        expectTruth(streamWindows(manager, scripted.spoken, randomSchedule(seed)), scripted.spoken);
    }
}

// Phrase scripts of 40 to 150 s (phrases at amplitudes 0.02 to 0.5, pauses
// of 0.1 to 3 s, now and then a sentence mark beginning a phrase) in windows
// cut as a live caller cuts them: each ends 1 to 6 s after the one before
// and reaches back 6 to 15 s, sharing at least 2 s. The transcript holds
// every spoken token once at its truth frame. On v3 seeds 306 and 874 (and
// v2 seed 118) the stable count raises the cut onto a mark said after a
// pause, which the withdrawn trailing word takes with it unless the window
// keeps its copy; on v3 seed 787 a window starting a frame before a word
// reads it a frame late while the caller's copy lies on its frame; on v3
// seed 50442 a window starts inside a run of one piece said again and
// again, reads the run's next piece at its first frame, 2 frames after a
// kept one and 1 before the withdrawn one it is.
TEST_P(RandomScriptWindows, PhraseScriptsCutAsALiveCallerCutsThemComeBackExactly) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(GetParam(), scratch.path()));
    std::vector<std::uint64_t> seeds = {18};
    if (GetParam() == AsrModelVersion::v3) seeds = {306, 874, 787, 18, 50442};
    if (GetParam() == AsrModelVersion::v2) seeds = {118};
    for (const std::uint64_t seed : seeds) {
        const auto scripted = testing::speakPhraseScript(GetParam(), seed);
        const auto& samples = scripted.spoken.utterance.samples;
        const auto windows = testing::streamingCallerWindows(seed, static_cast<std::int64_t>(samples.size()));
        EXPECT_EQ(testing::firstDifference(testing::streamAsCaller(manager, samples, windows), scripted.spoken), "")
            << scripted.script.description();
    }
}

INSTANTIATE_TEST_SUITE_P(EveryToneSet, RandomScriptWindows,
                         ::testing::Values(AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                           AsrModelVersion::tdtJa),
                         [](const auto& info) { return std::string(AsrModelVersions::caseName(info.param)); });

// A Japanese phrase said twice in a row ("？の？の") is said twice: the
// second saying is not the first one heard again, wherever the seams fall.
TEST(WindowTranscription, AJapanesePhraseSaidTwiceInARowComesBackTwice) {
    platform::ml::testing::ScratchFolder scratch;
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::tdtJa, scratch.path()));
    const auto vocabulary = tonePieces(AsrModelVersion::tdtJa, 400);
    for (const std::uint64_t seed : {1, 2, 56}) {
        korvane::tools::SeededRandom random(seed * 7 + 1);
        std::vector<std::string> pieces;
        while (pieces.size() < 120) {
            if (random.next() % 4 == 0) {
                for (const char* piece : {"？", "の", "？", "の"}) pieces.emplace_back(piece);
            } else {
                pieces.push_back(vocabulary[random.next() % vocabulary.size()]);
            }
        }
        ToneSpeechOptions options;
        // Off the frame grid, clear of the ambiguous half frame.
        options.startOffset = static_cast<std::int64_t>(random.next() % 1280);
        if (options.startOffset > 600 && options.startOffset < 680) options.startOffset = 100;
        options.amplitude = 0.02 + 0.48 * random.uniform();
        const auto spoken = speak(AsrModelVersion::tdtJa, pieces, options);
        SCOPED_TRACE("seed " + std::to_string(seed));
        expectTruth(streamWindows(manager, spoken, randomSchedule(seed)), spoken);
    }
}

// A later window that decodes to nothing is decoded again from copies of the
// fresh state, with the same acceptance bound; the accepted pass's state is
// the caller's and was fed each token once.
TEST(WindowTranscription, AnEmptyLaterWindowIsRecoveredFromTheFreshState) {
    platform::ml::testing::ScratchFolder scratch;
    const auto gated = std::filesystem::path(KORVANE_TRANSDUCER_VARIANTS_ROOT) /
                       TransducerModelSet::variantName(TransducerModelSet::Variant::lengthGatedEncoder);
    AsrManager manager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch.path(), gated));
    ToneSpeechOptions threeSeconds;
    threeSeconds.totalSamples = 48000;
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 10), threeSeconds);
    std::vector<std::int64_t> frames;
    for (const auto& token : spoken.utterance.truth) frames.push_back(token.frame);
    const std::vector<std::int64_t> previous(spoken.tokenIds.begin(), spoken.tokenIds.begin() + 6);
    const std::vector<std::int64_t> previousFrames(frames.begin(), frames.begin() + 6);

    testing::LogCapture log;
    TdtDecoderState state(manager.decoderLayerCount());
    const WindowTranscription window = manager.transcribeWindow(spoken.utterance.samples, state, previous,
                                                                std::span(previousFrames), 0, true, std::nullopt, 0, 0);
    // The trailing word "on" and the word before it come back and go; the
    // tokens before the bound were suppressed in the accepted pass too.
    EXPECT_EQ(window.tokens, std::vector<std::int64_t>(spoken.tokenIds.begin() + 6, spoken.tokenIds.end()));
    EXPECT_EQ(window.droppedPreviousCount, 0);
    EXPECT_EQ(log.messages("ASR"),
              (std::vector<std::string>{
                  "Empty decode of 3.0 s of speech recovered with the encoderFull length policy (#909): 6 tokens",
                  "Window seam: dropped 0 trailing previous token(s), 2 leading current token(s)"}));
    EXPECT_EQ(state.lastToken, spoken.tokenIds.back());
    EXPECT_EQ(totalFed(state), static_cast<std::int64_t>(spoken.tokenIds.size()) + 1);
}

class WindowTranscriptionCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch = new platform::ml::testing::ScratchFolder();
        manager = new AsrManager(ASRConfig(), loadThroughHub(AsrModelVersion::v3, scratch->path()));
    }
    static void TearDownTestSuite() {
        delete manager;
        delete scratch;
    }

    static inline platform::ml::testing::ScratchFolder* scratch = nullptr;
    static inline AsrManager* manager = nullptr;
};

TEST_F(WindowTranscriptionCalls, FirstWindowRoundsToFramesAndCarriesTheState) {
    ToneSpeechOptions options;
    options.totalSamples = 50000;  // 39.06 frames
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 9), options);
    std::vector<std::int64_t> frames;
    for (const auto& token : spoken.utterance.truth) frames.push_back(token.frame);

    TdtDecoderState state(manager->decoderLayerCount());
    const auto* cells = state.cellState.get();
    const WindowTranscription first =
        manager->transcribeWindow(spoken.utterance.samples, state, {}, std::nullopt, 0, true, std::nullopt, 0, 0);
    // Rounded up to 51200 samples: 320 mel frames, 40 encoder frames.
    EXPECT_EQ(first.encoderSequenceLength, 40);
    EXPECT_EQ(first.tokens, spoken.tokenIds);
    EXPECT_EQ(first.timestamps, frames);
    EXPECT_EQ(first.droppedPreviousCount, 0);
    EXPECT_EQ(state.cellState.get(), cells);
    EXPECT_EQ(state.lastToken, spoken.tokenIds.back());
    EXPECT_EQ(totalFed(state), static_cast<std::int64_t>(spoken.tokenIds.size()) + 1);

    // A later window keeps its own 50000 samples (39 encoder frames). Without
    // frames the caller's state goes on and only the repetition of the
    // previous tokens is removed, by ids.
    const std::vector<std::int64_t> previous(spoken.tokenIds.begin(), spoken.tokenIds.begin() + 5);
    const WindowTranscription later =
        manager->transcribeWindow(spoken.utterance.samples, state, previous, std::nullopt, 0, true, std::nullopt, 0, 0);
    EXPECT_EQ(later.encoderSequenceLength, 39);
    EXPECT_EQ(later.tokens, std::vector<std::int64_t>(spoken.tokenIds.begin() + 5, spoken.tokenIds.end()));
    EXPECT_EQ(later.droppedPreviousCount, 0);
    EXPECT_EQ(state.cellState.get(), cells);
    EXPECT_EQ(totalFed(state), 2 * static_cast<std::int64_t>(spoken.tokenIds.size()) + 1);
}

TEST_F(WindowTranscriptionCalls, StableTokensAreNeverCutYetTheStateIsReset) {
    const auto spoken = speak(AsrModelVersion::v3, tonePieces(AsrModelVersion::v3, 12));
    std::vector<std::int64_t> frames;
    for (const auto& token : spoken.utterance.truth) frames.push_back(token.frame);
    const std::size_t k = 8;
    const std::vector<std::int64_t> previous(spoken.tokenIds.begin(), spoken.tokenIds.begin() + k);
    const std::vector<std::int64_t> previousFrames(frames.begin(), frames.begin() + k);

    TdtDecoderState state(manager->decoderLayerCount());
    const auto* cells = state.cellState.get();
    // Everything is stable: no cut, but a fresh state whose tokens before
    // the last previous frame (less 5) are suppressed; the two that repeat
    // the previous end go as a repetition.
    const WindowTranscription window =
        manager->transcribeWindow(spoken.utterance.samples, state, previous, std::span(previousFrames), 0, true,
                                  std::nullopt, static_cast<std::int64_t>(k), 0);
    EXPECT_NE(state.cellState.get(), cells);
    EXPECT_EQ(window.tokens, std::vector<std::int64_t>(spoken.tokenIds.begin() + k, spoken.tokenIds.end()));
    EXPECT_EQ(window.droppedPreviousCount, 0);
    EXPECT_EQ(totalFed(state), static_cast<std::int64_t>(spoken.tokenIds.size()) + 1);

    // Frames of another count: no cut, yet a reset; a stable count outside
    // the tokens changes nothing.
    for (const std::int64_t stable : {std::int64_t{-3}, std::int64_t{1000}}) {
        const std::vector<std::int64_t> fewer(previousFrames.begin(), previousFrames.end() - 1);
        const WindowTranscription odd = manager->transcribeWindow(spoken.utterance.samples, state, previous,
                                                                  std::span(fewer), 0, true, std::nullopt, stable, -4);
        EXPECT_EQ(odd.droppedPreviousCount, 0);
        EXPECT_EQ(totalFed(state), static_cast<std::int64_t>(spoken.tokenIds.size()) + 1);
    }

    // More than one model window is the runtime's shape error.
    std::vector<float> tooLong(240001, 0.0f);
    EXPECT_ANY_THROW(
        manager->transcribeWindow(tooLong, state, previous, std::span(previousFrames), 0, true, std::nullopt, 0, 0));
}

TEST_F(WindowTranscriptionCalls, TrailingWordOperationsReadTheVocabulary) {
    const auto& vocabulary = *manager->vocabulary();
    const auto idOf = [&](const std::string& piece) {
        for (const auto& [id, text] : vocabulary)
            if (text == piece) return static_cast<std::int64_t>(id);
        return std::int64_t{-1};
    };
    const std::vector<std::int64_t> tokens = {idOf("\u2581the"), idOf("\u2581cat"), idOf("s")};
    EXPECT_EQ(manager->trailingWordStartIndex(tokens, {}), 1u);
    EXPECT_EQ(manager->trailingWordText(tokens), "cats");
    EXPECT_EQ(manager->trailingWordText(std::vector<std::int64_t>{idOf("\u2581the")}), "the");
    EXPECT_TRUE(manager->beginsMidWord(std::vector<std::int64_t>{idOf("s"), idOf("\u2581the")}));
    EXPECT_FALSE(manager->beginsMidWord(tokens));
    EXPECT_EQ(AsrManager::lastWordStartIndex(std::vector<std::string>{"\u2581a", "b", "\u2581c", "d"}), 2u);
}

}  // namespace
}  // namespace sonvex
