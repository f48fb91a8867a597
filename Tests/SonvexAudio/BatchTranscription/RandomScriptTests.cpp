// Seeded random scripts over each tone set's whole vocabulary through the
// batch recogniser's public entry: repeats, pauses from 0.1 to 7 s that move
// every run of words off the frame grid, clean and room-tone endings, some
// in 20 dB noise. The transcript must hold exactly the spoken tokens, each
// at its truth frame, on every path: one window, the window pool at one and
// four workers, and the dual-decode run. A seed that once failed stays in its table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "SonvexAudio/BatchTranscription/AsrManager.hpp"
#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/ASR/ASRConstants.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/SonvexAudio/BatchTranscription/SeamLaidScript.hpp"
#include "Tests/Support/HubNetwork/NetworkTestSupport.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tests/Support/TransducerSets/ToneSets.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

using korvane::test::ToneScriptOptions;
using testing::ScriptedText;

constexpr double frameSeconds = 0.08;
// The recogniser reports each token this many frames before its emission
// frame (TDT_EMISSION_DELAY_FRAMES unset).
constexpr std::int64_t emissionDelay = 1;

// Token ids and frames of a transcript against the script's truth.
void expectExactTranscript(const ASRResult& result, const ScriptedText& scripted) {
    SCOPED_TRACE(scripted.script.description());
    ASSERT_TRUE(result.tokenTimings);
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> frames;
    for (const auto& timing : *result.tokenTimings) {
        ids.push_back(timing.tokenId);
        frames.push_back(std::llround(timing.startTime / frameSeconds));
    }
    // Times are reported the delay before the emission frame, never before the
    // start of the audio.
    std::vector<std::int64_t> truthFrames;
    for (const auto& token : scripted.spoken.utterance.truth)
        truthFrames.push_back(std::max<std::int64_t>(token.frame - emissionDelay, 0));
    EXPECT_EQ(ids, scripted.spoken.tokenIds);
    EXPECT_EQ(frames, truthFrames);
    EXPECT_EQ(result.text, scripted.spoken.text);
}

// Reads the script back through `manager` from a fresh decoder state and
// compares it exactly.
void expectReadBack(AsrManager& manager, const ScriptedText& scripted) {
    TdtDecoderState state(manager.decoderLayerCount());
    expectExactTranscript(manager.transcribe(scripted.spoken.utterance.samples, state), scripted);
}

// Lays the seed's script around `manager`'s seams and reads it back exactly.
void expectSeamLaidScriptReadBack(AsrManager& manager, AsrModelVersion version, std::uint64_t seed) {
    expectReadBack(manager, testing::seamLaidScript(version, seed, manager.usesMelChunkContext()));
}

// Speaks each seed's script (its options from the seed) and reads it back
// exactly through `manager`.
template <typename OptionsOf>
void expectSeedsReadBack(AsrManager& manager, AsrModelVersion version, std::initializer_list<std::uint64_t> seeds,
                         OptionsOf optionsOf) {
    for (const std::uint64_t seed : seeds) {
        const ScriptedText scripted = testing::speakRandomScript(version, seed, optionsOf(seed));
        expectReadBack(manager, scripted);
    }
}

class RandomScripts : public ::testing::TestWithParam<AsrModelVersion> {
protected:
    static void SetUpTestSuite() { scratch = new platform::ml::testing::ScratchFolder(); }
    static void TearDownTestSuite() {
        delete scratch;
        scratch = nullptr;
    }

    AsrModels models() const { return testing::loadThroughHub(GetParam(), scratch->path()); }

    static inline platform::ml::testing::ScratchFolder* scratch = nullptr;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

std::string versionName(const ::testing::TestParamInfo<AsrModelVersion>& info) {
    return std::string(AsrModelVersions::caseName(info.param));
}

// Seed 22808 says slot 5 with its burst 789 samples into a frame: the
// 491 samples in the frame before spill into slot 6's band and once came
// back as slot 6's token there, and the burst's own token two frames late.
TEST_P(RandomScripts, OneWindowTranscribesEveryScriptExactly) {
    AsrManager manager(ASRConfig(), models());
    expectSeedsReadBack(manager, GetParam(), {1, 2, 3, 4, 5, 6, 22808},
                        [](std::uint64_t) { return ToneScriptOptions{}; });
}

// Long scripts: 40 to 70 s, several windows whose seams fall anywhere.
ToneScriptOptions longScript(std::uint64_t seed) {
    ToneScriptOptions options;
    options.maxTokens = 400;
    options.maxSamples = (40 + static_cast<std::int64_t>(seed % 4) * 10) * 16000;
    options.minSamples = 300000;
    return options;
}

TEST_P(RandomScripts, TheWindowPoolTranscribesEveryScriptExactlyAtOneAndFourWorkers) {
    const AsrModels loaded = models();
    for (const int workers : {1, 4}) {
        AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers}), loaded);
        SCOPED_TRACE(std::to_string(workers) + " workers");
        expectSeedsReadBack(manager, GetParam(), {11, 12, 14, 17}, longScript);
    }
}

