// SenseVoice transcription: tone speech over the built set's whole
// vocabulary with its tags, language and tag probabilities, and the steps on
// hand-made arrays and variant models.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLModel.hpp"
#include "Platform/ML/MLMultiArray.hpp"
#include "SonvexAudio/Core/Results/ASRError.hpp"
#include "SonvexAudio/OtherRecognition/SenseVoiceManager.hpp"
#include "StackedFeatureTestSupport.hpp"
#include "Tests/Support/Models/ModelFolders.hpp"
#include "Tools/StackedFeatureModels/SenseVoiceModelSet.hpp"

namespace sonvex {
namespace {

using korvane::tools::SenseVoiceModelSet;
using platform::ml::GraphBuilder;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
// Element type of every hand-made array and test graph below.
constexpr auto f32 = MLMultiArrayDataType::float32;

// Softmax of a winner at 2 and a runner-up at 0: the other tags of the kind
// are at minus infinity and left out.
const float winner = 1.0f / (1.0f + std::exp(-2.0f));
const float runnerUp = 1.0f - winner;

// Builds the expected score list of one kind: the winner first, then the runner-up, in falling
// probability.
std::vector<SenseVoiceTagScore> pair(const std::string& first, const std::string& second) {
    return {{first, winner}, {second, runnerUp}};
}

// Tags must match exactly and probabilities within 1e-6. The size is asserted first so the loop
// never indexes past the shorter list.
void expectScores(const std::vector<SenseVoiceTagScore>& actual, const std::vector<SenseVoiceTagScore>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t index = 0; index < actual.size(); ++index) {
        EXPECT_EQ(actual[index].tag, expected[index].tag);
        EXPECT_NEAR(actual[index].probability, expected[index].probability, 1e-6);
    }
}

// For each encoder precision and five seeds, checks the text, the four tags in decoded order, each
// kind's winner and runner-up, and that the plain transcribe returns the same text as the detailed
// one.
TEST(SenseVoiceToneSpeechTest, RandomScriptsComeBackWithTheirTagsAndScores) {
    for (const auto precision :
         {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32}) {
        // One manager serves all five seeds, so a result must not depend on the call before it.
        SenseVoiceManager manager(stacked_test::builtSenseVoice(precision));
        // Seeds 31 to 35 give five different scripts; the seed makes each run repeatable.
        for (std::uint32_t seed = 31; seed <= 35; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), seed, 60);
            const auto result = manager.transcribeDetailed(script.utterance.samples);
            EXPECT_EQ(result.text, stacked_test::spokenText(script.pieces));
            // Language, emotion and event come first, then the text-norm tag; "woitn" follows from
            // the default text-norm value 15, as the query-value test shows with 15 against 14.
            EXPECT_EQ(result.tags, (std::vector<std::string>{"en", "NEUTRAL", "Speech", "woitn"}));
            EXPECT_EQ(result.language, "en");
            // "en" wins with the same two-way softmax numbers as the other kinds.
            expectScores(result.scores.language, pair("en", "zh"));
            expectScores(result.scores.emotion, pair("NEUTRAL", "HAPPY"));
            expectScores(result.scores.event, pair("Speech", "BGM"));
            // The emotion and event results are asserted present before they are dereferenced, so
            // an empty result stops the test instead of crashing it.
            ASSERT_TRUE(result.emotion());
            EXPECT_EQ(result.emotion()->tag, "NEUTRAL");
            ASSERT_TRUE(result.event());
            EXPECT_EQ(result.event()->tag, "Speech");
            EXPECT_EQ(manager.transcribe(script.utterance.samples), result.text);
        }
    }
}

// A NaN, an infinity or a sample past the SDK's range is no sound: every
// entry refuses such audio (a file's converted samples too) before any model
// runs, and the manager stays usable.
TEST(SenseVoiceToneSpeechTest, AudioNoRecogniserMayHearIsRefusedBeforeAnyModelRuns) {
    SenseVoiceManager manager(stacked_test::builtSenseVoice());
    const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 36, 12);
    // The helper takes the clean samples, a check to run on each spoiled form (given as samples
    // and as a file path), and a final check on the clean samples that shows the manager still
    // works.
    stacked_test::expectSpoiledAudioRefused(
        script.utterance.samples,
        [&](const std::vector<float>& samples, const std::filesystem::path& file) {
            stacked_test::expectInvalidAudio([&] { manager.transcribe(samples); });
            stacked_test::expectInvalidAudio([&] { manager.transcribeDetailed(samples); });
            // The preprocessor step on its own is also an entry that refuses.
            stacked_test::expectInvalidAudio([&] { manager.runPreprocessor(samples); });
            stacked_test::expectInvalidAudio([&] { manager.transcribe(file); });
        },
        [&] { EXPECT_EQ(manager.transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces)); });
}

