// Cohere transcription on the tone set: single windows of random English
// scripts, overlapping windows merged at their token overlaps, pause-cut
// chunks for Japanese, and the planners and merge rule on their own.
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tests/SonvexAudio/OtherRecognition/CohereTestSupport.hpp"
#include "Tests/SonvexAudio/OtherRecognition/StackedFeatureTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/CohereModels/CohereModelSet.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

using CohereAsrConfig::Language;
using korvane::tone::ToneSynthesiser;
using korvane::tools::CohereModelSet;
using Range = CoherePipeline::SampleRange;
using namespace cohere_test;

// Debug messages of the pipeline that begin with `prefix`.
std::vector<std::string> linesStartingWith(const testing::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& record : log.records()) {
        if (record.category == "CoherePipeline" && record.level == AppLogger::Level::debug &&
            record.message.rfind(prefix, 0) == 0) {
            found.push_back(record.message);
        }
    }
    return found;
}

// The encoder hears every burst of a clean script in exactly the frames the
// synthesiser's truth names, through the normalised mel, at any length up to
// a window: what the decoder's burst count relies on.
TEST(CohereTranscription, TheTestEncoderHearsTheTruthFrames) {
    platform::ml::GraphBuilder graph;
    korvane::tone::ToneGraph tone(graph);
    const auto hidden = graph.addInput("hidden", platform::ml::MLMultiArrayDataType::float16, {1, 438, 1280});
    graph.addOutput("evidence", tone.evidenceOfHidden(graph.cast(hidden, platform::ml::MLMultiArrayDataType::float32),
                                                      1280, korvane::tone::HiddenLayout::timeFirst));
    const auto reader = graph.makeModel();
    CohereMelSpectrogram front(CohereModelSet::melConfig());
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 22;
    options.maxSamples = CohereAsrConfig::maxSamples;
    options.maxPause = 4.0;
    for (std::uint64_t seed = 21; seed <= 26; ++seed) {
        options.minSamples = seed % 2 == 0 ? CohereAsrConfig::maxSamples : 4800;
        const auto spoken = cleanScript(seed, options);
        auto mel = front.compute(spoken.script.utterance.samples);
        const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, 3500);
        const auto encoded = CoherePipeline::runEncoder(fitted.mel, fitted.featureLength, *builtModels().encoder);
        const auto outputs =
            reader->prediction(platform::ml::MLDictionaryFeatureProvider({{"hidden", encoded.hiddenStates}}));
        const auto evidence = korvane::test::readEvidence(*outputs->featureValue("evidence")->multiArrayValue());
        std::vector<int> truth(438, korvane::tone::ToneAlphabet::silence);
        for (const auto& token : spoken.script.utterance.truth) {
            for (std::int64_t frame = token.frame; frame < token.frame + token.frames; ++frame) {
                truth[static_cast<std::size_t>(frame)] = token.slot;
            }
        }
        EXPECT_EQ(evidence.decisions(), truth) << spoken.script.description();
    }
}

