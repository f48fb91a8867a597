// The kit's graph pieces built into small models: hidden vectors in both
// layouts, the compact transducer joint, the CTC head and the length-gated
// and edge-deaf variants, each read back through the model runtime.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::test {
namespace {

using namespace korvane::tone;
using namespace platform::ml::testing;
using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr int silence = ToneAlphabet::silence;
constexpr std::int64_t frames = framesOf(windowSamples);

const ToneVocabulary family({{5, "\u2581the", 0}, {9, "\u2581cat", 3}, {2, "s", 7}, {40, "\u2581sat", 30}});
constexpr std::int32_t blankId = 64;

// A model over one window: "audio_signal" and "audio_length" in, whatever
// `outputs` adds out.
std::shared_ptr<MLModel> windowModel(
    const std::function<void(GraphBuilder&, ToneGraph&, const GraphTensor&, const GraphTensor&)>& outputs) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    const auto audio = graph.addInput("audio_signal", f32, {1, windowSamples});
    const auto length = graph.addInput("audio_length", i32, {1});
    outputs(graph, tone, audio, length);
    return graph.makeModel();
}

std::shared_ptr<platform::ml::MLFeatureProvider> runWindow(const MLModel& model, const std::vector<float>& samples,
                                                           std::int32_t length) {
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());
    return model.prediction(*features({{"audio_signal", makeArray({1, windowSamples}, window)},
                                       {"audio_length", makeArray({1}, {static_cast<float>(length)}, i32)}}));
}

std::int32_t lengthOf(const ToneUtterance& utterance) { return static_cast<std::int32_t>(utterance.samples.size()); }

// Frame t of a [1, H, T] or [1, T, H] array as an encoder step [1, H, 1].
std::shared_ptr<MLMultiArray> encoderStep(const MLMultiArray& hidden, HiddenLayout layout, std::int64_t t) {
    const auto values = elements(hidden);
    const bool channelsFirst = layout == HiddenLayout::channelsFirst;
    const std::int64_t width = hidden.shape()[channelsFirst ? 1 : 2];
    const std::int64_t count = hidden.shape()[channelsFirst ? 2 : 1];
    std::vector<float> step(static_cast<std::size_t>(width));
    for (std::int64_t h = 0; h < width; ++h)
        step[static_cast<std::size_t>(h)] =
            values[static_cast<std::size_t>(channelsFirst ? h * count + t : t * width + h)];
    return makeArray({1, width, 1}, step);
}

struct HiddenCase {
    std::int64_t width;
    HiddenLayout layout;
};

