// The Canary recogniser on the built tone set: one window, long audio by
// overlapping windows, translation, the contract's readers and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "CanaryTestSupport.hpp"
#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLPredictionFault.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/CanaryDecoding.hpp"
#include "SonvexAudio/OtherRecognition/CanaryManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/Media/MediaFixtures.hpp"
#include "Tools/CanaryModels/CanaryModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

using korvane::test::ToneScriptOptions;
using korvane::tone::ToneSynthesiser;
using korvane::tools::CanaryModelSet;
using platform::ml::GraphBuilder;

// Builds a fresh manager over the set that builtModels loads once per process, at the chosen
// precision, with the English transcription prompt.
CanaryManager englishManager(CanaryPrecision precision = CanaryPrecision::fp16) {
    return CanaryManager(canary_test::builtModels(precision), canary_test::englishPrompt());
}

// Each of the three precisions gets its own manager and four seeded scripts. For each script,
// decodeWindow must return the exact truth ids and transcribe must return the joined spoken text.
TEST(CanaryTranscriptionTest, OneWindowGivesTheSpokenPiecesInEveryPrecision) {
    for (const auto precision : {CanaryPrecision::fp16, CanaryPrecision::int8, CanaryPrecision::int4}) {
        auto manager = englishManager(precision);
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            // Adds the precision's numeric value to ten times the seed, so each precision hears
            // different scripts: seeds 10, 20, 30 and 40 plus that value.
            const auto script = canary_test::randomScript(seed * 10 + static_cast<std::uint64_t>(precision));
            SCOPED_TRACE(std::string(toString(precision)) + " " + script.script.description());
            // decodeWindow returns raw token ids for one window, while transcribe goes through the
            // text path, so both the ids and their joined pieces are held to the truth.
            EXPECT_EQ(manager.decodeWindow(script.samples()), script.ids);
            EXPECT_EQ(manager.transcribe(script.samples()), stacked_test::spokenText(script.pieces));
        }
    }
}

TEST(CanaryTranscriptionTest, QuietInputsGiveNoText) {
    auto manager = englishManager();
    // An empty input must come back as empty text rather than invented tokens.
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
    // So must exactly one window of zeros (240000 samples).
    EXPECT_EQ(manager.transcribe(std::vector<float>(240000, 0.0f)), "");
    // 500000 samples is more than one 240000 window, so this silence runs through the multi-window
    // path and must still give no text.
    EXPECT_EQ(manager.transcribe(std::vector<float>(500000, 0.0f)), "");
    // A prompt that fills the decoder leaves no room for a token.
    const auto script = canary_test::randomScript(5);
    // 128 copies of one id match the decoder's 128 positions, so no position remains for a new
    // token and the window decodes to an empty list instead of failing.
    CanaryManager full(canary_test::builtModels(), std::vector<std::int32_t>(128, 9));
    EXPECT_EQ(full.decodeWindow(script.samples()), std::vector<std::int32_t>{});
    // A shorter prompt works as well; one id is enough to read a state from.
    CanaryManager six(canary_test::builtModels(), {16053, 7, 4, 16, 64, 64});
    EXPECT_EQ(six.decodeWindow(script.samples()), script.ids);
    CanaryManager single(canary_test::builtModels(), {9});
    // With a single prompt id, only the first decoded token is required to match the English
    // prompt's output.
    EXPECT_EQ(single.decodeWindow(script.samples()).front(), script.ids.front());
    // An empty prompt is refused in the constructor, with this exact message, before any audio is
    // given.
    stacked_test::expectProcessingFailed([] { CanaryManager(canary_test::builtModels(), {}); },
                                         "Canary prompt is empty; it needs at least one token");
}