TEST(CohereTranscription, ReadsBackRandomScriptsOfOneWindow) {
    auto pipeline = makePipeline();
    const auto& models = builtModels();
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 22;
    options.maxSamples = CohereAsrConfig::maxSamples;
    options.maxPause = 4.0;
    struct Case {
        std::uint64_t seed;
        Language language;
        std::int64_t minSamples;
    };
    // Scripts of every length up to a whole window, in languages written with
    // spaces (the word table) and without (the character table).
    for (const auto& [seed, language, minSamples] :
         {Case{1, Language::english, 4800}, Case{2, Language::english, CohereAsrConfig::maxSamples},
          Case{3, Language::french, 4800}, Case{4, Language::japanese, 4800}}) {
        options.minSamples = minSamples;
        const auto spoken = cleanScript(seed, options, language);
        const auto result =
            pipeline->transcribe(spoken.script.utterance.samples, models, language, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, spoken.ids) << spoken.script.description();
        EXPECT_EQ(result.text, CoherePipeline::detokenize(spoken.ids, models.vocabulary));
        EXPECT_EQ(result.cappedWindows, 0);
        EXPECT_GT(result.encoderSeconds, 0.0);
        EXPECT_GT(result.decoderSeconds, 0.0);
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
}

TEST(CohereTranscription, SpokenBytePiecesBecomeOneCharacter) {
    auto pipeline = makePipeline();
    // Slots 28 and 30 speak "<0xC3>" and "<0xA9>" in the word table.
    const auto samples = ToneSynthesiser::speakSlots({0, 28, 30, 2}).samples;
    const auto result = pipeline->transcribe(samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.text, "w0\u00e9 w2");
}

// Groups of slots placed at fixed times in silence.
struct Placed {
    std::vector<float> samples;
    std::vector<std::int32_t> ids;
};
Placed place(std::int64_t totalSamples, const std::vector<std::pair<double, std::vector<int>>>& groups,
             Language language = Language::english) {
    Placed placed{std::vector<float>(static_cast<std::size_t>(totalSamples), 0.0f), {}};
    korvane::tone::ToneSpeechOptions options;
    options.leadingSilence = 0;
    options.trailingSilence = 0;
    for (const auto& [seconds, slots] : groups) {
        const auto speech = ToneSynthesiser::speakSlots(slots, options).samples;
        std::copy(speech.begin(), speech.end(), placed.samples.begin() + static_cast<std::ptrdiff_t>(seconds * 16000));
        const auto ids = idsOfSlots(slots, language);
        placed.ids.insert(placed.ids.end(), ids.begin(), ids.end());
    }
    return placed;
}

// Slots that speak text in both tables (the last slot's character is a
// word mark alone).
std::vector<int> randomSlots(std::mt19937& random, std::size_t count) {
    std::vector<int> slots;
    std::uniform_int_distribution<std::size_t> pick(0, CohereModelSet::slots().size() - 2);
    for (std::size_t i = 0; i < count; ++i) slots.push_back(CohereModelSet::slots()[pick(random)]);
    return slots;
}

TEST(CohereTranscription, LongEnglishMergesOverlappingWindows) {
    std::mt19937 random(5);
    // Five groups: the second and fourth inside the two 5 s overlaps.
    const auto placed = place(1280000, {{2.0, randomSlots(random, 6)},
                                        {31.5, randomSlots(random, 5)},
                                        {45.3, randomSlots(random, 5)},
                                        {61.2, randomSlots(random, 5)},
                                        {70.7, randomSlots(random, 6)}});
    auto pipeline = makePipeline();
    testing::LogCapture log;
    const auto result =
        pipeline->transcribeLong(placed.samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, placed.ids);
    EXPECT_EQ(result.text, CoherePipeline::detokenize(placed.ids, builtModels().vocabulary));
    EXPECT_EQ(result.cappedWindows, 0);
    const auto windows = linesStartingWith(log, "Window ");
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0].rfind("Window 0 [0s, 35s): 11 tokens, encoder ", 0), 0u) << windows[0];
    EXPECT_EQ(windows[1].rfind("Window 1 [30s, 65s): 15 tokens, encoder ", 0), 0u) << windows[1];
    EXPECT_EQ(windows[2].rfind("Window 2 [60s, 80s): 11 tokens, encoder ", 0), 0u) << windows[2];

    // One window only hears the first 35 s.
    const auto first = pipeline->transcribe(placed.samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
    EXPECT_EQ(first.tokenIds, std::vector<std::int32_t>(placed.ids.begin(), placed.ids.begin() + 11));
    EXPECT_EQ(first.cappedWindows, 0);
}

// A phrase said at 5 s and again at 40 s, with other words between and none
// in the overlap: the second saying is no overlap of the first.
TEST(CohereTranscription, APhraseSaidTwiceFarApartComesBackTwice) {
    std::mt19937 random(9);
    const auto phrase = randomSlots(random, 4);
    const auto placed = place(60 * 16000, {{5.0, phrase},
                                           {12.0, randomSlots(random, 2)},
                                           {20.0, randomSlots(random, 2)},
                                           {40.0, phrase},
                                           {50.0, randomSlots(random, 1)}});
    ASSERT_EQ(placed.ids.size(), 13u);
    auto pipeline = makePipeline();
    const auto result =
        pipeline->transcribeLong(placed.samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, placed.ids);
    EXPECT_EQ(result.text, CoherePipeline::detokenize(placed.ids, builtModels().vocabulary));
}