// Close repeats at any amplitude the sets are made for: the same token
// again 1 to 8 silent frames on, in runs of up to 8, over 30 to 40 s, so
// that repeats fall at, across and near the seams.
ToneScriptOptions closeRepeats(std::uint64_t seed, std::int64_t seconds = 30) {
    ToneScriptOptions options;
    options.maxTokens = 400;
    options.maxSamples = (seconds + static_cast<std::int64_t>(seed % 3) * 5) * 16000;
    options.minSamples = 300000;
    options.repeatChance = 0.45;
    options.maxRepeatGapFrames = 8;
    options.maxRepeatRun = 8;
    options.minAmplitude = 0.02;
    options.maxAmplitude = 0.5;
    options.pauseChance = 0.1;
    options.maxPause = 3.0;
    return options;
}

// v2 and tdtCtc110m read their windows with mel context, v3 and tdtJa without.
TEST_P(RandomScripts, CloseRepeatsAtTheSeamsComeBackExactlyThroughThePool) {
    const AsrModels loaded = models();
    for (const int workers : {1, 4}) {
        AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers}), loaded);
        SCOPED_TRACE(std::to_string(workers) + " workers");
        expectSeedsReadBack(manager, GetParam(), {9, 27, 50}, [](std::uint64_t seed) { return closeRepeats(seed); });
    }
}

// Without seam frames, a word's pieces that only the right window heard
// (the same piece said again and again after the left list's last token)
// stay. Scripts of 40 to 70 s crowded around every edge of the pool's
// windows (v2 and tdtCtc110m start them on a fixed grid).
TEST(RandomScriptsWithoutSeamRealignment, ScriptsCrowdedAtThePoolsSeamsComeBackExactly) {
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    for (const AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::tdtCtc110m}) {
        platform::ml::testing::ScratchFolder scratch;
        const AsrModels loaded = testing::loadThroughHub(version, scratch.path());
        for (const auto& [seed, workers] : {std::pair<std::uint64_t, int>{32, 1}, {9, 2}, {2, 4}, {11, 8}}) {
            AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers, .seamTimingRealignment = false}),
                               loaded);
            SCOPED_TRACE(std::string(AsrModelVersions::caseName(version)) + ", " + std::to_string(workers) +
                         " workers");
            expectSeamLaidScriptReadBack(manager, version, seed);
        }
    }
}

// Without realignment the windows' frames still tell what each read: a
// burst that tdtJa's right window starts 140 samples before the end of,
// stamped two frames after the left window's copy, comes back once.
TEST(RandomScriptsWithoutSeamRealignment, ABurstTheRightWindowsStartCutComesBackOnce) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    AsrManager manager(ASRConfig({.parallelChunkConcurrency = 2, .seamTimingRealignment = false}),
                       testing::loadThroughHub(AsrModelVersion::tdtJa, scratch.path()));
    expectSeamLaidScriptReadBack(manager, AsrModelVersion::tdtJa, 54);
}

// v3's windows, with its encoder ladder, stop where the next one starts:
// they share no audio. A word that the cut went through is read by the left
// window alone (the last window hears it at most in its warm-up and drops
// it), and a mark said on each side of such a seam is two marks, with the
// seam's timing realigned or not.
TEST(RandomScriptsLadderSeams, ScriptsCrowdedAtV3sSeamsComeBackExactly) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    const AsrModels loaded = testing::loadThroughHub(AsrModelVersion::v3, scratch.path());
    const struct {
        std::uint64_t seed;
        int workers;
        bool realignment;
    } rows[] = {
        // A soft word at frame 366 that the cut at 369 went through.
        {268, 1, true},
        {268, 8, true},
        {268, 2, false},
        // A mark that ends the left list said again where the right list
        // begins, the windows sharing no audio.
        {7, 1, false},
        {41, 2, false},
        {64, 4, false},
        {100, 8, false},
        {12, 2, true},
        {33, 4, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.workers) + " workers, realignment " + (row.realignment ? "on" : "off"));
        AsrManager manager(
            ASRConfig({.parallelChunkConcurrency = row.workers, .seamTimingRealignment = row.realignment}), loaded);
        expectSeamLaidScriptReadBack(manager, AsrModelVersion::v3, row.seed);
    }
}