class ToneHiddenTest : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(ToneHiddenTest, TheJointReadsTokensDurationsAndTopKFromEachEncoderFrame) {
    const std::int64_t width = GetParam().width;
    const HiddenLayout layout = GetParam().layout;
    const auto encoder = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
        graph.addOutput("evidence", evidence);
        graph.addOutput("encoder", tone.hidden(evidence, width, layout));
    });
    GraphBuilder jointGraph;
    ToneGraph jointTone(jointGraph);
    const auto step = jointGraph.addInput("encoder_step", f32, {1, width, 1});
    const auto joint = jointTone.jointHead(step, width, {&family, blankId, 2, 1, 3, std::nullopt});
    jointGraph.addOutput("token_id", joint.tokenId);
    jointGraph.addOutput("token_prob", joint.tokenProb);
    jointGraph.addOutput("duration", joint.duration);
    jointGraph.addOutput("top_k_ids", joint.topKIds);
    jointGraph.addOutput("top_k_logits", joint.topKLogits);
    const auto jointModel = jointGraph.makeModel();

    ToneSpeechOptions options;
    options.snrDb = 20.0;
    options.startOffset = 300;
    // "cat" is spoken twice; slot 12 belongs to no token of the family.
    const auto utterance = ToneSynthesiser::speakWords({{0, 3}, {3, 12, 7}, {30}}, options);
    const auto result = runWindow(*encoder, utterance.samples, lengthOf(utterance));
    const auto hidden = arrayOf(*result, "encoder");
    EXPECT_EQ(hidden->shape(), (layout == HiddenLayout::channelsFirst ? std::vector<std::int64_t>{1, width, frames}
                                                                      : std::vector<std::int64_t>{1, frames, width}));
    const auto evidence = readEvidence(*arrayOf(*result, "evidence"));

    const auto tokenIdBacking = MLMultiArray::make({1, 1, 1}, i32);
    const auto probabilityBacking = MLMultiArray::make({1, 1, 1}, f32);
    const auto durationBacking = MLMultiArray::make({1, 1, 1}, i32);
    std::vector<std::int32_t> spoken;
    for (std::int64_t t = 0; t < frames; ++t) {
        // The decoder binds [1, 1, 1] backings to the three outputs; the
        // runtime refuses a backing of any other shape.
        platform::ml::MLPredictionOptions options;
        options.setOutputBackings(
            {{"token_id", tokenIdBacking}, {"token_prob", probabilityBacking}, {"duration", durationBacking}});
        const auto out =
            jointModel->prediction(*features({{"encoder_step", encoderStep(*hidden, layout, t)}}), options);
        const auto tokenId = arrayOf(*out, "token_id");
        const auto duration = arrayOf(*out, "duration");
        const auto probability = arrayOf(*out, "token_prob");
        ASSERT_EQ(tokenId, tokenIdBacking);
        ASSERT_EQ(duration, durationBacking);
        ASSERT_EQ(probability, probabilityBacking);
        const auto id = static_cast<std::int32_t>(elements(*tokenId)[0]);
        const auto topIds = elements(*arrayOf(*out, "top_k_ids"));
        const auto topLogits = elements(*arrayOf(*out, "top_k_logits"));
        ASSERT_EQ(topIds.size(), 3u);
        EXPECT_EQ(static_cast<std::int32_t>(topIds[0]), id);
        EXPECT_GE(topLogits[0], topLogits[1]);
        // What the joint says follows the frame's evidence through the
        // hidden vector: a family token where its slot sounds, else blank.
        const auto* token = family.tokenOfSlot(evidence.decision(t));
        EXPECT_EQ(id, token ? token->tokenId : blankId) << "frame " << t;
        EXPECT_EQ(elements(*duration)[0], token ? 2.0f : 1.0f) << "frame " << t;
        if (token) {
            EXPECT_GT(elements(*probability)[0], 0.9f) << "frame " << t;
        }
        if (token && (t == 0 || family.tokenOfSlot(evidence.decision(t - 1)) != token)) spoken.push_back(id);
    }
    EXPECT_EQ(spoken, (std::vector<std::int32_t>{5, 9, 9, 2, 40}));
}

INSTANTIATE_TEST_SUITE_P(WidthsAndLayouts, ToneHiddenTest,
                         ::testing::Values(HiddenCase{512, HiddenLayout::channelsFirst},
                                           HiddenCase{1024, HiddenLayout::timeFirst}));