TEST(CanaryTranscriptionTest, AWindowPastFifteenSecondsIsCutWithAWarning) {
    testing::LogCapture log;
    ToneScriptOptions options;
    // Capping the script at 236000 samples keeps all its speech inside the first 240000. The zeros
    // then pad it to 260000.
    options.maxSamples = 236000;
    const auto script = canary_test::randomScript(21, options);
    auto samples = script.samples();
    samples.resize(260000, 0.0f);
    // A burst after the cut is not heard.
    korvane::tone::ToneSpeechOptions bare;
    // Without leading or trailing silence, the burst starts exactly where it is copied.
    bare.leadingSilence = 0;
    bare.trailingSilence = 0;
    const auto late = ToneSynthesiser::speakSlots({3}, bare);
    // The burst is written at sample 245000, 5000 past the cut, so any id it produced would show
    // the window was not truncated.
    std::copy(late.samples.begin(), late.samples.end(), samples.begin() + 245000);
    auto manager = englishManager();
    EXPECT_EQ(manager.decodeWindow(samples), script.ids);
    // The log line must name both lengths and come from the CanaryManager category.
    EXPECT_TRUE(log.contains("Audio 260000 samples > 15 s window; truncating to 240000", "CanaryManager"));
}

// Whether a seam is one the merge rule can join: no burst sounds in the
// overlap of the two windows, or at least four sound whole in it.
bool joinableSeam(const korvane::tone::ToneUtterance& utterance, const CanaryDecoding::SampleRange& earlier,
                  const CanaryDecoding::SampleRange& later) {
    // The overlap is the sample span [later.start, earlier.end). A burst covers [startSample,
    // startSample + burstSamples).
    std::size_t touching = 0;
    std::size_t whole = 0;
    for (const auto& token : utterance.truth) {
        const auto end = token.startSample + ToneSynthesiser::burstSamples;
        // A burst touches the overlap when it ends after the overlap starts and starts before it
        // ends; the booleans add as 0 or 1. For example, a burst starting one sample before
        // later.start touches but is not whole.
        touching += end > later.start && token.startSample < earlier.end;
        whole += token.startSample >= later.start && end <= earlier.end;
    }
    // A seam holding one to three bursts, or only bursts the overlap cuts, is rejected, so the
    // script is rerolled.
    return touching == 0 || whole >= 4;
}

// Five exact lengths from 500000 to 960000 samples are each decoded by overlapping windows and
// merged. The result must equal the script's ids and its text.
TEST(CanaryTranscriptionTest, LongAudioByOverlappingWindowsMergesToTheSpokenSequence) {
    auto manager = englishManager();
    // 39 s: three windows; then random lengths up to a minute.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> scripts = {
        {31, 624000}, {32, 624000}, {33, 500000}, {34, 700000}, {35, 960000}};
    for (auto [seed, length] : scripts) {
        ToneScriptOptions options;
        // Equal minimum and maximum make each script exactly `length` samples long, matching the
        // windows computed from that length.
        options.maxSamples = length;
        options.minSamples = length;
        // Up to 1000 tokens lets a script fill its length. A 10% pause chance with pauses capped
        // at 0.6 keeps gaps short and occasional.
        options.minTokens = 1;
        options.maxTokens = 1000;
        options.pauseChance = 0.1;
        options.maxPause = 0.6;
        // Windows of 240000 samples overlapping by 48000; each neighbouring pair of windows forms
        // one seam.
        const auto windows = CanaryDecoding::overlappingWindows(length, 240000, 48000);
        // Every seam needs enough tokens in its overlap to merge at: take the
        // first script from this seed on that has them.
        const auto joinable = [&](const auto& candidate) {
            // Seams are counted from 1, so windows[seam - 1] is the earlier window and
            // windows[seam] the later one.
            for (std::size_t seam = 1; seam < windows.size(); ++seam)
                if (!joinableSeam(candidate.script.utterance, windows[seam - 1], windows[seam])) return false;
            return true;
        };
        auto script = canary_test::randomScript(seed, options);
        while (!joinable(script)) script = canary_test::randomScript(++seed, options);
        SCOPED_TRACE(script.script.description());
        // Guards what the windows rest on: the audio is exactly the length they were computed for.
        ASSERT_EQ(static_cast<std::int64_t>(script.samples().size()), length);
        // The merged ids must match the truth exactly: nothing doubled at a seam and nothing
        // dropped.
        EXPECT_EQ(manager.decodeOverlapping(script.samples()), script.ids);
        EXPECT_EQ(manager.transcribe(script.samples()), stacked_test::spokenText(script.pieces));
    }
}

