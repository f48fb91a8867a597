// One Cohere window: the logit rules, the token budget, the decoder variants
// and the failures of the encoder and decoder contracts, on the tone set.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/OtherRecognition/CohereAsrError.hpp"
#include "SonvexAudio/OtherRecognition/CoherePipeline.hpp"
#include "Tests/SonvexAudio/OtherRecognition/CohereTestSupport.hpp"
#include "Tests/Support/Log/LogCapture.hpp"
#include "Tools/CohereModels/CohereModelSet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace sonvex {
namespace {

using CohereAsrConfig::Language;
using korvane::tone::ToneSynthesiser;
using korvane::tools::CohereModelSet;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using Variant = CoherePipeline::DecoderVariant;
using namespace cohere_test;

// The id the test decoder reads wherever the logit rules weaken or ban the token it would have
// given. It is also what a decoder that never ends repeats once the spoken ids run out.
constexpr std::int32_t filler = CohereModelSet::fillerId;

// Tone speech of the slots with a start offset of 300 and the synthesiser's other options left as
// they are. This is the audio every window test below feeds the pipeline.
std::vector<float> speak(const std::vector<int>& slots) {
    korvane::tone::ToneSpeechOptions options;
    options.startOffset = 300;
    return ToneSynthesiser::speakSlots(slots, options).samples;
}

TEST(CohereWindowDecoding, LogitRulesActOnTheIdsFedBefore) {
    struct Case {
        std::vector<float> scores;
        std::vector<std::int32_t> history;
        float penalty;
        int ngram;
        std::vector<float> expected;
    };
    // The exact score applyNoRepeatNgram writes over a banned id. EXPECT_EQ compares whole
    // vectors, so it must match to the bit.
    const float banned = -1e9f;
    // Tracing the first case: with penalty 2, id 0 goes from 2 to 1 and id 1 from -2 to -4, once
    // although it occurs twice. Ids 9 and -3 fall outside the four scores and change nothing.
    const Case cases[] = {
        // Penalty: positive scores divided, negative multiplied, each id once;
        // ids outside the scores are ignored.
        {{2, -2, 4, 0}, {0, 1, 1, 9, -3}, 2.0f, 0, {1, -4, 4, 0}},
        {{2, -2, 4, 0}, {0, 1}, 1.0f, 0, {2, -2, 4, 0}},
        // Size 1 bans every id of the history.
        {{2, -2, 4, 0}, {2, 3, 7}, 1.0f, 1, {2, -2, banned, banned}},
        // Size 3: the pair ending the history occurred before, followed by 3.
        {{1, 1, 1, 1}, {0, 1, 3, 0, 1}, 1.0f, 3, {1, 1, 1, banned}},
        {{1, 1, 1, 1}, {0, 1}, 1.0f, 3, {1, 1, 1, 1}},
        {{1, 1, 1, 1}, {0}, 1.0f, 3, {1, 1, 1, 1}},
        {{1, 1, 1, 1}, {0, 1, 0, 1}, 1.0f, 0, {1, 1, 1, 1}},
        // The penalty goes first, then the ban.
        {{3, 3, 3, 3}, {1, 1}, 3.0f, 1, {3, banned, 3, 3}},
    };
    // Each case works on a copy and runs the penalty before the ban. The last case, where id 1 is
    // first divided and then banned, depends on that order.
    for (const auto& c : cases) {
        auto scores = c.scores;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.ngram);
        EXPECT_EQ(scores, c.expected) << ::testing::PrintToString(c.history);
    }
    // Ties go to the lowest index: {1, 5, 5, 2} gives 1, and eight equal scores give 0.
    EXPECT_EQ(CoherePipeline::argmax(std::vector<float>{1, 5, 5, 2}), 1);
    EXPECT_EQ(CoherePipeline::argmax(std::vector<float>(8, 0.5f)), 0);

    // The prompt's word boundary, fed at step 0, is history from step 1 on.
    std::vector<float> scores(CohereAsrConfig::vocabSize, 1.0f);
    const auto prompt = CohereAsrConfig::promptSequence(Language::english);
    // Only the first prompt id is passed as history. With every score at 1 and penalty 2, the word
    // boundary's score drops to 0.5. This holds only if the prompt opens with the word boundary.
    CoherePipeline::applyRepetitionPenalty(scores, std::span(prompt).first(1), 2.0f);
    EXPECT_EQ(scores[CohereAsrConfig::SpecialTokens::wordBoundary], 0.5f);
}