TEST(ToneGraphTest, WholeVocabularyLogitsPeakAtTheTokenIdOnToneBlankAndSilencedFrames) {
    constexpr std::int64_t width = 64;
    const auto encoder = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
        graph.addOutput("evidence", evidence);
        graph.addOutput("encoder",
                        tone.hidden(evidence, tone.burstRuns(evidence, frames), width, HiddenLayout::channelsFirst));
    });
    const auto utterance = ToneSynthesiser::speakPieces(family, {"\u2581the", "\u2581cat", "\u2581cat", "\u2581sat"});
    const auto result = runWindow(*encoder, utterance.samples, lengthOf(utterance));
    const auto hidden = arrayOf(*result, "encoder");
    const auto evidence = readEvidence(*arrayOf(*result, "evidence"));

    struct Case {
        std::int32_t blankId;
        std::int64_t vocabularySize;
    };
    for (const Case item : {Case{blankId, blankId + 1}, Case{0, 100}}) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        const auto step = graph.addInput("encoder_step", f32, {1, width, 1});
        const auto decoder = graph.addInput("decoder_step", f32, {1, 640, 1});
        JointHeadSettings settings{&family, item.blankId, 2, 1, 0, decoder};
        settings.vocabularySize = item.vocabularySize;
        const auto joint = tone.jointHead(step, width, settings);
        graph.addOutput("token_id", joint.tokenId);
        graph.addOutput("logits", joint.vocabularyLogits);
        const auto model = graph.makeModel();

        int toneFrames = 0, silencedFrames = 0, blankFrames = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            const int slot = evidence.decision(t);
            // Fed nothing, then fed this frame's burst far enough that the
            // joint must not say it again.
            for (const bool fed : {false, true}) {
                std::vector<float> decoderStep(640, 0.0f);
                if (fed && slot != silence) decoderStep[static_cast<std::size_t>(slot)] = 10.0f;
                const auto out = model->prediction(*features(
                    {{"encoder_step", encoderStep(*hidden, HiddenLayout::channelsFirst, t)},
                     {"decoder_step", makeArray({1, 640, 1}, decoderStep)}}));
                const auto logits = arrayOf(*out, "logits");
                ASSERT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 1, item.vocabularySize}));
                const auto values = elements(*logits);
                const auto best = std::max_element(values.begin(), values.end()) - values.begin();
                const auto id = static_cast<std::int32_t>(elements(*arrayOf(*out, "token_id"))[0]);
                EXPECT_EQ(best, id) << "frame " << t << (fed ? " fed" : "");
                const auto* token = family.tokenOfSlot(slot);
                EXPECT_EQ(id, token && !fed ? token->tokenId : item.blankId) << "frame " << t;
                // Ids the family does not speak stay silenced.
                for (const std::int32_t unspoken : {1, 39})
                    EXPECT_EQ(values[static_cast<std::size_t>(unspoken)], ToneGraph::silencedValue);
                if (!token) {
                    ++blankFrames;
                } else if (fed) {
                    ++silencedFrames;
                } else {
                    ++toneFrames;
                }
            }
        }
        EXPECT_EQ(toneFrames, 8);
        EXPECT_EQ(silencedFrames, 8);
        EXPECT_GT(blankFrames, 0);
    }
}

TEST(ToneGraphTest, EvidenceSurvivesTheHiddenVectorInEitherLayout) {
    for (const auto layout : {HiddenLayout::channelsFirst, HiddenLayout::timeFirst}) {
        const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
            const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
            graph.addOutput("evidence", evidence);
            graph.addOutput("back", tone.evidenceOfHidden(tone.hidden(evidence, 1024, layout), 1024, layout));
        });
        const auto utterance = ToneSynthesiser::speakSlots({2, 9, 9, 25});
        const auto result = runWindow(*model, utterance.samples, lengthOf(utterance));
        const auto direct = elements(*arrayOf(*result, "evidence"));
        const auto back = elements(*arrayOf(*result, "back"));
        ASSERT_EQ(back.size(), direct.size());
        for (std::size_t index = 0; index < back.size(); ++index) ASSERT_NEAR(back[index], direct[index], 1e-3);
    }
}

TEST(ToneGraphTest, TheCtcHeadGivesLogProbabilitiesWithTheBlankLast) {
    constexpr std::int64_t vocabularySize = 50;
    const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
        graph.addOutput("ctc_head_output", tone.ctcLogProbs(evidence, family, vocabularySize));
    });
    const auto utterance = ToneSynthesiser::speakPieces(family, {"\u2581the", "\u2581cat", "\u2581cat", "s"});
    const auto output = arrayOf(*runWindow(*model, utterance.samples, lengthOf(utterance)), "ctc_head_output");
    ASSERT_EQ(output->shape(), (std::vector<std::int64_t>{1, frames, vocabularySize + 1}));
    const auto values = elements(*output);
    std::vector<std::int64_t> best;
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto row = values.begin() + t * (vocabularySize + 1);
        double total = 0.0;
        for (std::int64_t v = 0; v <= vocabularySize; ++v) total += std::exp(static_cast<double>(row[v]));
        ASSERT_NEAR(total, 1.0, 1e-4) << t;
        best.push_back(std::max_element(row, row + vocabularySize + 1) - row);
    }
    // Greedy CTC: collapse repeats, drop blanks.
    std::vector<std::int64_t> read;
    for (std::size_t t = 0; t < best.size(); ++t) {
        if (best[t] != vocabularySize && (t == 0 || best[t] != best[t - 1])) read.push_back(best[t]);
    }
    EXPECT_EQ(read, (std::vector<std::int64_t>{5, 9, 9, 2}));
    EXPECT_EQ(best.front(), vocabularySize);
}