// One to three words in the 5 s both windows hear, alone or as repeats of
// one word, some straddling the overlap's edges: each comes back once.
TEST(CohereTranscription, AFewWordsInTheOverlapComeBackOnce) {
    std::mt19937 random(12);
    const auto one = randomSlots(random, 1);
    const std::vector<std::vector<std::pair<double, std::vector<int>>>> scripts = {
        {{10.0, randomSlots(random, 2)}, {33.0, {one[0], one[0], one[0]}}, {37.0, randomSlots(random, 1)}},
        {{29.95, {one[0], one[0]}}, {34.9, randomSlots(random, 1)}, {37.0, {one[0]}}},
    };
    auto pipeline = makePipeline();
    for (std::size_t index = 0; index < scripts.size(); ++index) {
        const auto placed = place(40 * 16000, scripts[index]);
        const auto result =
            pipeline->transcribeLong(placed.samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, placed.ids) << "script " << index;
    }
}

// Seeded scripts crowded around both edges of the overlap of 65 s (two
// windows): runs of one token said again 1 to 8 frames apart, mixed runs,
// words the edges cut, amplitudes 0.02 to 0.5. Every token comes back once.
class CohereSeamScriptTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CohereSeamScriptTest, EveryTokenAtEveryEdgeComesBackOnce) {
    korvane::test::SeamScriptOptions options;
    options.totalSamples = 65 * 16000;
    options.edges = {480000, 560000};
    // Sparse away from the edges: a window decodes at most 23 tokens.
    options.maxPause = 8.0;
    const auto script = korvane::test::seamToneScript(GetParam(), CohereModelSet::slots(), options);
    SCOPED_TRACE(script.description());
    std::vector<int> slots;
    for (const auto& token : script.utterance.truth) slots.push_back(token.slot);
    const auto ids = idsOfSlots(slots);
    auto pipeline = makePipeline();
    const auto result =
        pipeline->transcribeLong(script.utterance.samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
    ASSERT_EQ(result.cappedWindows, 0);
    EXPECT_EQ(result.tokenIds, ids);
    EXPECT_EQ(result.text, CoherePipeline::detokenize(ids, builtModels().vocabulary));
}

INSTANTIATE_TEST_SUITE_P(Seeds, CohereSeamScriptTest, ::testing::Values(1, 3, 9),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

TEST(CohereTranscription, WindowsCoverTheAudioEveryThirtySeconds) {
    // With no tokens allowed every window is capped: one warning each.
    struct Case {
        std::int64_t samples;
        std::vector<std::string> windows;
    };
    const Case cases[] = {
        {560000, {}},
        {560001, {"Window 0 [0s, 35s): 0 tokens", "Window 1 [30s, 35s): 0 tokens"}},
        {1040000, {"Window 0 [0s, 35s): 0 tokens", "Window 1 [30s, 65s): 0 tokens"}},
        {1040001, {"Window 0 [0s, 35s): 0 tokens", "Window 1 [30s, 65s): 0 tokens", "Window 2 [60s, 65s): 0 tokens"}},
    };
    auto pipeline = makePipeline();
    for (const auto& c : cases) {
        testing::LogCapture log;
        const auto result = pipeline->transcribeLong(std::vector<float>(static_cast<std::size_t>(c.samples), 0.0f),
                                                     builtModels(), Language::english, 0, 1.0f, 0);
        const auto windows = linesStartingWith(log, "Window ");
        const auto expectedCount = std::max<std::size_t>(c.windows.size(), 1);
        EXPECT_EQ(result.cappedWindows, static_cast<int>(expectedCount)) << c.samples;
        EXPECT_EQ(log.lines("warning").size(), expectedCount) << c.samples;
        EXPECT_TRUE(result.text.empty());
        ASSERT_EQ(windows.size(), c.windows.size()) << c.samples;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(windows[i].rfind(c.windows[i] + ", encoder ", 0), 0u) << windows[i];
            EXPECT_NE(windows[i].find("s, hit cap"), std::string::npos) << windows[i];
        }
    }
}

TEST(CohereTranscription, TooShortAudioIsRefusedByEveryPath) {
    auto pipeline = makePipeline();
    const std::vector<float> samples(100, 0.2f);
    for (const bool longForm : {false, true}) {
        try {
            longForm ? pipeline->transcribeLong(samples, builtModels(), Language::english, std::nullopt, 1.0f, 0)
                     : pipeline->transcribe(samples, builtModels(), Language::english, std::nullopt, 1.0f, 0);
            ADD_FAILURE() << "100 samples were transcribed";
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
            EXPECT_EQ(std::string(error.what()), "Invalid input: Audio too short to extract mel features");
        }
    }
}

// A NaN, an infinity or a sample past the SDK's range is no sound: every
// path refuses such audio before the mel front end or any model runs, and
// the pipeline stays usable.
TEST(CohereTranscription, AudioNoRecogniserMayHearIsRefusedByEveryPath) {
    auto pipeline = makePipeline();
    const auto& models = builtModels();
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 12;
    options.minSamples = 4800;
    options.maxSamples = CohereAsrConfig::maxSamples;
    const auto spoken = cleanScript(5, options, Language::english);
    // The pipeline reads no files: the file goes unused.
    stacked_test::expectSpoiledAudioRefused(
        spoken.script.utterance.samples,
        [&](const std::vector<float>& samples, const std::filesystem::path&) {
            const std::vector<std::function<void()>> paths = {
                [&] { pipeline->transcribe(samples, models, Language::english, std::nullopt, 1.0f, 0); },
                [&] { pipeline->transcribeLong(samples, models, Language::english, std::nullopt, 1.0f, 0); },
                [&] {
                    pipeline->transcribeChunked(samples, models, Language::japanese, std::nullopt, 1.0f, 0,
                                                std::chrono::steady_clock::now());
                },
            };
            for (const auto& path : paths) {
                try {
                    path();
                    ADD_FAILURE() << "spoiled audio was transcribed";
                } catch (const CohereAsrError& error) {
                    EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
                    EXPECT_EQ(std::string(error.what()),
                              "Invalid input: Audio contains non-finite or out-of-range samples");
                }
            }
        },
        [&] {
            EXPECT_EQ(
                pipeline->transcribe(spoken.script.utterance.samples, models, Language::english, std::nullopt, 1.0f, 0)
                    .tokenIds,
                spoken.ids);
        });
}

// A record built by default or without one of its models is refused by
// every path before the front end or any model runs; the pipeline stays
// usable.
TEST(CohereTranscription, ARecordWithoutItsModelsIsRefusedByEveryPath) {
    auto pipeline = makePipeline();
    const auto& models = builtModels();
    auto noEncoder = models;
    noEncoder.encoder = nullptr;
    auto noDecoder = models;
    noDecoder.decoder = nullptr;
    const std::vector<std::pair<CoherePipeline::LoadedModels, std::string>> cases = {
        {CoherePipeline::LoadedModels{}, "Model not found: the model record holds no encoder"},
        {noEncoder, "Model not found: the model record holds no encoder"},
        {noDecoder, "Model not found: the model record holds no decoder"},
    };
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 12;
    options.minSamples = 4800;
    options.maxSamples = CohereAsrConfig::maxSamples;
    const auto spoken = cleanScript(6, options, Language::english);
    const auto& samples = spoken.script.utterance.samples;
    for (const auto& c : cases) {
        const auto& record = c.first;
        const std::vector<std::function<void()>> paths = {
            [&] { pipeline->transcribe(samples, record, Language::english, std::nullopt, 1.0f, 0); },
            [&] { pipeline->transcribeLong(samples, record, Language::english, std::nullopt, 1.0f, 0); },
            [&] {
                pipeline->transcribeChunked(samples, record, Language::japanese, std::nullopt, 1.0f, 0,
                                            std::chrono::steady_clock::now());
            },
        };
        for (const auto& path : paths) {
            try {
                path();
                ADD_FAILURE() << "a record without its models was used";
            } catch (const CohereAsrError& error) {
                EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
                EXPECT_EQ(std::string(error.what()), c.second);
            }
        }
    }
    EXPECT_EQ(pipeline->transcribe(samples, models, Language::english, std::nullopt, 1.0f, 0).tokenIds, spoken.ids);
}

TEST(CohereTranscription, JapaneseIsCutAtPauses) {
    // 60 s of two-token words 2.5 s apart.
    std::mt19937 random(9);
    std::vector<std::pair<double, std::vector<int>>> words;
    for (double at = 0.7; at < 59.0; at += 2.5) words.push_back({at, randomSlots(random, 2)});
    const auto placed = place(960000, words, Language::japanese);
    auto pipeline = makePipeline();
    testing::LogCapture log;
    const auto result =
        pipeline->transcribeLong(placed.samples, builtModels(), Language::japanese, std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, placed.ids);
    EXPECT_EQ(result.text, CoherePipeline::detokenize(placed.ids, builtModels().vocabulary));
    EXPECT_EQ(result.cappedWindows, 0);

    // Every cut lies in a pause between words.
    const auto ranges = CoherePipeline::planPauseChunks(placed.samples, 320000, 160000, 1600);
    EXPECT_EQ(linesStartingWith(log, "Chunk ").size(), ranges.size());
    ASSERT_GE(ranges.size(), 3u);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const std::int64_t cut = ranges[i].start;
        EXPECT_EQ(ranges[i - 1].end, cut);
        for (const auto& [seconds, slots] : words) {
            const auto wordStart = static_cast<std::int64_t>(seconds * 16000);
            const auto wordEnd = wordStart + static_cast<std::int64_t>(slots.size()) * 3 * 1280;
            EXPECT_FALSE(cut > wordStart && cut < wordEnd) << "cut " << cut << " inside the word at " << seconds;
        }
    }
    EXPECT_EQ(linesStartingWith(log, "Chunk 0 [0.00s, ").size(), 1u);