// v3 cuts its windows in pauses; the last window reaches back before its
// start with a warm-up prefix whose tokens it drops. A mark said twice 7 to
// 10 frames apart across that seam, the first copy in the warm-up, is two
// marks, not one heard by both windows.
TEST(RandomScriptsWarmupSeam, AMarkSaidAgainAcrossTheLastSeamComesBackTwiceThroughThePool) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    const AsrModels loaded = testing::loadThroughHub(AsrModelVersion::v3, scratch.path());
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers}), loaded);
        expectSeedsReadBack(manager, AsrModelVersion::v3, {5061, 5106, 5286, 9155, 9156, 9177, 9211, 9248},
                            [](std::uint64_t seed) { return closeRepeats(seed, 40); });
    }
}

// v3 reads its windows without mel context unless told to; with it, each
// window's first sample read lies a frame before its own start, and the
// tokens two windows share must still land on one frame.
TEST(RandomScriptsMelContext, TheWindowPoolWithMelContextTranscribesEveryScriptExactly) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    AsrManager manager(ASRConfig({.parallelChunkConcurrency = 1, .melChunkContext = true}),
                       testing::loadThroughHub(AsrModelVersion::v3, scratch.path()));
    ASSERT_TRUE(manager.usesMelChunkContext());
    expectSeedsReadBack(manager, AsrModelVersion::v3, {13, 14}, longScript);
    expectSeedsReadBack(manager, AsrModelVersion::v3, {27, 48}, [](std::uint64_t seed) { return closeRepeats(seed); });
    // A mark said again within a second, at a seam where the left window's
    // trailing marks are left out for the right window's.
    expectSeedsReadBack(manager, AsrModelVersion::v3, {6014},
                        [](std::uint64_t seed) { return closeRepeats(seed, 40); });
}

// The dual-decode run serves the v3 family only: plans probed on the first
// seams, the chosen plan's windows decoded one after another.
TEST(RandomScriptsDualDecode, TheDualDecodeRunTranscribesEveryScriptExactly) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    AsrManager manager(ASRConfig({.dualDecodeArbitration = true}),
                       testing::loadThroughHub(AsrModelVersion::v3, scratch.path()));
    expectSeedsReadBack(manager, AsrModelVersion::v3, {21, 22, 23, 123, 1071}, longScript);
    // Close repeats over 75 s, one of them cut by a window's start.
    expectSeedsReadBack(manager, AsrModelVersion::v3, {319}, [](std::uint64_t seed) { return closeRepeats(seed, 70); });
}

// Each window plan of the dual-decode run kept whatever its probes say: the
// chosen plan's windows, their warm-up prefixes and seams. The decision line
// names the plan kept.
TEST(RandomScriptsDualDecode, EveryWindowPlanTranscribesItsScriptsExactly) {
    using Choice = ChunkProcessor::WindowPlanChoice;
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    AsrManager manager(ASRConfig({.dualDecodeArbitration = true}),
                       testing::loadThroughHub(AsrModelVersion::v3, scratch.path()));
    struct Case {
        Choice plan;
        std::uint64_t seed;
        ToneScriptOptions options;
    };
    const Case cases[] = {
        // The probes would keep the uniform plan.
        {Choice::pauseAware, 1045, longScript(1045)},
        // A warm-up window ended a frame before the next window's start, and
        // a token there came back from neither.
        {Choice::pauseAwareWithWarmup, 1012, closeRepeats(1012, 70)},
        // Fewer windows than plan A; a burst cut by a window's start came back
        // twice, two frames apart.
        {Choice::uniform, 1072, longScript(1072)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string("plan ") + ChunkProcessor::windowPlanLetter(row.plan));
        const ScriptedText scripted = testing::speakRandomScript(AsrModelVersion::v3, row.seed, row.options);
        ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(scripted.spoken.utterance.samples));
        processor.forcedWindowPlan = row.plan;
        testing::LogCapture log;
        const ASRResult result =
            processor.transcribeWithDualDecodeArbitration(manager, {&manager}, 2, ASRConstants::maxModelSamples,
                                                          std::chrono::steady_clock::now(), {}, std::nullopt, {});
        const auto lines = log.messages("ChunkProcessor");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(std::string("-> ") + ChunkProcessor::windowPlanLetter(row.plan))) << lines[0];
        expectExactTranscript(result, scripted);
    }
}