// A phrase said at 5 s and again at 41 s, with other words between and none
// in an overlap: the second saying is no overlap of the first.
TEST(CanaryTranscriptionTest, APhraseSaidTwiceFarApartComesBackTwice) {
    const auto slots = canary_test::allSlots();
    const std::vector<int> phrase = {slots[3], slots[11], slots[7], slots[20]};
    const std::vector<std::pair<double, std::vector<int>>> groups = {
        {5.0, phrase}, {18.0, {slots[2], slots[9]}}, {30.0, {slots[14], slots[5]}}, {41.0, phrase}, {55.0, {slots[1]}}};
    korvane::tone::ToneUtterance spoken;
    // A 60-second buffer at 16000 samples per second (960000 zeros) into which each group is
    // pasted.
    spoken.samples.assign(60 * 16000, 0.0f);
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0;
    options.trailingSilence = 0;
    for (const auto& [seconds, group] : groups) {
        // Seconds become sample offsets; for example, 5.0 s gives 80000 and 41.0 s gives 656000.
        const auto start = static_cast<std::int64_t>(seconds * 16000);
        const auto speech = ToneSynthesiser::speakSlots(group, options);
        std::copy(speech.samples.begin(), speech.samples.end(), spoken.samples.begin() + start);
        for (auto token : speech.truth) {
            // Truth positions from speakSlots count from the group's own start, so they are
            // shifted to the buffer's timeline.
            token.startSample += start;
            spoken.truth.push_back(token);
        }
    }
    const auto& vocabulary = CanaryModelSet::toneVocabulary();
    const auto ids = canary_test::idsOf(spoken, vocabulary);
    // The groups hold 4 + 2 + 2 + 4 + 1 slots, giving 13 ids. The phrase's four ids appear twice,
    // and both copies must survive the merge.
    ASSERT_EQ(ids.size(), 13u);
    auto manager = englishManager();
    EXPECT_EQ(manager.decodeOverlapping(spoken.samples), ids);
    EXPECT_EQ(manager.transcribe(spoken.samples), canary_test::textOf(spoken, vocabulary));
}

// Seeded scripts crowded around every window edge of 39 s (three windows):
// runs of one token said again 1 to 8 frames apart, mixed runs, words the
// edges cut, overlaps of a few words or none, amplitudes 0.02 to 0.5, noise
// on some seeds. Every token comes back once.
class CanarySeamScriptTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CanarySeamScriptTest, EveryTokenAtEveryEdgeComesBackOnce) {
    korvane::test::SeamScriptOptions options;
    // 39 s at 16000 samples per second.
    options.totalSamples = 624000;
    for (const auto& window : CanaryDecoding::overlappingWindows(options.totalSamples, 240000, 48000)) {
        // Only inner edges are collected. The first window's start at 0 and the last window's end
        // at the total are not seams.
        if (window.start > 0) options.edges.push_back(window.start);
        if (window.end < options.totalSamples) options.edges.push_back(window.end);
    }
    // Three windows give two inner starts and two inner ends.
    ASSERT_EQ(options.edges.size(), 4u);
    // About three scripts in ten get added noise.
    options.noiseChance = 0.3;
    const auto script = korvane::test::seamToneScript(GetParam(), canary_test::allSlots(), options);
    SCOPED_TRACE(script.description());
    const auto& vocabulary = CanaryModelSet::toneVocabulary();
    auto manager = englishManager();
    // The expected ids come from the utterance's truth through the spoken vocabulary, so each
    // token must appear exactly once.
    EXPECT_EQ(manager.decodeOverlapping(script.utterance.samples), canary_test::idsOf(script.utterance, vocabulary));
}