// A record built by default or with a model missing is refused at the call,
// naming the first missing model, before any model runs.
TEST(SenseVoiceToneSpeechTest, ARecordWithoutItsModelsIsRefusedAtTheCall) {
    // This is a reference to the shared built set; each case changes a copy, so the set stays
    // whole for the last check below.
    const auto& built = stacked_test::builtSenseVoice();
    auto noEncoder = built;
    noEncoder.encoder = nullptr;
    auto noPreprocessor = built;
    noPreprocessor.preprocessor = nullptr;
    // A default record lacks both models and is named on the preprocessor, so the preprocessor is
    // checked before the encoder. Only the copy that keeps its preprocessor is named on the
    // encoder.
    const std::vector<std::pair<SenseVoiceModels, std::string>> cases = {
        {SenseVoiceModels{}, "SenseVoice preprocessor"},
        {noPreprocessor, "SenseVoice preprocessor"},
        {noEncoder, "SenseVoice encoder"},
    };
    const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 37, 6);
    for (const auto& [models, role] : cases) {
        SenseVoiceManager manager(models);
        const std::string message = "No model: " + role;
        stacked_test::expectProcessingFailed([&] { manager.transcribe(script.utterance.samples); }, message);
        stacked_test::expectProcessingFailed([&] { manager.transcribeDetailed(script.utterance.samples); }, message);
        // An empty sample vector still gets the missing-model message, so that message comes
        // before any judgement of the audio.
        stacked_test::expectProcessingFailed([&] { manager.transcribe(std::vector<float>{}); }, message);
    }
    // Calling runEncoder directly with a one-frame, 560-wide feature array names the encoder, the
    // model that step uses.
    SenseVoiceManager noModels{SenseVoiceModels{}};
    stacked_test::expectProcessingFailed(
        [&] {
            noModels.runEncoder(*MLMultiArray::make({1, 1, 560}, f32));
        },
        "No model: SenseVoice encoder");
    // The unmodified set still transcribes, showing the changed copies left it alone.
    EXPECT_EQ(SenseVoiceManager(built).transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));
}

// Query value 3 picks "zh" and 12 picks "ko"; text-norm 14 gives "withitn" and 15 gives "woitn".
// The script made with the extra 0.3 argument turns the emotion to HAPPY. 32000 zero samples give
// BGM and no text.
TEST(SenseVoiceToneSpeechTest, QueryValuesLoudnessAndSilenceChooseTheTags) {
    const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 40, 12);
    const auto loud = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 40, 12, 0.3);
    const std::vector<float> silence(32000, 0.0f);
    struct Case {
        std::int32_t language, textNorm;
        const std::vector<float>* audio;
        std::vector<std::string> tags;
        std::string text;
    };
    const std::vector<Case> cases = {
        {3,
         15,
         &script.utterance.samples,
         {"zh", "NEUTRAL", "Speech", "woitn"},
         stacked_test::spokenText(script.pieces)},
        {12,
         14,
         &script.utterance.samples,
         {"ko", "NEUTRAL", "Speech", "withitn"},
         stacked_test::spokenText(script.pieces)},
        {0, 15, &loud.utterance.samples, {"en", "HAPPY", "Speech", "woitn"}, stacked_test::spokenText(loud.pieces)},
        {0, 15, &silence, {"en", "NEUTRAL", "BGM", "woitn"}, ""},
    };
    for (const auto& c : cases) {
        // The language and text-norm query values are given at construction and hold for every
        // call on this manager.
        SenseVoiceManager manager(stacked_test::builtSenseVoice(), c.language, c.textNorm);
        const auto result = manager.transcribeDetailed(*c.audio);
        EXPECT_EQ(result.tags, c.tags);
        EXPECT_EQ(result.text, c.text);
        // In every case the reported language is the first tag.
        EXPECT_EQ(result.language, c.tags.front());
        ASSERT_FALSE(result.scores.language.empty());
        EXPECT_EQ(result.scores.language.front().tag, c.tags[0]);
        // These two are dereferenced unchecked, relying on each case producing an emotion and an
        // event.
        EXPECT_EQ(result.emotion()->tag, c.tags[1]);
        EXPECT_EQ(result.event()->tag, c.tags[2]);
    }
}