// A word said far more softly than the rest, alone in a pause, while the
// window pool looks for the pause to cut at: the cut must not go through it.
TEST(RandomScriptsSoftWords, ASoftWordInThePauseWhereThePoolCutsComesBackOnceAtItsFrame) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    const AsrModels loaded = testing::loadThroughHub(AsrModelVersion::v3, scratch.path());
    const std::vector<int> slots = testing::toneSlots(AsrModelVersion::v3);
    constexpr std::int64_t frame = korvane::tone::frameSamples;
    constexpr std::int64_t total = 40 * 16000;
    // Loud words up to 10 s and from 11.6 s to 36.8 s, one soft word (0.022)
    // in the pause between, at several places and offsets in its frame.
    for (const std::int64_t softStart : {133 * frame + 200, 132 * frame + 100, 133 * frame + 700}) {
        SCOPED_TRACE("soft word at sample " + std::to_string(softStart));
        korvane::tone::ToneUtterance utterance;
        utterance.samples.assign(static_cast<std::size_t>(total), 0.0f);
        const auto add = [&](int slot, std::int64_t start, double amplitude) {
            korvane::tone::ToneSpeechOptions options;
            options.leadingSilence = 0;
            options.trailingSilence = 0;
            options.amplitude = amplitude;
            options.startOffset = start;
            const auto word = korvane::tone::ToneSynthesiser::speakSlots({slot}, options);
            for (std::size_t i = static_cast<std::size_t>(start); i < word.samples.size(); ++i)
                utterance.samples[i] += word.samples[i];
            utterance.truth.push_back(word.truth.front());
        };
        std::size_t next = 0;
        const auto nextSlot = [&] { return slots[next++ % slots.size()]; };
        for (std::int64_t at = 4 * frame + 100; at + 3 * frame <= 125 * frame; at += 3 * frame)
            add(nextSlot(), at, 0.5);
        add(nextSlot(), softStart, 0.022);
        for (std::int64_t at = 145 * frame + 100; at + 3 * frame <= 460 * frame; at += 3 * frame)
            add(nextSlot(), at, 0.5);
        ScriptedText scripted;
        scripted.spoken = testing::spokenTextOf(AsrModelVersion::v3, std::move(utterance));
        for (const int workers : {1, 4}) {
            SCOPED_TRACE(std::to_string(workers) + " workers");
            AsrManager manager(ASRConfig({.parallelChunkConcurrency = workers}), loaded);
            expectReadBack(manager, scripted);
        }
    }
}

// Phrases close together, some 15 to 21 dB below the loudest: v3's cut
// looking for quiet takes a soft phrase for a pause and can go through one
// of its words. Each word comes back once at its frame.
TEST(RandomScriptsSoftPhrases, SoftPhrasesAtV3sSeamsComeBackExactly) {
    platform::ml::testing::ScratchFolder scratch;
    testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
    const AsrModels loaded = testing::loadThroughHub(AsrModelVersion::v3, scratch.path());
    const std::vector<int> slots = testing::toneSlots(AsrModelVersion::v3);
    const struct {
        std::uint64_t seed;
        int workers;
    } rows[] = {
        // A soft word the cut went through, lost at frames 180, 172, 350
        // and 484.
        {24, 1},
        {37, 2},
        {61, 4},
        {62, 8},
        // Marks said three frames apart either side of a seam at 984.
        {78, 1},
        {1, 4},
        {2, 2},
        // A burst the cut went through, its tail read at the right window's
        // first frame as a token of its own, the next token a frame late
        // (61104: "?" at frame 149 after a cut at 148).
        {61104, 1},
        {61104, 4},
        {50254, 1},
        {50568, 4},
        {62100, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.workers) + " workers");
        AsrManager manager(ASRConfig({.parallelChunkConcurrency = row.workers}), loaded);
        ScriptedText scripted;
        scripted.script = korvane::test::softPhraseToneScript(row.seed, slots);
        scripted.spoken = testing::spokenTextOf(AsrModelVersion::v3, scripted.script.utterance);
        expectReadBack(manager, scripted);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryToneSet, RandomScripts,
                         ::testing::Values(AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                           AsrModelVersion::tdtJa),
                         versionName);

}  // namespace
}  // namespace sonvex