// Eight seeds, with each run named seed1 to seed8.
INSTANTIATE_TEST_SUITE_P(Seeds, CanarySeamScriptTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

TEST(CanaryTranscriptionTest, TranslationPromptsReadTheTranslationTable) {
    testing::LogCapture log;
    ToneScriptOptions options;
    options.maxSamples = 400000;
    // A fixed 400000 samples is longer than one 240000 window, so the translation goes through
    // overlap chunking.
    options.minSamples = 400000;
    options.pauseChance = 0.05;
    options.maxPause = 0.3;
    const auto script = canary_test::randomScript(41, options);
    const auto& translated = CanaryModelSet::translatedVocabulary();

    // A French-to-English manager. Its text is expected from the translated vocabulary, not the
    // spoken one.
    CanaryManager french(canary_test::builtModels(), CanaryLanguage::french, CanaryLanguage::english, true);
    // A default script fits in one window, so no chunking warning may appear yet.
    const auto firstWindow = canary_test::randomScript(42);
    EXPECT_EQ(french.transcribe(firstWindow.samples()), canary_test::textOf(firstWindow.script.utterance, translated));
    EXPECT_FALSE(log.contains("Translating", "CanaryManager"));
    // The long script must still come back as translated text, and the warning about seam merges
    // must be logged with its sample count.
    EXPECT_EQ(french.transcribe(script.samples()), canary_test::textOf(script.script.utterance, translated));
    EXPECT_TRUE(
        log.contains("Translating 400000 samples (> 15 s) via overlap chunking; seam merges are unreliable "
                     "for translation output. Use transcribe(audio:vad:) to split at pauses.",
                     "CanaryManager"));

    // A fresh capture, so only lines logged from here on are checked.
    testing::LogCapture german;
    // Same source and target language with the flag false gives plain spoken text, and no
    // translation warning even at 400000 samples.
    CanaryManager same(canary_test::builtModels(), CanaryLanguage::german, CanaryLanguage::german, false);
    EXPECT_EQ(same.transcribe(script.samples()), stacked_test::spokenText(script.pieces));
    EXPECT_FALSE(german.contains("Translating", "CanaryManager"));
    // German to French has no English side, so the constructor refuses it with this message.
    stacked_test::expectProcessingFailed(
        [] { CanaryManager(canary_test::builtModels(), CanaryLanguage::german, CanaryLanguage::french, true); },
        "canary-1b-v2 only supports translation to or from English; de\u2192fr is not a trained task");
}

// A NaN, an infinity or a sample past the SDK's range is no sound: audio
// holding one is refused before any model runs, instead of being heard as
// tokens.
TEST(CanaryTranscriptionTest, NonFiniteSamplesAreRefused) {
    const auto script = canary_test::randomScript(44);
    auto manager = englishManager();
    std::vector<std::pair<const char*, std::vector<float>>> cases = {
        {"all NaN", std::vector<float>(4800, std::numeric_limits<float>::quiet_NaN())}};
    // Each bad value replaces the middle sample of otherwise valid speech. 1e30f is finite but
    // past the accepted range.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f}) {
        auto samples = script.samples();
        samples[samples.size() / 2] = bad;
        cases.emplace_back("one inside speech", samples);
    }
    auto longAudio = script.samples();
    // 300000 samples is more than one window, and the NaN sits at the very last sample, so the
    // check must cover the whole audio, not just the first window.
    longAudio.resize(300000, 0.0f);
    longAudio.back() = std::numeric_limits<float>::quiet_NaN();
    cases.emplace_back("last sample of long audio", longAudio);
    // Passes only when the call throws an ASRError of kind invalidAudioData with this exact
    // message. Returning normally is a failure, and any other exception escapes and fails the
    // test.
    const auto refused = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
            EXPECT_STREQ(error.what(),
                         "Invalid audio data provided. Audio contains non-finite or out-of-range samples.");
        }
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.first);
        const auto& samples = each.second;
        // The preprocessor would fail first if any model ran.
        platform::ml::MLPredictionFault fault("Preprocessor.mlmodelc");
        refused([&] { manager.transcribe(samples); });
        // The overload that takes time ranges is held to the same refusal.
        refused([&] { manager.transcribe(samples, {{0.0, 20.0}}); });
        // The fault never firing shows that the refusal came before any prediction.
        EXPECT_FALSE(fault.fired());
    }
    // After all the refusals, the same manager still transcribes the clean script.
    EXPECT_EQ(manager.transcribe(script.samples()), stacked_test::spokenText(script.pieces));
}

