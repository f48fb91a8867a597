// Nemotron 3.5 Zaruzuvozu Dare transcription: window planning, per-bin
// normalisation and CTC word building on hand-made data, then tone speech
// through the built sets: long recordings across encoder and CTC-head
// windows, seeded random scripts, the set's variants, and outputs that do
// not hold what is read.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteConfig.hpp"
#include "SonvexAudio/OtherRecognition/NemotronTranscribeLiteManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"
#include "TranscribeLiteTestSupport.hpp"

namespace sonvex {
namespace {

using korvane::tools::NemotronTranscribeLiteModelSet;
using Manager = NemotronTranscribeLiteManager;
using Window = Manager::Window;
using transcribe_lite_test::Variant;
namespace tone = korvane::tone;

// planWindows tiles [0, total). In each window, the first pair is a slice of length core, with the
// last slice cut at total. The second pair widens that slice by context on both sides, clipped to
// 0 and total. A total of 0 gives no windows. A total of exactly core gives one window with no
// context. A total of 4001 adds a one-frame slice whose input still reaches back 400 frames.
TEST(TranscribeLitePlanningTest, WindowsCoverEveryFrameOnceWithClippedContext) {
    struct Case {
        std::int64_t total, core, context;
        std::vector<Window> windows;
    };
    const std::vector<Case> cases = {
        {9000, 4000, 400, {{0, 4000, 0, 4400}, {4000, 8000, 3600, 8400}, {8000, 9000, 7600, 9000}}},
        {1200, 500, 50, {{0, 500, 0, 550}, {500, 1000, 450, 1050}, {1000, 1200, 950, 1200}}},
        {2, 4000, 400, {{0, 2, 0, 2}}},
        {1, 500, 50, {{0, 1, 0, 1}}},
        {4000, 4000, 400, {{0, 4000, 0, 4000}}},
        {4001, 4000, 400, {{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}},
        {501, 500, 50, {{0, 500, 0, 501}, {500, 501, 450, 501}}},
        {0, 500, 50, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Manager::planWindows(c.total, c.core, c.context), c.windows) << "total " << c.total;
    }
}

// The input is frame-major, 128 bins per frame; the output is 128 rows by one column per frame.
// Statistics use only the first 2 frames, so the 1000s in frame 2 do not move the mean. That mean
// is 2, and the deviation uses n − 1: sqrt(((1−2)² + (3−2)²) / 1) = sqrt(2), plus 1e-5 after the
// root.
TEST(TranscribeLitePlanningTest, NormalisationUsesTheFirstFramesOnlyAndLeavesTheLastSlotZero) {
    // Three frames of 128 bins; frame 2 is dropped from the statistics.
    std::vector<float> frames(3 * 128, 0.0f);
    for (int bin = 0; bin < 128; ++bin) {
        frames[static_cast<std::size_t>(bin)] = 1.0f;
        frames[static_cast<std::size_t>(128 + bin)] = 3.0f;
        frames[static_cast<std::size_t>(256 + bin)] = 1000.0f;
    }
    // A constant bin has deviation 0, so its divisor is just 1e-5 and (7 − 7) / 1e-5 gives 0
    // rather than NaN.
    frames[5] = 7.0f;  // bin 5 constant: no spread
    frames[128 + 5] = 7.0f;
    const auto normalized = Manager::normalizePerFeature(frames, 2);
    ASSERT_EQ(normalized.rows(), 128u);
    ASSERT_EQ(normalized.columns(), 3u);
    // mean 2, std sqrt(2) + 1e-5.
    const float expected = static_cast<float>(1.0 / (std::sqrt(2.0) + 1e-5));
    EXPECT_FLOAT_EQ(normalized(0, 0), -expected);
    EXPECT_FLOAT_EQ(normalized(0, 1), expected);
    // The column for frame 2, outside the statistics, is left zero rather than normalised.
    EXPECT_EQ(normalized(0, 2), 0.0f);
    EXPECT_EQ(normalized(5, 0), 0.0f);
    EXPECT_EQ(normalized(5, 1), 0.0f);
    EXPECT_EQ(normalized(127, 2), 0.0f);
}

TEST(TranscribeLitePlanningTest, NormalisationEqualsThePlainFormulaBitForBit) {
    // The plain formula, one bin at a time in double precision, against the
    // normalisation on log-mel-like values; frame counts around the blocks
    // the normalisation works in, a constant bin and a bin of huge spread.
    // Three frames of a bin each whose quotients round to other floats when
    // multiplied by the divisor's reciprocal instead.
    const std::vector<std::array<float, 3>> reciprocalMisses = {
        {0x1.796dp+1f, -0x1.4da318p+1f, 0x1.2037dp+2f},    {-0x1.e1eaf6p+3f, -0x1.b2fd74p+2f, -0x1.037268p+2f},
        {-0x1.2036p-4f, -0x1.44a56p+1f, -0x1.7a1348p+2f},  {-0x1.63ae38p+1f, -0x1.5a10bcp+3f, -0x1.c735eep+3f},
        {0x1.b428p+0f, 0x1.5653p-2f, 0x1.0fbe38p+2f},      {0x1.107cap+2f, 0x1.0eba98p+2f, 0x1.d1a8b8p+2f},
        {0x1.2e2ec8p+2f, -0x1.29b326p+3f, -0x1.ac9b8p+0f}, {-0x1.e6c642p+3f, -0x1.47f0f4p+3f, -0x1.161e7p+1f},
    };
    // The fixed seed makes the random log-mel values, and so any failing case, reproducible.
    std::mt19937 random(41);
    std::uniform_real_distribution<float> logMel(-16.6f, 9.0f);
    for (const std::int64_t frames : {2, 3, 31, 33, 97, 1000}) {
        std::vector<float> values(static_cast<std::size_t>(frames + 1) * 128);
        for (auto& value : values) value = logMel(random);
        // Only the 3-frame run places the listed triples, in bins 100 to 107 across frames 0 to 2.
        if (frames == 3) {
            for (std::size_t bin = 0; bin < reciprocalMisses.size(); ++bin) {
                for (std::size_t frame = 0; frame < 3; ++frame)
                    values[frame * 128 + 100 + bin] = reciprocalMisses[bin][frame];
            }
        }
        // The loop runs to `frames` inclusive, so the extra frame outside the statistics also gets
        // these bins set. Bin 7 is constant, so it must normalise to 0. Bin 64 alternates ±1e30,
        // whose squared deviations of about 1e60 are far beyond float range but fine in double.
        for (std::int64_t frame = 0; frame <= frames; ++frame) {
            values[static_cast<std::size_t>(frame * 128 + 7)] = -3.25f;
            values[static_cast<std::size_t>(frame * 128 + 64)] = frame % 2 == 0 ? -1e30f : 1e30f;
        }
        // Means and deviations must equal the double-precision two-pass result exactly, and the
        // reported deviation already includes the 1e-5.
        const auto statistics = Manager::featureStatistics(values, frames);
        const auto normalized = Manager::normalizePerFeature(values, frames);
        for (std::size_t bin = 0; bin < 128; ++bin) {
            double sum = 0.0;
            for (std::int64_t frame = 0; frame < frames; ++frame)
                sum += values[static_cast<std::size_t>(frame) * 128 + bin];
            const double mean = sum / static_cast<double>(frames);
            double squares = 0.0;
            for (std::int64_t frame = 0; frame < frames; ++frame) {
                const double deviation = values[static_cast<std::size_t>(frame) * 128 + bin] - mean;
                squares += deviation * deviation;
            }
            // For 2 frames the variance divides by 1. The 1e-5 is added after the square root, not
            // inside it.
            const double divisor = std::sqrt(squares / static_cast<double>(frames - 1)) + 1e-5;
            ASSERT_EQ(statistics.means[bin], mean) << frames << " frames, bin " << bin;
            ASSERT_EQ(statistics.deviations[bin], divisor) << frames << " frames, bin " << bin;
            for (std::int64_t frame = 0; frame < frames; ++frame) {
                const auto expected =
                    static_cast<float>((values[static_cast<std::size_t>(frame) * 128 + bin] - mean) / divisor);
                // The expected value is one double quotient rounded once to float, and every frame
                // must match it bit for bit.
                ASSERT_EQ(normalized(bin, static_cast<std::size_t>(frame)), expected)
                    << frames << " frames, bin " << bin << ", frame " << frame;
            }
            // The extra frame's column stays zero in every bin.
            EXPECT_EQ(normalized(bin, static_cast<std::size_t>(frames)), 0.0f);
        }
    }
}

// Ids index this list: 0 "▁he", 1 "llo", 2 "▁wor", 3 "ld", 4 "▁a", 5 "b", 6 "<ctl>", 7 a lone
// marker, 8 "x", 9 an empty piece, 10 a doubled marker before "y". Any id of 11 or more is outside
// it.
std::vector<std::string> handVocabulary() {
    return {"\u2581he", "llo", "\u2581wor", "ld", "\u2581a", "b", "<ctl>", "\u2581", "x", "", "\u2581\u2581y"};
}

// Each id is one 40 ms step, and a word starts at the step of its first piece: "▁wor" at index 3
// gives 0.12 s. Equal neighbouring ids count once unless something separates them. In the
// out-of-vocabulary case, -3, 11 and blank + 1 each separate the 5s, so four "b"s join into "bbbb"
// starting at 0.0.
TEST(TranscribeLiteDecodingTest, GreedyCollapseBuildsWordsFromMarkedPieces) {
    constexpr std::int32_t blank = NemotronTranscribeLiteConfig::blankId;
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<NemotronTranscribeLiteWord> words;
    };
    const std::vector<Case> cases = {
        {"pieces join into words", {0, 1, blank, 2, 3}, {{"hello", 0.0, {}}, {"world", 0.12, {}}}},
        {"a repeat counts once", {blank, blank, blank, 5, 5, blank}, {{"b", 0.12, {}}}},
        {"a blank between repeats keeps both", {4, blank, blank, 5, blank, 5}, {{"abb", 0.0, {}}}},
        {"a control piece does not end a word", {4, 6, 5}, {{"ab", 0.0, {}}}},
        {"a first piece without the marker starts a word", {1, 5, blank, 2}, {{"llob", 0.0, {}}, {"wor", 0.12, {}}}},
        {"a lone marker takes the next piece", {blank, 7, 8}, {{"x", 0.04, {}}}},
        {"a lone marker at the end leaves no word", {4, 7}, {{"a", 0.0, {}}}},
        {"an empty piece adds nothing", {9, 4, 9, 5}, {{"ab", 0.04, {}}}},
        {"every leading marker is removed", {10}, {{"y", 0.0, {}}}},
        {"ids outside the vocabulary say nothing but end repeats",
         {5, -3, 5, 11, 5, blank + 1, 5},
         {{"bbbb", 0.0, {}}}},
        {"only blanks", {blank, blank}, {}},
        {"nothing", {}, {}},
    };
    // decodeWords takes the vocabulary as an argument, so collapse rules are tested without any
    // model.
    for (const auto& c : cases) {
        EXPECT_EQ(Manager::decodeWords(c.ids, handVocabulary()), c.words) << c.name;
    }
}

// 320 samples (0.02 s at 16 kHz) is the shortest input accepted; 319 is refused with
// invalidAudioData.
TEST(TranscribeLiteTranscriptionTest, ShortInputIsRefusedAndTheShortestFillsOneWindowOfEach) {
    Manager manager(transcribe_lite_test::built());
    try {
        manager.transcribe(std::vector<float>(319, 0.0f));
        FAIL() << "319 samples transcribed";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    // M = 2, E = 1: one encoder frame, two token steps, nothing said.
    const std::vector<float> shortest(320, 0.0f);
    // The shortest input gives one encoder frame of 1280 values, which is one frame across the
    // 1280 state channels.
    const auto states = manager.runEncoder(shortest);
    EXPECT_EQ(states.frames, 1);
    EXPECT_EQ(states.values.size(), 1280u);
    // The CTC head gives two token steps per encoder frame, so one frame gives 2 ids.
    EXPECT_EQ(manager.runCtcHead(states).size(), 2u);
    const auto result = manager.transcribe(shortest);
    EXPECT_TRUE(result.words.empty());
    EXPECT_DOUBLE_EQ(result.durationSeconds, 0.02);
    // The manager stays usable after a refusal.
    EXPECT_NO_THROW(manager.warmup());
}

// 100 s of words across three encoder and three CTC-head windows, the
// words spread over the whole recording (also near every window seam).
tone::ToneUtterance hundredSeconds(std::int64_t startOffset, double leadingSilence) {
    // The sentence repeats "b" and "llo" and includes "<ctl>", so collapse and control handling
    // are exercised throughout the recording, window seams included.
    const std::vector<std::string> sentence = {"\u2581he", "llo",   "\u2581wor", "ld",       "s",   "\u2581a", "b",
                                               "b",        "<ctl>", "\u2581a",   "\u2581he", "llo", "llo"};
    std::vector<std::string> pieces;
    // 21 repeats of the 13 pieces give 273 pieces spread over the 100 s.
    for (int repeat = 0; repeat < 21; ++repeat) pieces.insert(pieces.end(), sentence.begin(), sentence.end());
    tone::ToneSpeechOptions options;
    options.wordPause = 0.24;
    options.leadingSilence = leadingSilence;
    options.trailingSilence = 0.0;
    options.startOffset = startOffset;
    options.totalSamples = 100 * 16000;
    return transcribe_lite_test::speak(pieces, options);
}

TEST(TranscribeLiteTranscriptionTest, HundredSecondsComeBackAsTheSpokenWords) {
    Manager manager(transcribe_lite_test::built());
    // The three offsets shift where bursts fall relative to the 1280-sample grid, so expectWords
    // uses both its exact and its one-frame-late checks.
    for (const std::int64_t offset : {0, 300, 900}) {
        const auto speech = hundredSeconds(offset, 0.32);
        // Frame 1100 is 88 s, so speech reaches the last CTC-head window.
        ASSERT_GT(speech.truth.back().frame, 1100) << "the words reach the last CTC-head window";
        const auto result = manager.transcribe(speech.samples);
        transcribe_lite_test::expectWords(result.words, transcribe_lite_test::expectedWords(speech.truth), speech.truth,
                                          "offset " + std::to_string(offset));
        EXPECT_DOUBLE_EQ(result.durationSeconds, 100.0);
        EXPECT_GT(result.timings.totalSeconds, 0.0);
        // Plain transcription reports no diarizer time, and its total covers at least the encoder
        // and CTC stages.
        EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds + result.timings.ctcSeconds);
        EXPECT_FALSE(result.timings.diarizerSeconds.has_value());
    }
}

TEST(TranscribeLiteTranscriptionTest, OnlyWindowCoresAreStitched) {
    // Deaf in the first and last 50 frames of every window it is given: the
    // words come back only if every frame is taken from a window's core.
    Manager manager(transcribe_lite_test::built(Variant::edgeDeaf));
    // The 4 s leading silence is 50 frames of 80 ms, which matches the deaf margin at the start of
    // the recording, where no earlier window can supply a core.
    const auto speech = hundredSeconds(0, 4.0);
    // No speech in the last 4 s either.
    ASSERT_LE(speech.truth.back().frame + 2, (100 * 16000 - 4 * 16000) / 1280);
    const auto result = manager.transcribe(speech.samples);
    transcribe_lite_test::expectWords(result.words, transcribe_lite_test::expectedWords(speech.truth), speech.truth,
                                      "edge-deaf");
}

// A clean random script over the set's whole vocabulary, its truth naming
// the pieces.
korvane::test::ToneScript vocabularyScript(std::uint64_t seed, korvane::test::ToneScriptOptions options) {
    // Slots are drawn from every token in the set, so the script can use the whole vocabulary.
    std::vector<int> slots;
    for (const auto& token : NemotronTranscribeLiteModelSet::tokens().tokens()) slots.push_back(token.slot);
    // Noise and room tone are turned off so the script is clean and the exact-word checks hold.
    options.noiseChance = 0.0;
    options.roomToneChance = 0.0;
    auto script = korvane::test::randomToneScript(seed, slots, options);
    for (auto& token : script.utterance.truth) {
        // The truth is given the piece text for each slot, so expectedWords can see markers and
        // control pieces.
        token.piece = NemotronTranscribeLiteModelSet::tokens().tokenOfSlot(token.slot)->piece;
    }
    return script;
}

TEST(TranscribeLiteTranscriptionTest, RandomScriptsOverTheWholeVocabularyComeBackExactly) {
    Manager manager(transcribe_lite_test::built());
    korvane::test::ToneScriptOptions options;
    options.maxSamples = 60 * 16000;
    options.minSamples = 16000;
    options.maxTokens = 160;
    // Consecutive seeds start the script generator's stream one draw apart;
    // seeds this far apart give scripts that share nothing.
    for (std::uint64_t round = 1; round <= 8; ++round) {
        // Seeds are 100003 apart: 100003, 200006, and so on up to 800024.
        const auto script = vocabularyScript(round * 100003, options);
        const auto result = manager.transcribe(script.utterance.samples);
        transcribe_lite_test::expectWords(result.words, transcribe_lite_test::expectedWords(script.utterance.truth),
                                          script.utterance.truth, script.description());
    }
}

// One fixed-seed script is transcribed by four variants and must give the same words and start
// checks for each.
TEST(TranscribeLiteTranscriptionTest, EveryVariantOfTheSetReadsTheSameWords) {
    // float32 states, the encoder compiled from a package, token ids of rank
    // 3, and a head that says silence with ids outside the vocabulary.
    korvane::test::ToneScriptOptions options;
    options.noiseChance = 0.0;
    options.roomToneChance = 0.0;
    options.maxSamples = 50 * 16000;
    std::vector<int> slots;
    for (const auto& token : NemotronTranscribeLiteModelSet::tokens().tokens()) slots.push_back(token.slot);
    auto script = korvane::test::randomToneScript(7700077, slots, options);
    for (auto& token : script.utterance.truth) {
        token.piece = NemotronTranscribeLiteModelSet::tokens().tokenOfSlot(token.slot)->piece;
    }
    const auto expected = transcribe_lite_test::expectedWords(script.utterance.truth);
    for (const auto variant :
         {Variant::float32States, Variant::packageEncoder, Variant::rank3TokenIds, Variant::strayIds}) {
        // Each variant is loaded only once through built()'s cache, even across tests.
        Manager manager(transcribe_lite_test::built(variant));
        transcribe_lite_test::expectWords(manager.transcribe(script.utterance.samples).words, expected,
                                          script.utterance.truth, NemotronTranscribeLiteModelSet::name(variant));
    }
}

TEST(TranscribeLiteTranscriptionTest, AFileIsConvertedThenTranscribed) {
    korvane::test::TemporaryDirectory folder;
    const auto speech = transcribe_lite_test::speak({"\u2581he", "llo", "\u2581a", "b"});
    const auto file = folder / "speech.wav";
    // The file is a float32 WAV at 16 kHz. Transcribing the file must give exactly the words of
    // transcribing its samples.
    korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {speech.samples});
    Manager manager(transcribe_lite_test::built());
    const auto fromFile = manager.transcribe(file);
    EXPECT_EQ(fromFile.words, manager.transcribe(speech.samples).words);
    EXPECT_EQ(fromFile.text(), "hello ab");
    // The converter's error passes through; the manager stays usable.
    EXPECT_ANY_THROW(manager.transcribe(folder / "missing.wav"));
    EXPECT_EQ(manager.transcribe(file).words, fromFile.words);
}

// A NaN, an infinity or a sample past the SDK's range is no sound: every
// entry refuses such audio (a file's converted samples too) before any model
// runs or the diarizer is fetched, and the manager stays usable.
TEST(TranscribeLiteTranscriptionTest, AudioNoRecogniserMayHearIsRefusedBeforeAnyModelRuns) {
    Manager manager(transcribe_lite_test::built());
    korvane::test::ToneScriptOptions options;
    options.maxSamples = 8 * 16000;
    options.minSamples = 16000;
    const auto script = vocabularyScript(4400044, options);
    const auto expected = transcribe_lite_test::expectedWords(script.utterance.truth);
    // All four entry points, runEncoder included, must refuse spoiled samples. The last callback
    // then checks that the clean script is still transcribed exactly after those refusals.
    stacked_test::expectSpoiledAudioRefused(
        script.utterance.samples,
        [&](const std::vector<float>& samples, const std::filesystem::path& file) {
            stacked_test::expectInvalidAudio([&] { manager.transcribe(samples); });
            stacked_test::expectInvalidAudio([&] { manager.runEncoder(samples); });
            stacked_test::expectInvalidAudio([&] { manager.transcribe(file); });
            stacked_test::expectInvalidAudio(
                [&] { manager.transcribeWithSpeakers(samples, platform::ml::MLComputeUnits::cpuOnly); });
        },
        [&] {
            transcribe_lite_test::expectWords(manager.transcribe(script.utterance.samples).words, expected,
                                              script.utterance.truth, script.description());
        });
}

// A model that ignores its inputs and gives `outputs` (name, shape, type).
std::shared_ptr<platform::ml::MLModel> fixedModel(
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& inputs,
    const std::vector<std::tuple<std::string, std::vector<std::int64_t>, platform::ml::MLMultiArrayDataType>>&
        outputs) {
    platform::ml::GraphBuilder graph;
    for (const auto& [name, shape] : inputs) {
        // enc_len inputs are declared int32 and all others float32; the outputs never depend on
        // them.
        graph.addInput(
            name,
            name == "enc_len" ? platform::ml::MLMultiArrayDataType::int32 : platform::ml::MLMultiArrayDataType::float32,
            shape);
    }
    for (const auto& [name, shape, type] : outputs) {
        std::int64_t count = 1;
        // The element count is the product of the shape: [1, 1280, 600] gives 768,000 zeros.
        for (const auto dimension : shape) count *= dimension;
        const auto size = static_cast<std::size_t>(count);
        // int32 outputs use an int constant; any other type, float16 included, uses a float
        // constant stored as that type.
        graph.addOutput(name,
                        type == platform::ml::MLMultiArrayDataType::int32
                            ? graph.addIntConstant(name + "_values", shape, std::vector<std::int32_t>(size, 0))
                            : graph.addConstant(name + "_values", shape, std::vector<float>(size, 0.0f), type),
                        type);
    }
    return graph.makeModel();
}

// The encoder must return "states" shaped [1, 1280, n] as float16 or float32, with n at least the
// frames needed. The head must return int32 "token_ids" with enough steps. One second needs 13
// frames and 26 steps, so 12 and 25 are refused, and so are rank-2 states even with 600 frames.
TEST(TranscribeLiteTranscriptionTest, OutputsThatDoNotHoldWhatIsReadAreRefused) {
    using platform::ml::MLMultiArrayDataType;
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> encoderInputs = {{"mel", {1, 128, 4800}},
                                                                                          {"enc_len", {1}}};
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> headInputs = {{"states", {1, 1280, 600}},
                                                                                       {"enc_len", {1}}};
    const auto encoder = [&](std::string name, std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        // `auto` copies the cached set, so replacing a model here leaves built()'s shared copy
        // untouched.
        auto models = transcribe_lite_test::built();
        models.encoder = fixedModel(encoderInputs, {{name, shape, type}});
        return models;
    };
    const auto head = [&](std::string name, std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        auto models = transcribe_lite_test::built();
        models.ctcHead = fixedModel(headInputs, {{name, shape, type}});
        return models;
    };
    // The pointer-to-member selects which model to null: the encoder or the CTC head.
    const auto without = [](std::shared_ptr<platform::ml::MLModel> NemotronTranscribeLiteModels::*member) {
        auto models = transcribe_lite_test::built();
        models.*member = nullptr;
        return models;
    };
    struct Case {
        NemotronTranscribeLiteModels models;
        std::string message;
    };
    // One second of audio: 100 mel frames, 13 encoder frames, 26 steps.
    const std::vector<Case> cases = {
        {encoder("hidden", {1, 1280, 600}, MLMultiArrayDataType::float16), "Encoder returned no states"},
        {encoder("states", {1, 1280, 12}, MLMultiArrayDataType::float16),
         "Encoder returned states of shape [1, 1280, 12] and type float16; expected [1, 1280, at least 13] float16 "
         "or float32"},
        {encoder("states", {1, 640, 600}, MLMultiArrayDataType::float32),
         "Encoder returned states of shape [1, 640, 600] and type float32; expected [1, 1280, at least 13] float16 "
         "or float32"},
        {encoder("states", {1280, 600}, MLMultiArrayDataType::float32),
         "Encoder returned states of shape [1280, 600] and type float32; expected [1, 1280, at least 13] float16 or "
         "float32"},
        {encoder("states", {1, 1280, 600}, MLMultiArrayDataType::int32),
         "Encoder returned states of shape [1, 1280, 600] and type int32; expected [1, 1280, at least 13] float16 or "
         "float32"},
        {head("ids", {1, 1200}, MLMultiArrayDataType::int32), "CTC head returned no token_ids"},
        {head("token_ids", {1, 25}, MLMultiArrayDataType::int32),
         "CTC head returned token_ids of shape [1, 25] and type int32; expected int32 with at least 26 steps"},
        {head("token_ids", {1, 1200}, MLMultiArrayDataType::float32),
         "CTC head returned token_ids of shape [1, 1200] and type float32; expected int32 with at least 26 steps"},
        // A record with its tables but a model missing: refused before any
        // model runs, naming it.
        {without(&NemotronTranscribeLiteModels::encoder), "No model: transcribe-lite encoder"},
        {without(&NemotronTranscribeLiteModels::ctcHead), "No model: transcribe-lite CTC head"},
    };
    // One second of silence, 16,000 samples, is enough to reach both models' output checks.
    const std::vector<float> second(16000, 0.0f);
    for (const auto& c : cases) {
        Manager manager(c.models);
        stacked_test::expectProcessingFailed([&] { manager.transcribe(second); }, c.message);
        // rfind(..., 0) == 0 is a starts-with test. Only the missing-model cases are also checked
        // through warmup; the malformed-output cases go through transcribe alone.
        if (c.message.rfind("No model", 0) == 0) {
            stacked_test::expectProcessingFailed([&] { manager.warmup(); }, c.message);
        }
    }
}

}  // namespace
}  // namespace sonvex