    // Up to 35 s stays one window, not chunked.
    testing::LogCapture shortLog;
    const std::vector<float> head(placed.samples.begin(), placed.samples.begin() + 500000);
    pipeline->transcribeLong(head, builtModels(), Language::japanese, std::nullopt, 1.0f, 0);
    EXPECT_TRUE(linesStartingWith(shortLog, "Chunk ").empty());
    EXPECT_TRUE(linesStartingWith(shortLog, "Window ").empty());
}

TEST(CohereTranscription, AChunkWithoutTextKeepsItsIds) {
    // Three chunks: a word, a lone word mark, a word.
    const auto placed = place(640000, {{2.0, {0, 2}}, {12.0, {30}}, {30.0, {4}}}, Language::japanese);
    auto pipeline = makePipeline();
    testing::LogCapture log;
    const auto result =
        pipeline->transcribeLong(placed.samples, builtModels(), Language::japanese, std::nullopt, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, placed.ids);
    const auto& vocabulary = builtModels().vocabulary;
    EXPECT_EQ(result.text, vocabulary.at(placed.ids[0]) + vocabulary.at(placed.ids[1]) + vocabulary.at(placed.ids[3]));
    EXPECT_EQ(linesStartingWith(log, "Chunk ").size(), 3u);
    EXPECT_EQ(linesStartingWith(log, "Chunk 1 [10.00s, 20.00s): 1 tokens").size(), 1u);
}