TEST(CanaryTranscriptionTest, AFileIsConvertedThenTranscribed) {
    korvane::test::TemporaryDirectory folder;
    const auto script = canary_test::randomScript(43);
    const auto file = folder / "speech.wav";
    // The script's samples go into a 32-bit float WAV at 16000 Hz.
    korvane::test::writeWav(file, korvane::test::WavEncoding::float32, 16000, {script.samples()});
    auto manager = englishManager();
    // transcribe(path) converts the file first and must give the same text as the raw samples.
    EXPECT_EQ(manager.transcribe(file), stacked_test::spokenText(script.pieces));
    // The converter's error passes through; the manager stays usable.
    EXPECT_ANY_THROW(manager.transcribe(folder / "missing.wav"));
    EXPECT_EQ(manager.transcribe(file), stacked_test::spokenText(script.pieces));
}

// The built fp16 set with one bundle made anew.
CanaryModels withBundle(std::shared_ptr<platform::ml::MLModel> CanaryModels::*field,
                        const std::function<void(GraphBuilder&)>& build) {
    // A copy of the cached record, so replacing one field changes only this record and leaves what
    // builtModels returns as it was.
    CanaryModels models = canary_test::builtModels();
    GraphBuilder graph;
    build(graph);
    // The pointer-to-member picks which model field receives the newly built graph.
    models.*field = graph.makeModel();
    return models;
}

TEST(CanaryTranscriptionTest, BundlesThatBendTheContractAreReadThroughIt) {
    ToneScriptOptions options;
    options.pauseChance = 0.05;
    options.maxPause = 0.3;
    const auto script = canary_test::randomScript(51, options);
    // More than six ids are needed because the short-decoder case compares the first six.
    ASSERT_GT(script.ids.size(), 6u);
    struct Case {
        const char* what;
        CanaryModels models;
        std::vector<std::int32_t> tokens;
    };
    // Each case rebuilds one bundle in a form the manager still accepts: an encoder without its
    // length input, an encoder answering float16, and a shorter decoder. The first two must give
    // every id.
    const std::vector<Case> table = {
        {"no encoder_length",
         withBundle(&CanaryModels::encoder,
                    [](GraphBuilder& g) { CanaryModelSet::buildEncoder(g, {.encoderLength = false}); }),
         script.ids},
        {"half encoder",
         withBundle(&CanaryModels::encoder,
                    [](GraphBuilder& g) {
                        CanaryModelSet::buildEncoder(g, {.outputType = platform::ml::MLMultiArrayDataType::float16});
                    }),
         script.ids},
        // A decoder of 16 positions leaves six after the ten-id prompt.
        {"short decoder",
         withBundle(&CanaryModels::decoder, [](GraphBuilder& g) { CanaryModelSet::buildDecoder(g, {.length = 16}); }),
         std::vector<std::int32_t>(script.ids.begin(), script.ids.begin() + 6)},
    };
    for (const auto& test : table) {
        CanaryManager manager(test.models, canary_test::englishPrompt());
        // The case name goes into the failure output, so a mismatch shows which bundle caused it.
        EXPECT_EQ(manager.decodeWindow(script.samples()), test.tokens) << test.what;
    }
}