// Tags are cut out in order and the text keeps what is between them, trimmed at both ends ("<||>
// plain\t" gives "plain") but not inside ("a  b"). The language is the first tag except in the
// HAPPY case, where it is the next tag, "ja"; Speech and BGM are taken as they stand. An empty
// marker gives an empty tag and language, and no markers give no language. splitTags never fills
// in scores.
TEST(SenseVoiceStepsTest, DecodedTextSplitsIntoTagsLanguageAndText) {
    struct Case {
        std::string decoded;
        std::vector<std::string> tags;
        std::optional<std::string> language;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"<|en|><|NEUTRAL|><|Speech|><|x|>hello world", {"en", "NEUTRAL", "Speech", "x"}, "en", "hello world"},
        {"<|Speech|><|de|>hallo", {"Speech", "de"}, "Speech", "hallo"},
        {"<|HAPPY|><|ja|><|zh|>x", {"HAPPY", "ja", "zh"}, "ja", "x"},
        {"a <|BGM|> b", {"BGM"}, "BGM", "a  b"},
        {"<||>  plain\t", {""}, "", "plain"},
        {"no tags", {}, std::nullopt, "no tags"},
    };
    for (const auto& c : cases) {
        const auto result = SenseVoiceManager::splitTags(c.decoded);
        EXPECT_EQ(result.tags, c.tags) << c.decoded;
        EXPECT_EQ(result.language, c.language) << c.decoded;
        EXPECT_EQ(result.text, c.text) << c.decoded;
        EXPECT_EQ(result.scores, SenseVoiceTagScores::empty());
    }
}

// A [1, rows, V] float32 array whose row r has its largest value at ids[r].
std::shared_ptr<MLMultiArray> argmaxRows(const std::vector<int>& ids, std::int64_t width) {
    // Index row * width + id addresses cell [0, row, id] in row-major order, so every id must be
    // below width.
    auto array = MLMultiArray::make({1, static_cast<std::int64_t>(ids.size()), width}, f32);
    for (std::size_t row = 0; row < ids.size(); ++row)
        array->data<float>()[row * static_cast<std::size_t>(width) + static_cast<std::size_t>(ids[row])] = 5.0f;
    return array;
}

// A record with only a vocabulary and no models, enough for decodeText, which reads no model.
SenseVoiceModels vocabularyOnly(TokenVocabulary vocabulary) {
    SenseVoiceModels models;
    models.vocabulary = std::move(vocabulary);
    return models;
}

TEST(SenseVoiceStepsTest, GreedyDecodingCollapsesRunsAndKeepsBlankSeparatedRepeats) {
    SenseVoiceManager manager(vocabularyOnly({{3, "\u2581c"}, {7, "a"}, {8, "<|en|>"}}));
    struct Case {
        std::vector<int> ids;
        std::int64_t valid;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0, 7, 7, 0, 7, 3, 3}, 7, "aa c"},
        {{8, 7, 7, 0, 7, 3, 3}, 4, "<|en|>a"},  // rows past the valid count are never read
        {{8, 7, 9, 3}, 40, "<|en|>a c"},        // more valid rows than the array has; 9 has no piece
        {{0, 0}, 2, ""},
    };
    // Width 10 gives room for every id up to 9.
    for (const auto& c : cases) EXPECT_EQ(manager.decodeText(*argmaxRows(c.ids, 10), c.valid), c.text);
    // A rank-2 array is refused with its shape in the message, rather than being read as rows.
    const auto flat = MLMultiArray::make({1, 10}, f32);
    stacked_test::expectProcessingFailed([&] { manager.decodeText(*flat, 1); },
                                         "SenseVoice encoder `ctc_logits` has shape [1, 10]; expected [1, T, V]");
}