TEST(CohereTranscription, PauseChunkPlanning) {
    struct Case {
        std::string name;
        std::vector<float> audio;
        std::int64_t chunk, search, window;
        std::vector<Range> ranges;
    };
    // Loud everywhere but for one quiet 0.1 s window.
    std::vector<float> loud(600000, 0.5f);
    std::fill(loud.begin() + 257600, loud.begin() + 259200, 0.01f);
    const Case cases[] = {
        {"empty", {}, 320000, 160000, 1600, {}},
        {"shorter than a chunk", std::vector<float>(320000), 320000, 160000, 1600, {{0, 320000}}},
        {"no chunk size", std::vector<float>(700000), 0, 160000, 1600, {{0, 700000}}},
        // Equal energy everywhere: the earliest window, the search start.
        {"silence",
         std::vector<float>(600000),
         320000,
         160000,
         1600,
         {{0, 160000}, {160000, 320000}, {320000, 600000}}},
        {"quiet spot", loud, 320000, 160000, 1600, {{0, 257600}, {257600, 417600}, {417600, 600000}}},
        // No energy window fits: the middle of the search region.
        {"no energy windows", std::vector<float>(500000), 320000, 160000, 0, {{0, 240000}, {240000, 500000}}},
        {"window as long as the search",
         std::vector<float>(500000),
         320000,
         1600,
         1600,
         {{0, 319200}, {319200, 500000}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::planPauseChunks(c.audio, c.chunk, c.search, c.window), c.ranges) << c.name;
    }
}

TEST(CohereTranscription, MergingAtTheLongestCommonRun) {
    struct Case {
        std::string name;
        std::vector<std::int32_t> a, b, merged;
    };
    std::vector<std::int32_t> tail48;
    for (int i = 0; i < 48; ++i) tail48.push_back(100 + i);
    // A run of 4 at the very start of the tail that ends 8 ids into the head:
    // 44 + 8 > 48 ids would be dropped.
    std::vector<std::int32_t> head{1, 2, 3, 4, 100, 101, 102, 103, 7};
    auto concatenated = tail48;
    concatenated.insert(concatenated.end(), head.begin(), head.end());
    const Case cases[] = {
        {"overlap", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"run of 3", {1, 2, 3, 9}, {1, 2, 3, 7}, {1, 2, 3, 9, 1, 2, 3, 7}},
        {"too far apart", tail48, head, concatenated},
        {"nothing so far", {}, {5, 6}, {5, 6}},
        {"nothing new", {5, 6}, {}, {5, 6}},
        // Ties: the run ending later in the tail wins.
        {"later in the tail", {1, 2, 3, 4, 9, 1, 2, 3, 4}, {1, 2, 3, 4, 8}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 8}},
        // At one tail position, the run ending first in the head.
        {"first in the head", {7, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 1, 2, 3, 4, 6}, {7, 1, 2, 3, 4, 5, 1, 2, 3, 4, 6}},
        // Ids the window edge cut, heard by one window only.
        {"two ids past each end", {1, 5, 6, 7, 8, 9, 9}, {3, 3, 5, 6, 7, 8, 2}, {1, 5, 6, 7, 8, 2}},
        {"three ids past the end", {5, 6, 7, 8, 9, 9, 9}, {5, 6, 7, 8, 2}, {5, 6, 7, 8, 9, 9, 9, 5, 6, 7, 8, 2}},
        {"three ids before the run",
         {1, 5, 6, 7, 8},
         {3, 3, 3, 5, 6, 7, 8, 2},
         {1, 5, 6, 7, 8, 3, 3, 3, 5, 6, 7, 8, 2}},
        // Repeats leave the overlap's length open: one comes back twice
        // rather than one lost.
        {"repeats", {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4, 2}, {4, 4, 4, 4, 4, 4, 2}},
        // A phrase said in both windows, with two ids heard by both: the
        // phrase is no overlap.
        {"a phrase said again",
         {1006, 1020, 1022, 1024, 1010, 1012},
         {1010, 1012, 1014, 1016, 1006, 1020, 1022, 1024, 1018},
         {1006, 1020, 1022, 1024, 1010, 1012, 1010, 1012, 1014, 1016, 1006, 1020, 1022, 1024, 1018}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(c.a, c.b, 48, 4), c.merged) << c.name;
    }
    // What the new window heard in the shared audio tells the overlap, however
    // short, where both lists agree with it; else the run decides.
    struct Heard {
        std::string name;
        std::vector<std::int32_t> a, b, heard, merged;
    };
    const Heard heardCases[] = {
        {"two ids heard",
         {1006, 1020, 1022, 1024, 1010, 1012},
         {1010, 1012, 1014, 1016, 1006, 1020, 1022, 1024, 1018},
         {1010, 1012},
         {1006, 1020, 1022, 1024, 1010, 1012, 1014, 1016, 1006, 1020, 1022, 1024, 1018}},
        {"a silent overlap", {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {}, {1, 2, 3, 4, 1, 2, 3, 4, 5}},
        {"heard but not decoded so", {1, 2, 3, 4, 5}, {3, 4, 5, 6}, {5, 7}, {1, 2, 3, 4, 5, 3, 4, 5, 6}},
        {"disagreeing, the run decides", {1, 5, 6, 7, 8}, {5, 6, 7, 8, 9}, {5, 6}, {1, 5, 6, 7, 8, 9}},
    };
    for (const auto& c : heardCases) {
        EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(c.a, c.b, 48, 4, c.heard), c.merged) << c.name;
    }
}

}  // namespace
}  // namespace sonvex