TEST(CanaryTranscriptionTest, OutputsThatCannotBeReadAreRefusedByName) {
    const auto script = canary_test::randomScript(52);
    using platform::ml::MLMultiArrayDataType;
    struct Input {
        std::string name;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> shape;
    };
    // A bundle that takes `inputs` and answers zeros as one output of this
    // name and shape.
    const auto answering = [](std::vector<Input> inputs, std::string output, std::vector<std::int64_t> shape) {
        return [=](GraphBuilder& graph) {
            std::vector<platform::ml::GraphTensor> tensors;
            for (const auto& input : inputs) tensors.push_back(graph.addInput(input.name, input.type, input.shape));
            std::int64_t count = 1;
            for (const auto d : shape) count *= d;
            // Summing the first input and multiplying by zero ties the output to an input. Adding
            // that to the zero constant leaves every value at zero.
            const auto zero = graph.mul(graph.reduceSum(graph.cast(tensors.front(), MLMultiArrayDataType::float32)),
                                        graph.scalar(0.0f));
            graph.addOutput(output,
                            graph.add(graph.addConstant("zeros", shape, std::vector<float>(count, 0.0f)), zero));
        };
    };
    const auto f32 = MLMultiArrayDataType::float32;
    const auto i32 = MLMultiArrayDataType::int32;
    // Inputs carry the names, types and shapes the manager supplies, so each answering bundle
    // differs from a good one only in its output.
    const std::vector<Input> preprocessorInputs = {{"audio_signal", f32, {1, 240000}}, {"audio_length", i32, {1}}};
    const std::vector<Input> encoderInputs = {{"features", f32, {1, 128, 1501}}, {"features_length", i32, {1}}};
    const std::vector<Input> decoderInputs = {{"input_ids", i32, {1, 128}},
                                              {"decoder_mask", f32, {1, 128}},
                                              {"encoder_embeddings", f32, {1, 188, 1024}},
                                              {"encoder_mask", f32, {1, 188}}};
    // Same as decoderInputs but with `length` positions, used to probe the bound on the decoder
    // length.
    const auto decoderOf = [&](std::int64_t length) {
        return std::vector<Input>{{"input_ids", i32, {1, length}},
                                  {"decoder_mask", f32, {1, length}},
                                  {"encoder_embeddings", f32, {1, 188, 1024}},
                                  {"encoder_mask", f32, {1, 188}}};
    };
    struct Case {
        CanaryModels models;
        std::string message;
    };
    // Each case breaks one output: a wrong name, too few encoder frames, a dropped axis, or a
    // wrong hidden size. The message names the output and both the found and expected shapes.
    const std::vector<Case> table = {
        {withBundle(&CanaryModels::preprocessor, answering(preprocessorInputs, "features", {1, 4})),
         "Canary preprocessor produced no `processed`"},
        {withBundle(&CanaryModels::encoder, answering(encoderInputs, "hidden", {1, 4})),
         "Canary encoder produced no `encoder`"},
        {withBundle(&CanaryModels::encoder, [](GraphBuilder& g) { CanaryModelSet::buildEncoder(g, {.frames = 100}); }),
         "Canary encoder `encoder` has shape [1, 1024, 100]; expected [1, 1024, 188 or more]"},
        {withBundle(&CanaryModels::encoder, answering(encoderInputs, "encoder", {1024, 188})),
         "Canary encoder `encoder` has shape [1024, 188]; expected [1, 1024, 188 or more]"},
        {withBundle(&CanaryModels::decoder,
                    [](GraphBuilder& g) { CanaryModelSet::buildDecoder(g, {.rankTwo = true}); }),
         "Canary decoder `decoder` has shape [128, 1024]; expected [1, 128, 1024]"},
        {withBundle(&CanaryModels::decoder, answering(decoderInputs, "decoder", {1, 128, 512})),
         "Canary decoder `decoder` has shape [1, 128, 512]; expected [1, 128, 1024]"},
        {withBundle(&CanaryModels::decoder, answering(decoderInputs, "states", {1, 128, 1024})),
         "Canary decoder produced no `decoder`"},
        {withBundle(&CanaryModels::projection, answering({{"hidden", f32, {1, 1024}}}, "scores", {1, 16384})),
         "Canary projection produced no `logits`"},
        // The decoder length is bounded before any array of it is made: at
        // the bound it is used (and this decoder's answer is too short), one
        // past it is refused.
        {withBundle(&CanaryModels::decoder, answering(decoderOf(4096), "decoder", {1, 1, 1024})),
         "Canary decoder `decoder` has shape [1, 1, 1024]; expected [1, 4096, 1024]"},
        {withBundle(&CanaryModels::decoder, answering(decoderOf(4097), "decoder", {1, 1, 1024})),
         "Canary decoder `input_ids` declares 4097 positions; at most 4096"},
    };
    for (const auto& test : table) {
        CanaryManager manager(test.models, canary_test::englishPrompt());
        // Each failure surfaces from transcribe with its own message; constructing the manager
        // does not fail.
        stacked_test::expectProcessingFailed([&] { manager.transcribe(script.samples()); }, test.message);
    }
}