// Rows 0, 1 and 2 are scored as language, emotion and event over the candidates' ids. Row 0 has 2
// at id 2 ("en"), row 1 at id 3 ("HAPPY"), and row 2 at id 6 ("BGM"). Row 3, all nines, would
// flatten any kind it touched, so its absence from the scores shows it is not read.
TEST(SenseVoiceStepsTest, TagScoresNeedThreeRowsAndLeaveTheFourthAlone) {
    const auto candidates = SenseVoiceTagScoring::candidates(
        {{1, "<|zh|>"}, {2, "<|en|>"}, {3, "<|HAPPY|>"}, {4, "<|SAD|>"}, {5, "<|Speech|>"}, {6, "<|BGM|>"}});
    auto logits = MLMultiArray::make({1, 5, 7}, f32);
    const std::vector<std::vector<float>> rows = {{0, 0, 2, 0, 0, 0, 0},
                                                  {0, 0, 0, 2, 0, 0, 0},
                                                  {0, 0, 0, 0, 0, 0, 2},
                                                  {9, 9, 9, 9, 9, 9, 9},
                                                  {0, 0, 0, 0, 0, 0, 0}};
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy(rows[r].begin(), rows[r].end(), logits->data<float>() + r * 7);
    const auto scores = SenseVoiceManager::scoreTags(*logits, 5, candidates);
    expectScores(scores.language, pair("en", "zh"));
    expectScores(scores.emotion, pair("HAPPY", "SAD"));
    expectScores(scores.event, pair("BGM", "Speech"));
    // A valid count of 2 is too few for the three kinds, and a count of 40 over a two-row array is
    // held to those two rows; both give empty scores.
    EXPECT_EQ(SenseVoiceManager::scoreTags(*logits, 2, candidates), SenseVoiceTagScores::empty());
    EXPECT_EQ(SenseVoiceManager::scoreTags(*MLMultiArray::make({1, 2, 7}, f32), 40, candidates),
              SenseVoiceTagScores::empty());
}

// The counts come from the encoder's "speech" input. The enumerated shapes {512, 128, 512} plus a
// rank-2 shape give {128, 512}: sorted, duplicates dropped and the rank-2 shape skipped. A range
// input or no "speech" input falls back to the defaults.
TEST(SenseVoiceStepsTest, FrameCountsComeFromTheSpeechInput) {
    const auto encoderWith = [](SenseVoiceModelSet::SpeechInput input) {
        GraphBuilder graph;
        SenseVoiceModelSet::buildEncoder(graph, f32, input);
        return graph.makeModel();
    };
    const auto enumerated = [] {
        GraphBuilder graph;
        const auto speech = graph.addEnumeratedInput("speech", f32, {1, 512, 560},
                                                     {{1, 512, 560}, {1, 128, 560}, {1, 512, 560}, {1, 560}});
        graph.addOutput("ctc_logits", graph.identity(speech));
        return graph.makeModel();
    };
    const auto noSpeech = [] {
        GraphBuilder graph;
        graph.addOutput("ctc_logits", graph.identity(graph.addInput("features", f32, {1, 4})));
        return graph.makeModel();
    };
    // These match the buckets pickBucket chooses in the precision test: 128, 256, 1024 and 1800.
    const std::vector<std::int64_t> defaults = {128, 256, 512, 1024, 1800};
    EXPECT_EQ(SenseVoiceManager::readEncoderFrameCounts(*encoderWith(SenseVoiceModelSet::SpeechInput::buckets)),
              defaults);
    EXPECT_EQ(SenseVoiceManager::readEncoderFrameCounts(*encoderWith(SenseVoiceModelSet::SpeechInput::fixed300)),
              std::vector<std::int64_t>{300});
    EXPECT_EQ(SenseVoiceManager::readEncoderFrameCounts(*enumerated()), (std::vector<std::int64_t>{128, 512}));
    EXPECT_EQ(SenseVoiceManager::readEncoderFrameCounts(*encoderWith(SenseVoiceModelSet::SpeechInput::range)),
              defaults);
    EXPECT_EQ(SenseVoiceManager::readEncoderFrameCounts(*noSpeech()), defaults);
}

// Features of `frames` frames of quiet silence (log floor).
std::shared_ptr<MLMultiArray> quietFeatures(std::int64_t frames, std::int64_t width = 560) {
    auto features = MLMultiArray::make({1, frames, width}, f32);
    std::fill_n(features->data<float>(), features->count(), -23.0f);
    return features;
}