TEST(CohereWindowDecoding, BudgetAndValidEncoderFrames) {
    // A 32-slot cache leaves 23 generation steps. In the hand-run loop below, these are the
    // choices of steps 9 to 31. A requested maximum can only lower the budget. A cache of 5 leaves
    // none, whatever is asked.
    EXPECT_EQ(CoherePipeline::tokenBudget(32, std::nullopt), 23);
    EXPECT_EQ(CoherePipeline::tokenBudget(32, 100), 23);
    EXPECT_EQ(CoherePipeline::tokenBudget(32, 5), 5);
    EXPECT_EQ(CoherePipeline::tokenBudget(32, 0), 0);
    EXPECT_EQ(CoherePipeline::tokenBudget(5, std::nullopt), 0);
    EXPECT_EQ(CoherePipeline::tokenBudget(5, 3), 0);

    // The second argument bounds the result, as 400 shows, and it never falls below 1, even for
    // zero mel frames. For 1000 of 3500 mel frames, 1000 × 438 / 3500 is 125.14, rounded up.
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);
    EXPECT_EQ(CoherePipeline::encoderValidFrames(1000, 438, 3500, 438), 126);  // ceil(125.14)
}

TEST(CohereWindowDecoding, RepetitionRulesOnSpokenTokens) {
    // Slot numbers stand for five words. idsOfSlots maps them to the token ids the decoder should
    // read.
    const int a = 0, b = 2, c = 4, d = 6, e = 8;
    const auto ids = [](const std::vector<int>& slots) { return idsOfSlots(slots); };
    struct Case {
        std::vector<int> spoken;
        float penalty;
        int ngram;
        std::vector<std::int32_t> expected;
    };
    // The expected ids when a rule removes the final token: every spoken id but the last, followed
    // by the filler. For {a, b, a} with penalty 1.5, the second a is weakened because history
    // already holds a and b.
    auto withFiller = [&](std::vector<int> slots) {
        auto result = ids(std::vector<int>(slots.begin(), slots.end() - 1));
        result.push_back(filler);
        return result;
    };
    const Case cases[] = {
        {{a, b, a}, 1.0f, 0, ids({a, b, a})},
        {{a, b, a}, 1.5f, 0, withFiller({a, b, a})},
        {{a, b, a}, 1.0f, 1, withFiller({a, b, a})},
        // The id fed at a step is not yet history: a word said twice in a row stays.
        {{a, a}, 1.5f, 0, ids({a, a})},
        {{a, a}, 1.0f, 1, ids({a, a})},
        // Size 3 acts only where a pair seen before would be followed again
        // by what followed it then.
        {{a, b, c, d, a, b, e, c}, 1.0f, 3, withFiller({a, b, c, d, a, b, e, c})},
        {{a, b, c, a, b, c}, 1.0f, 3, ids({a, b, c, a, b, c})},
    };
    auto pipeline = makePipeline();
    // Each case goes through the full single-window path, and none may reach the budget.
    for (const auto& k : cases) {
        const auto result =
            pipeline->transcribe(speak(k.spoken), builtModels(), Language::english, std::nullopt, k.penalty, k.ngram);
        EXPECT_EQ(result.tokenIds, k.expected)
            << ::testing::PrintToString(k.spoken) << " penalty " << k.penalty << " size " << k.ngram;
        EXPECT_EQ(result.cappedWindows, 0);
    }
}

TEST(CohereWindowDecoding, EveryDecoderVariantReadsTheSameIds) {
    korvane::test::ToneScriptOptions options;
    options.maxTokens = 22;
    options.maxSamples = CohereAsrConfig::maxSamples;
    options.maxPause = 4.0;
    auto pipeline = makePipeline();
    for (std::uint64_t seed = 11; seed <= 12; ++seed) {
        const auto spoken = cleanScript(seed, options);
        // Each variant loads its own decoder through builtModels(variant). All three must decode
        // every script to the ids the script spoke.
        for (const auto variant : {Variant::v3, Variant::v2, Variant::v1}) {
            const auto result = pipeline->transcribe(spoken.script.utterance.samples, builtModels(variant),
                                                     Language::english, std::nullopt, 1.0f, 0);
            EXPECT_EQ(result.tokenIds, spoken.ids)
                << spoken.script.description() << ", " << CoherePipeline::caseName(variant);
        }
    }
}