// A record built by default or with a part missing is refused at the call,
// naming the first missing part, before any model runs.
TEST(CanaryTranscriptionTest, ARecordWithoutItsModelsIsRefusedAtTheCall) {
    const auto& built = canary_test::builtModels();
    // A default record has every model empty, so the first part named is the preprocessor.
    std::vector<std::pair<CanaryModels, std::string>> cases = {{CanaryModels{}, "Canary preprocessor"}};
    for (const auto& [member, role] :
         std::vector<std::pair<std::shared_ptr<platform::ml::MLModel> CanaryModels::*, std::string>>{
             {&CanaryModels::preprocessor, "Canary preprocessor"},
             {&CanaryModels::encoder, "Canary encoder"},
             {&CanaryModels::decoder, "Canary decoder"},
             {&CanaryModels::projection, "Canary projection"}}) {
        // Copies of the built set with one model field cleared at a time, each paired with the
        // role its message must name.
        auto partial = built;
        partial.*member = nullptr;
        cases.emplace_back(partial, role);
    }
    auto noTokenizer = built;
    noTokenizer.tokenizer = nullptr;
    // A missing tokenizer is refused the same way.
    cases.emplace_back(noTokenizer, "Canary tokenizer");
    const auto script = canary_test::randomScript(54);
    for (const auto& [models, role] : cases) {
        CanaryManager manager(models, canary_test::englishPrompt());
        const std::string message = "No model: " + role;
        // All three entry points refuse with the same message, including the time-range overload
        // and decodeWindow.
        stacked_test::expectProcessingFailed([&] { manager.transcribe(script.samples()); }, message);
        stacked_test::expectProcessingFailed([&] { manager.transcribe(script.samples(), {{0.0, 1.0}}); }, message);
        stacked_test::expectProcessingFailed([&] { manager.decodeWindow(script.samples()); }, message);
    }
    // The cached set was only copied, so a manager over it still works.
    EXPECT_EQ(englishManager().transcribe(script.samples()), stacked_test::spokenText(script.pieces));
}

TEST(CanaryTranscriptionTest, AFailedPredictionPassesOnAndTheNextCallWorks) {
    const auto script = canary_test::randomScript(53);
    auto manager = englishManager();
    for (const char* bundle :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "Projection.mlmodelc"}) {
        // Each bundle in turn has its prediction fail, and transcribe must let the MLModelError
        // pass out unchanged.
        platform::ml::MLPredictionFault fault(bundle);
        EXPECT_THROW(manager.transcribe(script.samples()), platform::ml::MLModelError) << bundle;
        EXPECT_TRUE(fault.fired());
        // While the fault object is still in scope, the same manager then transcribes correctly,
        // so the failed call left nothing behind that breaks the next one.
        EXPECT_EQ(manager.transcribe(script.samples()), stacked_test::spokenText(script.pieces)) << bundle;
    }
}

}  // namespace
}  // namespace sonvex