// The output has four rows more than the frames fed in. 130 frames pad to the 256 bucket, giving
// 260 rows with 134 valid. 1 frame pads to 128, giving 132 rows with 5 valid. 2000 frames are cut
// to 1800, giving 1804 rows.
TEST(SenseVoiceStepsTest, InputIsPaddedToTheNextFrameCountOrCutAtTheLongest) {
    testing::LogCapture log;
    SenseVoiceManager manager(stacked_test::builtSenseVoice());
    struct Case {
        std::int64_t frames, rows, valid;
    };
    for (const Case c : {Case{130, 260, 134}, Case{1, 132, 5}, Case{1800, 1804, 1804}, Case{2000, 1804, 1804}}) {
        const auto [logits, valid] = manager.runEncoder(*quietFeatures(c.frames));
        EXPECT_EQ(logits->shape()[1], c.rows) << c.frames;
        EXPECT_EQ(valid, c.valid) << c.frames;
    }
    // Only the 2000-frame case logs; padding is silent.
    EXPECT_EQ(log.messages("SenseVoiceManager"),
              std::vector<std::string>{"Audio exceeds max length; truncating 2000 \u2192 1800 frames"});

    // An encoder that takes 300 frames only: longer input is cut to 300.
    GraphBuilder fixed;
    // With an encoder that lists 300 frames only, 301 frames are cut to 300, giving 304 rows with
    // all of them valid.
    SenseVoiceModelSet::buildEncoder(fixed, f32, SenseVoiceModelSet::SpeechInput::fixed300);
    auto models = stacked_test::builtSenseVoice();
    models.encoder = fixed.makeModel();
    SenseVoiceManager fixedManager(models);
    const auto [logits, valid] = fixedManager.runEncoder(*quietFeatures(301));
    EXPECT_EQ(logits->shape()[1], 304);
    EXPECT_EQ(valid, 304);
}

// Each model is swapped in turn for one whose output breaks what the manager reads, and the error
// must name that output.
TEST(SenseVoiceStepsTest, OutputsThatDoNotHoldWhatIsReadAreRefusedByName) {
    const auto script = stacked_test::randomScript(SenseVoiceModelSet::toneVocabulary(), 41, 8);
    const auto expectFailure = [&](const SenseVoiceModels& models, const std::string& message) {
        SenseVoiceManager manager(models);
        stacked_test::expectProcessingFailed([&] { manager.transcribeDetailed(script.utterance.samples); }, message);
    };
    const auto preprocessor = [](const std::string& name, MLMultiArrayDataType type) {
        GraphBuilder graph;
        SenseVoiceModelSet::buildPreprocessor(graph, name, type);
        return graph.makeModel();
    };
    auto models = stacked_test::builtSenseVoice();
    // The output is named "feats", so the preprocessor gives no output under the name the manager
    // reads.
    models.preprocessor = preprocessor("feats", f32);
    expectFailure(models, "SenseVoice preprocessor produced no `features`");

    GraphBuilder narrow;
    // The output is a rank-2 slice of 80 values cut from the waveform, so the name is right but
    // the rank and width are not.
    narrow.addOutput("features", narrow.slice(narrow.addRangeInput("waveform", f32, {1, 16000},
                                                                   {platform::ml::MLSizeRange::between(1, 1),
                                                                    platform::ml::MLSizeRange::atLeast(1)}),
                                              {1}, {0}, {80}));
    models.preprocessor = narrow.makeModel();
    expectFailure(models, "SenseVoice preprocessor `features` has shape [1, 80]; expected [1, T, 560]");

    models = stacked_test::builtSenseVoice();
    GraphBuilder flat;
    // The graph declares the four inputs the manager feeds, so the failure comes at the output
    // check, where summing textnorm leaves a shape of [1].
    flat.addEnumeratedInput("speech", f32, {1, 128, 560}, {{1, 128, 560}, {1, 256, 560}});
    flat.addInput("speech_lengths", MLMultiArrayDataType::int32, {1});
    flat.addInput("language", MLMultiArrayDataType::int32, {1});
    flat.addOutput("ctc_logits", flat.reduceSum(flat.addInput("textnorm", MLMultiArrayDataType::int32, {1}), {}, true));
    models.encoder = flat.makeModel();
    expectFailure(models, "SenseVoice encoder `ctc_logits` has shape [1]; expected [1, T, V]");

    // Half-precision features read the same; a failed call leaves nothing behind.
    models = stacked_test::builtSenseVoice();
    // Features in float16 are read as well as float32 and give the same text.
    models.preprocessor = preprocessor("features", MLMultiArrayDataType::float16);
    SenseVoiceManager manager(models);
    EXPECT_EQ(manager.transcribe(script.utterance.samples), stacked_test::spokenText(script.pieces));
}

}  // namespace
}  // namespace sonvex