// The decoder counts what it was fed from its own caches: a host that keeps
// handing it fresh caches loses count and repeats a token up to the cap.
TEST(CohereWindowDecoding, TheTestDecoderNeedsItsCachesHandedOn) {
    const auto& models = builtModels();
    const auto samples = speak({0, 2, 4});
    CohereMelSpectrogram front(CohereModelSet::melConfig());
    auto mel = front.compute(samples);
    const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, 3500);
    const auto encoded = CoherePipeline::runEncoder(fitted.mel, fitted.featureLength, *models.encoder);
    const auto prompt = CohereAsrConfig::promptSequence(Language::english);
    std::vector<std::int32_t> ids;
    std::int32_t next = prompt[0];
    for (std::int32_t step = 0; step < 32; ++step) {
        platform::ml::MLDictionaryFeatureProvider::Dictionary inputs;
        // New caches are made at every step instead of passing on the updated ones. Each has 8
        // layers, with k and v for each, of shape 1×8×32×128.
        for (int layer = 0; layer < 8; ++layer) {
            for (const char* kind : {"k", "v"}) {
                inputs[std::string(kind) + "_cache_" + std::to_string(layer)] =
                    MLMultiArray::make({1, 8, 32, 128}, MLMultiArrayDataType::float16);
            }
        }
        auto id = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        id->data<std::int32_t>()[0] = next;
        auto position = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        position->data<std::int32_t>()[0] = step;
        auto self = MLMultiArray::make({1, 1, 1, 32}, MLMultiArrayDataType::float16);
        // Positions after the current step are masked with -10000, so step n attends only to
        // positions 0 through n.
        for (int p = step + 1; p < 32; ++p) self->setValue(p, -10000.0);
        inputs["input_id"] = id;
        inputs["position_id"] = position;
        inputs["attention_mask"] = self;
        inputs["cross_attention_mask"] = MLMultiArray::make({1, 1, 1, 438}, MLMultiArrayDataType::float16);
        inputs["encoder_hidden_states"] = encoded.hiddenStates;
        const auto outputs = models.decoder->prediction(platform::ml::MLDictionaryFeatureProvider(inputs));
        std::vector<float> scores(16384);
        outputs->featureValue("logits")->multiArrayValue()->copyToFloat32(scores.data());
        const std::int32_t choice = CoherePipeline::argmax(scores);
        // Steps 0 to 8 keep feeding the prompt and discard the decoder's choice. From step 9 on,
        // each choice is kept and fed back in.
        if (step < 9) {
            next = prompt[static_cast<std::size_t>(step + 1)];
            continue;
        }
        ASSERT_NE(choice, CohereAsrConfig::SpecialTokens::eosToken) << "step " << step;
        ids.push_back(choice);
        next = choice;
    }
    const auto spoken = idsOfSlots({0, 2, 4});
    // There are 23 choices, one for each of steps 9 to 31. After the first spoken id, the decoder
    // keeps repeating the second, because it cannot count past it without caches.
    ASSERT_EQ(ids.size(), 23u);
    EXPECT_EQ(ids[0], spoken[0]);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], spoken[1]) << i;
}

TEST(CohereWindowDecoding, TheBudgetCapsAWindow) {
    auto pipeline = makePipeline();
    const auto& models = builtModels();
    const std::string capWarning =
        "Window hit the 23-token decode cap without EOS (32-slot cache); trailing speech in "
        "this window was dropped.";
    std::vector<int> slots;
    // i * 5 % 16 runs through indices 0, 5, 10, 15, 4, 9, … and covers all 16 before repeating, so
    // the 23 slots cycle through every slot.
    for (int i = 0; i < 23; ++i) slots.push_back(CohereModelSet::slots()[static_cast<std::size_t>(i * 5 % 16)]);
    {
        // The 23rd id caps the window even though end-of-sequence would follow.
        testing::LogCapture log;
        const auto result = pipeline->transcribe(speak(slots), models, Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, idsOfSlots(slots));
        EXPECT_EQ(result.cappedWindows, 1);
        // The cap gives exactly one warning, with the budget and cache size in its text.
        EXPECT_EQ(log.lines("warning"), std::vector<std::string>{"CoherePipeline warning: " + capWarning});
        // One fewer ends at end-of-sequence.
        slots.pop_back();
        const auto shorter = pipeline->transcribe(speak(slots), models, Language::english, std::nullopt, 1.0f, 0);
        EXPECT_EQ(shorter.tokenIds, idsOfSlots(slots));
        EXPECT_EQ(shorter.cappedWindows, 0);
    }
    {
        testing::LogCapture log;
        // A maximum of 0 tokens caps the window before any id is read, and the warning names a
        // 0-token cap.
        const auto result = pipeline->transcribe(speak({0, 2}), models, Language::english, 0, 1.0f, 0);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_EQ(result.text, "");
        EXPECT_EQ(result.cappedWindows, 1);
        EXPECT_EQ(log.lines("warning"),
                  std::vector<std::string>{"CoherePipeline warning: Window hit the 0-token decode cap without EOS "
                                           "(32-slot cache); trailing speech in this window was dropped."});
    }
    {
        // End-of-sequence at the first generation step: nothing, no cap.
        testing::LogCapture log;
        const auto result =
            pipeline->transcribe(std::vector<float>(16000, 0.0f), models, Language::english, std::nullopt, 1.0f, 0);
        EXPECT_TRUE(result.tokenIds.empty());
        EXPECT_EQ(result.cappedWindows, 0);
        EXPECT_TRUE(log.lines("warning").empty());
    }
    {
        // A decoder that never ends stops at exactly the budget.
        const auto neverEnds =
            CoherePipeline::loadModels(builtFolder(), variantFolder("never-ends"), builtFolder(), Variant::v3);
        const auto result = pipeline->transcribe(speak({0, 2, 4}), neverEnds, Language::english, std::nullopt, 1.0f, 0);
        auto expected = idsOfSlots({0, 2, 4});
        // The three spoken ids, padded with filler to the 23-id budget.
        expected.resize(23, filler);
        EXPECT_EQ(result.tokenIds, expected);
        EXPECT_EQ(result.cappedWindows, 1);
    }
}