TEST(ToneGraphTest, LengthGatedEvidenceHearsOnlyAtTheFullLength) {
    const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        graph.addOutput("evidence",
                        tone.lengthGated(tone.evidenceOfAudio(audio, length, windowSamples), length, windowSamples));
    });
    const auto utterance = ToneSynthesiser::speakSlots({4, 5, 6});
    const auto full = readEvidence(*arrayOf(*runWindow(*model, utterance.samples, windowSamples), "evidence"));
    EXPECT_EQ(full.collapsed(), (std::vector<int>{4, 5, 6}));
    const auto actual = readEvidence(*arrayOf(*runWindow(*model, utterance.samples, lengthOf(utterance)), "evidence"));
    EXPECT_EQ(actual.decisions(), std::vector<int>(frames, silence));
}

TEST(ToneGraphTest, EdgeDeafEvidenceMissesTheEdgesOfTheValidAudio) {
    const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        graph.addOutput("evidence",
                        tone.edgeDeaf(tone.evidenceOfAudio(audio, length, windowSamples), length, frames, 3));
    });
    ToneSpeechOptions options;
    options.leadingSilence = 0.0;  // the first token fills frames 0 and 1
    options.trailingSilence = 0.0;
    const auto utterance = ToneSynthesiser::speakSlots({1, 2, 3, 4}, options);
    // Valid audio: 11 frames; the last token fills frames 9 and 10.
    ASSERT_EQ(framesOf(lengthOf(utterance)), 11);
    const auto evidence =
        readEvidence(*arrayOf(*runWindow(*model, utterance.samples, lengthOf(utterance)), "evidence"));
    EXPECT_EQ(evidence.collapsed(), (std::vector<int>{2, 3}));
    for (const std::int64_t deaf : {0, 1, 2, 8, 9, 10}) EXPECT_EQ(evidence.decision(deaf), silence) << deaf;
}

TEST(ToneGraphTest, PiecesRefuseWhatTheyCannotBuild) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    const auto x = graph.addInput("x", f32, {1, ToneAlphabet::slotCount + 1, 4});
    EXPECT_THROW(tone.hidden(x, ToneAlphabet::slotCount, HiddenLayout::channelsFirst), ToneSpeechError);
    EXPECT_THROW(tone.ctcLogits(x, family, 40), ToneSpeechError);  // token id 40 needs 41 columns
    EXPECT_THROW(tone.jointHead(x, 512, {}), ToneSpeechError);
    EXPECT_THROW(tone.jointHead(x, 512, {&family, blankId, 2, 1, 6, std::nullopt}), ToneSpeechError);  // 5 classes
    // Whole-vocabulary logits need every id, the blank's too, below the size,
    // and a blank apart from the tokens.
    for (const auto& [blank, size] : std::vector<std::pair<std::int32_t, std::int64_t>>{
             {blankId, blankId}, {3, 40}, {-1, 100}, {9, 100}, {blankId, -1}}) {
        JointHeadSettings settings{&family, blank, 2, 1, 0, std::nullopt};
        settings.vocabularySize = size;
        EXPECT_THROW(tone.jointHead(x, 512, settings), ToneSpeechError) << blank << " of " << size;
    }
}

}  // namespace
}  // namespace korvane::test