TEST(CohereWindowDecoding, ContractFailuresLeaveTheModelsUsable) {
    auto pipeline = makePipeline();
    const auto samples = speak({6, 10});
    // Expects one error of the given kind and message. It then checks that the same pipeline still
    // transcribes with the good models.
    const auto check = [&](const CoherePipeline::LoadedModels& models, CohereAsrError::Kind kind,
                           const std::string& description) {
        try {
            pipeline->transcribe(samples, models, Language::english, std::nullopt, 1.0f, 0);
            ADD_FAILURE() << "no error; expected " << description;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), kind);
            EXPECT_EQ(std::string(error.what()), description);
        }
        // The same pipeline and the good models go on transcribing.
        EXPECT_EQ(pipeline->transcribe(samples, builtModels(), Language::english, std::nullopt, 1.0f, 0).tokenIds,
                  idsOfSlots({6, 10}));
    };
    // The first folder replaces the encoder: an encoder without 'hidden_states' is reported as an
    // encoding failure.
    check(CoherePipeline::loadModels(variantFolder("encoder-without-hidden-states"), builtFolder(), builtFolder(),
                                     Variant::v3),
          CohereAsrError::Kind::encodingFailed, "Encoding failed: Encoder output missing 'hidden_states'");
    // A decoder missing layer 3's updated v cache fails the decode step. This is reported as a
    // decoding failure that names the layer.
    check(CoherePipeline::loadModels(builtFolder(), variantFolder("without-v-cache-3-out"), builtFolder(), Variant::v3),
          CohereAsrError::Kind::decodingFailed, "Decoding failed: Missing updated cache for layer 3");
    // Audio without a whole mel frame.
    try {
        pipeline->transcribe(std::vector<float>(100, 0.1f), builtModels(), Language::english, std::nullopt, 1.0f, 0);
        ADD_FAILURE() << "100 samples were transcribed";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(std::string(error.what()), "Invalid input: Audio too short to extract mel features");
    }
}

TEST(CohereWindowDecoding, MelAndCacheShapesTheWindowCannotUseAreRefused) {
    const auto& models = builtModels();
    // Too few mel rows, too few columns, or an empty matrix are refused as invalid input, before
    // any encoder result is used.
    for (const auto& [rows, columns] : {std::pair<std::size_t, std::size_t>{127, 3500}, {128, 3499}, {0, 0}}) {
        try {
            CoherePipeline::runEncoder(Matrix<float>(rows, columns, 0.0f), 10, *models.encoder);
            ADD_FAILURE() << rows << " x " << columns;
        } catch (const CohereAsrError& error) {
            EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput) << error.what();
        }
    }
    // More rows and columns than a window needs: the first 128 x 3500 are read.
    EXPECT_EQ(CoherePipeline::runEncoder(Matrix<float>(130, 3600, 0.0f), 3500, *models.encoder).validEncoderFrames,
              438);

    const auto hidden = MLMultiArray::make({1, 438, 1280}, MLMultiArrayDataType::float16);
    // Decoding is refused with a cache length of 0 and with one of 2^40.
    for (const std::int64_t cacheLength : {std::int64_t{0}, std::int64_t{1} << 40}) {
        EXPECT_THROW(CoherePipeline::greedyDecode(hidden, 438, Language::english, 23, *models.decoder, cacheLength,
                                                  MLMultiArrayDataType::float16, 0, 1.0f, true),
                     CohereAsrError);
    }
}

}  // namespace
}  // namespace sonvex
