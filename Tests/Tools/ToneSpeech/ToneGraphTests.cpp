// The kit's graph pieces built into small models: hidden vectors in both
// layouts, the compact transducer joint, the CTC head and the length-gated
// and edge-deaf variants, each read back through the model runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Platform/ML/MLFeatureProvider.hpp"
#include "Platform/ML/MLPredictionOptions.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/ToneSpeech/ToneSpeechFixtures.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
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

// Builds small models from ToneGraph pieces with GraphBuilder, runs synthesised tone utterances
// through them, and checks what comes back against the script the synthesiser spoke. Encoder-side
// graphs take a zero-padded window of audio plus its valid length. Joint graphs are built as
// separate models and fed either one hidden frame at a time, sliced out by encoderStep, or every
// frame at once. evidenceFrames and startSlots convert between ToneEvidence and the arrays the
// burst pieces take and give, padding past the last frame with silent frames. Streaming pieces run
// chunk by chunk, each call's carry or previous frame handed to the next, while DecoderState
// threads the counting network's h, c and projection and must be fed once before its projection
// exists.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
// The slot that stands for no burst; decision and start vectors below hold it wherever no token
// sounds.
constexpr int silence = ToneAlphabet::silence;
// Frames in one window; every per-frame loop and array shape below is sized by it.
constexpr std::int64_t frames = framesOf(windowSamples);

// Each entry gives a token id, its piece and the slot that speaks it: slot 0 says id 5, slot 3 id
// 9, slot 7 id 2, slot 30 id 40. Ids and slots differ, so a head that echoed slots instead of
// mapping them to ids would fail the checks.
const ToneVocabulary family({{5, "\u2581the", 0}, {9, "\u2581cat", 3}, {2, "s", 7}, {40, "\u2581sat", 30}});
// Above every family id (the largest is 40), so the blank never equals a token; a whole-vocabulary
// head needs at least 65 columns to hold it.
constexpr std::int32_t blankId = 64;

// A model over one window: "audio_signal" and "audio_length" in, whatever
// `outputs` adds out.
std::shared_ptr<MLModel> windowModel(
    const std::function<void(GraphBuilder&, ToneGraph&, const GraphTensor&, const GraphTensor&)>& outputs) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    const auto audio = graph.addInput("audio_signal", f32, {1, windowSamples});
    const auto length = graph.addInput("audio_length", i32, {1});
    // The caller adds whatever outputs it needs from the two inputs, using the same builder, so
    // everything lands in one graph.
    outputs(graph, tone, audio, length);
    return graph.makeModel();
}

std::shared_ptr<platform::ml::MLFeatureProvider> runWindow(const MLModel& model, const std::vector<float>& samples,
                                                           std::int32_t length) {
    // Samples past the utterance stay zero, while the length goes in separately as audio_length,
    // so the length-gated and edge-deaf tests can state a length other than the padded window.
    std::vector<float> window(static_cast<std::size_t>(windowSamples), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());
    return model.prediction(*features({{"audio_signal", makeArray({1, windowSamples}, window)},
                                       {"audio_length", makeArray({1}, {static_cast<float>(length)}, i32)}}));
}

// Valid audio length in samples, in the int32 form audio_length takes.
std::int32_t lengthOf(const ToneUtterance& utterance) { return static_cast<std::int32_t>(utterance.samples.size()); }

// Frame t of a [1, H, T] or [1, T, H] array as an encoder step [1, H, 1].
std::shared_ptr<MLMultiArray> encoderStep(const MLMultiArray& hidden, HiddenLayout layout, std::int64_t t) {
    const auto values = elements(hidden);
    const bool channelsFirst = layout == HiddenLayout::channelsFirst;
    // Width is the hidden axis and count the frame axis; which array dimension holds each depends
    // on the layout.
    const std::int64_t width = hidden.shape()[channelsFirst ? 1 : 2];
    const std::int64_t count = hidden.shape()[channelsFirst ? 2 : 1];
    std::vector<float> step(static_cast<std::size_t>(width));
    // Row-major offsets: with width 4 and 3 frames, frame 1 reads elements 1, 4, 7 and 10
    // channels-first, but elements 4 to 7 time-first.
    for (std::int64_t h = 0; h < width; ++h)
        step[static_cast<std::size_t>(h)] =
            values[static_cast<std::size_t>(channelsFirst ? h * count + t : t * width + h)];
    return makeArray({1, width, 1}, step);
}

// One instantiation of the hidden-vector test: the hidden width and the axis order the encoder
// emits.
struct HiddenCase {
    std::int64_t width;
    HiddenLayout layout;
};

class ToneHiddenTest : public ::testing::TestWithParam<HiddenCase> {};

// The encoder and the joint are separate models, so each frame of the hidden vector is sliced out
// and judged by the joint on its own.
TEST_P(ToneHiddenTest, TheJointReadsTokensDurationsAndTopKFromEachEncoderFrame) {
    const std::int64_t width = GetParam().width;
    const HiddenLayout layout = GetParam().layout;
    // The raw evidence is exposed beside the hidden vector, so each frame's expected token can be
    // read from the same evidence the hidden vector was built from.
    const auto encoder = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
        graph.addOutput("evidence", evidence);
        graph.addOutput("encoder", tone.hidden(evidence, width, layout));
    });
    GraphBuilder jointGraph;
    ToneGraph jointTone(jointGraph);
    const auto step = jointGraph.addInput("encoder_step", f32, {1, width, 1});
    // No decoder input, so the token depends on the encoder frame alone; tokens last 2 frames,
    // blanks 1, and the top 3 ids are reported.
    const auto joint = jointTone.jointHead(step, width, {&family, blankId, 2, 1, 3, std::nullopt});
    jointGraph.addOutput("token_id", joint.tokenId);
    jointGraph.addOutput("token_prob", joint.tokenProb);
    jointGraph.addOutput("duration", joint.duration);
    jointGraph.addOutput("top_k_ids", joint.topKIds);
    jointGraph.addOutput("top_k_logits", joint.topKLogits);
    const auto jointModel = jointGraph.makeModel();

    // Noise at 20 dB and a start offset of 300, so bursts do not sit exactly at the start of the
    // window.
    ToneSpeechOptions options;
    options.snrDb = 20.0;
    options.startOffset = 300;
    // "cat" is spoken twice; slot 12 belongs to no token of the family.
    const auto utterance = ToneSynthesiser::speakWords({{0, 3}, {3, 12, 7}, {30}}, options);
    const auto result = runWindow(*encoder, utterance.samples, lengthOf(utterance));
    const auto hidden = arrayOf(*result, "encoder");
    // The frame axis comes second channels-first and first time-first; the width takes the other
    // place.
    EXPECT_EQ(hidden->shape(), (layout == HiddenLayout::channelsFirst ? std::vector<std::int64_t>{1, width, frames}
                                                                      : std::vector<std::int64_t>{1, frames, width}));
    const auto evidence = readEvidence(*arrayOf(*result, "evidence"));

    // Allocated once and rebound on every prediction; the pointer checks below confirm the runtime
    // writes into these same arrays instead of returning new ones.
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
        // Top-K ids are ordered by logit, so the first must be the chosen token and its logit at
        // least the second.
        ASSERT_EQ(topIds.size(), 3u);
        EXPECT_EQ(static_cast<std::int32_t>(topIds[0]), id);
        EXPECT_GE(topLogits[0], topLogits[1]);
        // What the joint says follows the frame's evidence through the
        // hidden vector: a family token where its slot sounds, else blank.
        const auto* token = family.tokenOfSlot(evidence.decision(t));
        // A frame whose decided slot has no family token, slot 12 and silence included, must give
        // the blank.
        EXPECT_EQ(id, token ? token->tokenId : blankId) << "frame " << t;
        EXPECT_EQ(elements(*duration)[0], token ? 2.0f : 1.0f) << "frame " << t;
        if (token) {
            // The probability is only checked on token frames, where the joint must be confident.
            EXPECT_GT(elements(*probability)[0], 0.9f) << "frame " << t;
        }
        // Consecutive frames of one token count once, so "cat" appears twice only because some
        // frame between its two bursts carries no "cat".
        if (token && (t == 0 || family.tokenOfSlot(evidence.decision(t - 1)) != token)) spoken.push_back(id);
    }
    // Words {0, 3}, {3, 12, 7}, {30} read as ids 5, 9, 9, 2, 40; slot 12 adds nothing.
    EXPECT_EQ(spoken, (std::vector<std::int32_t>{5, 9, 9, 2, 40}));
}

// Each layout runs at a different width, so a width placed on the wrong axis shows up in the shape
// check.
INSTANTIATE_TEST_SUITE_P(WidthsAndLayouts, ToneHiddenTest,
                         ::testing::Values(HiddenCase{512, HiddenLayout::channelsFirst},
                                           HiddenCase{1024, HiddenLayout::timeFirst}));

// Checks the whole-vocabulary logits against token_id, with a decoder step that can mark a frame's
// burst as already fed.
TEST(ToneGraphTest, WholeVocabularyLogitsPeakAtTheTokenIdOnToneBlankAndSilencedFrames) {
    constexpr std::int64_t width = 64;
    // The hidden vector here is built from the evidence together with its burst runs over the
    // window.
    const auto encoder = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        const auto evidence = tone.evidenceOfAudio(audio, length, windowSamples);
        graph.addOutput("evidence", evidence);
        graph.addOutput("encoder",
                        tone.hidden(evidence, tone.burstRuns(evidence, frames), width, HiddenLayout::channelsFirst));
    });
    // Four pieces, "cat" twice; each burst fills two frames, which gives the 8 tone frames counted
    // below.
    const auto utterance = ToneSynthesiser::speakPieces(family, {"\u2581the", "\u2581cat", "\u2581cat", "\u2581sat"});
    const auto result = runWindow(*encoder, utterance.samples, lengthOf(utterance));
    const auto hidden = arrayOf(*result, "encoder");
    const auto evidence = readEvidence(*arrayOf(*result, "evidence"));

    struct Case {
        std::int32_t blankId;
        std::int64_t vocabularySize;
    };
    // First the blank at 64 with the smallest size that holds it, then the blank at 0 inside a
    // larger vocabulary of 100.
    for (const Case item : {Case{blankId, blankId + 1}, Case{0, 100}}) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        const auto step = graph.addInput("encoder_step", f32, {1, width, 1});
        // A 640-wide decoder step indexed by slot: a 10 at a slot's position says that burst has
        // already been fed.
        const auto decoder = graph.addInput("decoder_step", f32, {1, 640, 1});
        // Durations 2 and 1 and no top-K.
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
                // Silent frames have no slot to mark, so both passes feed them the same all-zero
                // step.
                if (fed && slot != silence) decoderStep[static_cast<std::size_t>(slot)] = 10.0f;
                const auto out =
                    model->prediction(*features({{"encoder_step", encoderStep(*hidden, HiddenLayout::channelsFirst, t)},
                                                 {"decoder_step", makeArray({1, 640, 1}, decoderStep)}}));
                const auto logits = arrayOf(*out, "logits");
                // One row of logits for the single frame, as wide as the vocabulary size of the
                // case.
                ASSERT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 1, item.vocabularySize}));
                const auto values = elements(*logits);
                // The argmax runs over the whole row, so any id outscoring the chosen token,
                // family or not, is caught.
                const auto best = std::max_element(values.begin(), values.end()) - values.begin();
                const auto id = static_cast<std::int32_t>(elements(*arrayOf(*out, "token_id"))[0]);
                EXPECT_EQ(best, id) << "frame " << t << (fed ? " fed" : "");
                const auto* token = family.tokenOfSlot(slot);
                // A token frame says its token until that burst has been fed, then the blank, as
                // every frame without a token does.
                EXPECT_EQ(id, token && !fed ? token->tokenId : item.blankId) << "frame " << t;
                // Ids the family does not speak stay silenced.
                for (const std::int32_t unspoken : {1, 39})
                    EXPECT_EQ(values[static_cast<std::size_t>(unspoken)], ToneGraph::silencedValue);
                // Each token frame counts once per pass, unfed into toneFrames and fed into
                // silencedFrames; each blank frame counts in both passes.
                if (!token) {
                    ++blankFrames;
                } else if (fed) {
                    ++silencedFrames;
                } else {
                    ++toneFrames;
                }
            }
        }
        // Both counts equal the eight token frames of the four two-frame bursts; blankFrames only
        // has to be nonzero.
        EXPECT_EQ(toneFrames, 8);
        EXPECT_EQ(silencedFrames, 8);
        EXPECT_GT(blankFrames, 0);
    }
}

// A [1, S + 1, n] array of evidence frames first ... first + n - 1, silent
// frames past the end.
std::shared_ptr<MLMultiArray> evidenceFrames(const ToneEvidence& evidence, std::int64_t first, std::int64_t count) {
    // One row per slot plus the silence row, which sits at index silence.
    constexpr std::int64_t rows = ToneAlphabet::slotCount + 1;
    std::vector<float> values(static_cast<std::size_t>(rows * count));
    for (std::int64_t row = 0; row < rows; ++row) {
        for (std::int64_t t = 0; t < count; ++t) {
            const std::int64_t frame = first + t;
            // ToneEvidence rows are frame-major while the array is row-major by row, so value
            // (row, t) goes to row * count + t. Frames at or past the end get 0 on the silence row
            // and silencedValue on every other row, so passing first equal to frames yields one
            // fully padded frame.
            values[static_cast<std::size_t>(row * count + t)] =
                frame < evidence.frames()
                    ? evidence.rows[static_cast<std::size_t>(frame)][static_cast<std::size_t>(row)]
                    : (row == silence ? 0.0f : ToneGraph::silencedValue);
        }
    }
    return makeArray({1, rows, count}, values);
}

// The slot starting in each frame of a [1, S, T] starts array (silence for
// none); fails the test where two slots start in one frame.
std::vector<int> startSlots(const MLMultiArray& starts) {
    const auto values = elements(starts);
    // Frames are the last dimension; the rows are the slots only, without a silence row.
    const std::int64_t count = starts.shape()[2];
    std::vector<int> slots(static_cast<std::size_t>(count), silence);
    for (int slot = 0; slot < ToneAlphabet::slotCount; ++slot) {
        for (std::int64_t t = 0; t < count; ++t) {
            const float value = values[static_cast<std::size_t>(slot * count + t)];
            // Each start value must be exactly 0 or 1; a second start in one frame is reported,
            // and the higher slot is the one kept.
            EXPECT_TRUE(value == 0.0f || value == 1.0f) << value;
            if (value != 1.0f) continue;
            EXPECT_EQ(slots[static_cast<std::size_t>(t)], silence) << "two starts in frame " << t;
            slots[static_cast<std::size_t>(t)] = slot;
        }
    }
    return slots;
}

// Evidence of a window of audio.
const std::shared_ptr<MLModel>& evidenceModel() {
    // Static, so the model is built on first use and reused by every evidenceOf call in this file.
    static const auto model = windowModel([](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        graph.addOutput("evidence", tone.evidenceOfAudio(audio, length, windowSamples));
    });
    return model;
}

ToneEvidence evidenceOf(const ToneUtterance& utterance) {
    // Runs the shared evidence model at the utterance's own length and decodes the evidence
    // output.
    return readEvidence(*arrayOf(*runWindow(*evidenceModel(), utterance.samples, lengthOf(utterance)), "evidence"));
}

// Starts mark each burst's first frame, and the ordinal k picks the slot of the k-th start among
// valid frames.
TEST(ToneGraphTest, BurstStartsAndOrdinalsFollowTheScript) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    // Evidence, a per-frame validity mask and k are all inputs, so one model serves every script,
    // mask and ordinal.
    const auto evidence = graph.addInput("evidence", f32, {1, ToneAlphabet::slotCount + 1, frames});
    const auto valid = graph.addInput("valid", f32, {1, 1, frames});
    const auto k = graph.addInput("k", i32, {1});
    // burstOrdinal consumes the starts, which are also exposed so they can be checked directly.
    const auto starts = tone.burstStarts(evidence, frames);
    graph.addOutput("starts", starts);
    graph.addOutput("slot", tone.burstOrdinal(starts, valid, k, frames));
    const auto model = graph.makeModel();

    struct Script {
        std::vector<std::vector<int>> words;
        std::int64_t offset;
        std::optional<double> snrDb;
        double wordPause;
    };
    // Each script stresses one case: adjacent repeats within a word, pauses between words, an
    // offset off the frame grid in noise, and a larger offset with alternating slots.
    const Script scripts[] = {
        {{{3, 3, 3, 7, 3}}, 0, std::nullopt, 0.0},      // repeats
        {{{12}, {12, 30}, {0}}, 0, std::nullopt, 0.7},  // gaps between words
        {{{5, 5, 18}, {18, 2}}, 700, 20.0, 0.2},        // off the grid, in noise
        {{{29, 1, 29, 1}}, 1280 * 2 + 300, std::nullopt, 0.0},
    };
    for (const Script& script : scripts) {
        ToneSpeechOptions options;
        options.startOffset = script.offset;
        options.snrDb = script.snrDb;
        options.wordPause = script.wordPause;
        const auto utterance = ToneSynthesiser::speakWords(script.words, options);
        const auto heard = evidenceFrames(evidenceOf(utterance), 0, frames);
        std::vector<int> expected(static_cast<std::size_t>(frames), silence);
        // Expected starts: each spoken token's slot at the frame where its burst begins, silence
        // elsewhere.
        for (const SpokenToken& token : utterance.truth) expected[static_cast<std::size_t>(token.frame)] = token.slot;
        const auto n = static_cast<std::int32_t>(utterance.truth.size());

        // Every frame valid, then the first token's first frame skipped.
        for (const bool skipFirst : {false, true}) {
            std::vector<float> validFrames(static_cast<std::size_t>(frames), 1.0f);
            // Marking the first token's start frame invalid must drop that token from the count
            // without moving any other start.
            if (skipFirst) validFrames[static_cast<std::size_t>(utterance.truth[0].frame)] = 0.0f;
            std::vector<int> read;
            // Ordinals run from 0 to n + 1, so both ordinal 0 and one past the last start are
            // queried.
            for (std::int32_t ordinal = 0; ordinal <= n + 1; ++ordinal) {
                const auto result =
                    model->prediction(*features({{"evidence", heard},
                                                 {"valid", makeArray({1, 1, frames}, validFrames)},
                                                 {"k", makeArray({1}, {static_cast<float>(ordinal)}, i32)}}));
                const auto slot = arrayOf(*result, "slot");
                ASSERT_EQ(slot->shape(), std::vector<std::int64_t>{1});
                ASSERT_EQ(slot->dataType(), MLMultiArrayDataType::int32);
                read.push_back(static_cast<int>(elements(*slot)[0]));
                // The starts depend on neither k nor the mask, so checking them once per mask is
                // enough.
                if (ordinal == 0) {
                    EXPECT_EQ(startSlots(*arrayOf(*result, "starts")), expected);
                }
            }
            // k = 0, then the script, then silence past its last start.
            std::vector<int> spoken{silence};
            for (std::size_t index = skipFirst ? 1 : 0; index < utterance.truth.size(); ++index)
                spoken.push_back(utterance.truth[index].slot);
            spoken.resize(static_cast<std::size_t>(n) + 2, silence);
            EXPECT_EQ(read, spoken) << "offset " << script.offset << (skipFirst ? ", first skipped" : "");
        }
    }
}

TEST(ToneGraphTest, APreviousFrameLetsABurstAcrossCallsStartOnce) {
    // Seven frames per call; the last chunk may run past the window, where evidenceFrames pads it.
    constexpr std::int64_t chunk = 7;
    const auto chunkModel = [&](bool withPrevious) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        const auto evidence = graph.addInput("evidence", f32, {1, ToneAlphabet::slotCount + 1, chunk});
        std::optional<GraphTensor> previous;
        // The optional previous input is the one frame before the chunk, which lets burstStarts
        // tell a burst continuing across the border from a new one.
        if (withPrevious) previous = graph.addInput("previous", f32, {1, ToneAlphabet::slotCount + 1, 1});
        graph.addOutput("starts", tone.burstStarts(evidence, chunk, previous));
        return graph.makeModel();
    };
    const auto carried = chunkModel(true);
    const auto alone = chunkModel(false);

    ToneSpeechOptions options;
    options.startOffset = 200;
    const auto utterance = ToneSynthesiser::speakWords({{4, 4, 9, 22, 22, 22}, {15, 4}}, options);
    const auto evidence = evidenceOf(utterance);
    // Guards that the evidence itself separates the repeated 4s and 22s before the starts are
    // judged.
    ASSERT_EQ(evidence.collapsed(), (std::vector<int>{4, 4, 9, 22, 22, 22, 15, 4}));
    std::vector<int> expected(static_cast<std::size_t>(frames), silence);
    for (const SpokenToken& token : utterance.truth) expected[static_cast<std::size_t>(token.frame)] = token.slot;
    std::vector<int> chunked, chunkedAlone;
    for (std::int64_t first = 0; first < frames; first += chunk) {
        const auto in = evidenceFrames(evidence, first, chunk);
        // The first chunk has no frame before it, so index frames stands in and yields a fully
        // padded silent frame.
        const auto previous = evidenceFrames(evidence, first - 1 < 0 ? frames : first - 1, 1);
        const auto withCarry =
            startSlots(*arrayOf(*carried->prediction(*features({{"evidence", in}, {"previous", previous}})), "starts"));
        const auto without = startSlots(*arrayOf(*alone->prediction(*features({{"evidence", in}})), "starts"));
        chunked.insert(chunked.end(), withCarry.begin(), withCarry.end());
        chunkedAlone.insert(chunkedAlone.end(), without.begin(), without.end());
    }
    // Drops the padded frames of the last chunk so both results line up with expected.
    chunked.resize(static_cast<std::size_t>(frames));
    chunkedAlone.resize(static_cast<std::size_t>(frames));
    EXPECT_EQ(chunked, expected);
    // Without the frame before, a burst the chunk border cuts starts twice.
    const auto count = [](const std::vector<int>& slots) { return std::count(slots.begin(), slots.end(), silence); };
    // Each extra start replaces a silence entry, so the chunk-alone result holds fewer silence
    // frames than the truth.
    EXPECT_LT(count(chunkedAlone), count(expected));
}

// Burst context of a stream: the script has runs of equal tokens, an
// uncounted burst (an end-of-utterance token) inside a run, and bursts off
// the frame grid, so chunk borders cut bursts.
class ToneBurstContextTest : public ::testing::Test {
protected:
    // The end-of-utterance slot, passed to burstContext as uncounted.
    static constexpr int endSlot = 20;
    static constexpr std::int64_t width = 64;
    // Blank id for this vocabulary, distinct from ids 10, 11 and 12.
    static constexpr std::int32_t contextBlank = 13;
    static inline const ToneVocabulary words{{{10, "a", 3}, {11, "b", 7}, {12, "<eou>", endSlot}}};
    // Runs of 3s and 7s, with the end slot inside the first run of 3s.
    static inline const std::vector<int> script{3, 3, endSlot, 3, 7, 7, 3, 3, 7};

    struct Context {
        // Per-frame vectors; runChunk fills beforeSlot and beforeRun by splitting the single
        // before output.
        std::vector<float> runs, beforeSlot, beforeRun, starts;
        bool operator==(const Context&) const = default;
    };

    static ToneUtterance utterance() {
        ToneSpeechOptions options;
        // An offset and noise that put bursts off the frame grid, so chunk borders cut them.
        options.startOffset = 1280 + 900;
        options.snrDb = 20.0;
        return ToneSynthesiser::speakSlots(script, options);
    }

    // A model over `count` evidence frames and a carry.
    static std::shared_ptr<MLModel> contextModel(std::int64_t count, bool hiddenToo = false) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        const auto evidence = graph.addInput("evidence", f32, {1, ToneAlphabet::slotCount + 1, count});
        // Three values burstContext hands from one call to the next; all zeros start a stream.
        const auto carry = graph.addInput("carry", f32, {1, 3, 1});
        const auto context = tone.burstContext(evidence, count, carry, {endSlot});
        graph.addOutput("runs", context.runs);
        graph.addOutput("before", context.before);
        graph.addOutput("starts", context.starts);
        graph.addOutput("carry_out", context.carryOut);
        // The hidden vector here is built from the evidence together with the burst context.
        if (hiddenToo) graph.addOutput("encoder", tone.hidden(evidence, context, width, HiddenLayout::channelsFirst));
        return graph.makeModel();
    }

    struct ChunkOutput {
        Context context;
        std::vector<float> carryOut;
        std::shared_ptr<MLMultiArray> encoder;
    };

    static ChunkOutput runChunk(const MLModel& model, const ToneEvidence& evidence, std::int64_t first,
                                std::int64_t count, const std::vector<float>& carry) {
        const auto out = model.prediction(
            *features({{"evidence", evidenceFrames(evidence, first, count)}, {"carry", makeArray({1, 3, 1}, carry)}}));
        ChunkOutput result;
        result.context.runs = elements(*arrayOf(*out, "runs"));
        const auto before = elements(*arrayOf(*out, "before"));
        // The first count values of before are the previous counted slot per frame; the remaining
        // values are its run length.
        result.context.beforeSlot.assign(before.begin(), before.begin() + count);
        result.context.beforeRun.assign(before.begin() + count, before.end());
        result.context.starts = elements(*arrayOf(*out, "starts"));
        result.carryOut = elements(*arrayOf(*out, "carry_out"));
        // Only models built with hiddenToo have the encoder output; otherwise encoder stays null.
        if (out->featureValue("encoder")) result.encoder = arrayOf(*out, "encoder");
        return result;
    }

    // The counting network's state and projection, from zeros and then
    // after every token fed.
    struct DecoderState {
        // projection stays null until the first feed, so callers must feed a token, the blank in
        // these tests, before using it.
        std::shared_ptr<MLMultiArray> h = zeros(), c = zeros(), projection;

        static std::shared_ptr<MLMultiArray> zeros() {
            return makeArray({1, 1, CountingPredictionNetwork::width},
                             std::vector<float>(static_cast<std::size_t>(CountingPredictionNetwork::width), 0.0f));
        }
        void feed(const MLModel& decoder, std::int32_t token) {
            // One token per call: target_length 1 with the carried h and c, whose outputs become
            // the next state.
            const auto out =
                decoder.prediction(*features({{"targets", makeArray({1, 1}, {static_cast<float>(token)}, i32)},
                                              {"target_length", makeArray({1}, {1.0f}, i32)},
                                              {"h_in", h},
                                              {"c_in", c}}));
            h = arrayOf(*out, "h_out");
            c = arrayOf(*out, "c_out");
            projection = arrayOf(*out, "decoder");
        }
    };

    // Concatenates each of the four per-frame vectors, so chunked runs can be compared with one
    // whole call.
    static void append(Context& to, const Context& from) {
        for (auto [into, part] : {std::pair{&to.runs, &from.runs}, std::pair{&to.beforeSlot, &from.beforeSlot},
                                  std::pair{&to.beforeRun, &from.beforeRun}, std::pair{&to.starts, &from.starts}})
            into->insert(into->end(), part->begin(), part->end());
    }
};

TEST_F(ToneBurstContextTest, ChunksWithTheCarryFedBackEqualOneWholeCall) {
    const auto spoken = utterance();
    const auto evidence = evidenceOf(spoken);
    ASSERT_EQ(evidence.collapsed(), script);
    // The whole window in one call from a zero carry; this is the reference every chunked run must
    // equal.
    const auto whole = runChunk(*contextModel(frames), evidence, 0, frames, {0.0f, 0.0f, 0.0f}).context;

    // The whole call against the script: each burst's run (0 for the
    // uncounted one, which breaks no run) and the counted burst before it.
    Context expected{std::vector<float>(frames, 0.0f), {}, {}, std::vector<float>(frames, 0.0f)};
    expected.beforeSlot = expected.beforeRun = std::vector<float>(frames, 0.0f);
    float lastSlot = 0.0f, lastRun = 0.0f;
    std::int64_t next = 0;
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto index = static_cast<std::size_t>(t);
        // Walks the truth tokens in frame order; each burst covers frames t and t + 1.
        if (next < static_cast<std::int64_t>(spoken.truth.size()) && spoken.truth[next].frame == t) {
            const int slot = spoken.truth[static_cast<std::size_t>(next++)].slot;
            expected.starts[index] = 1.0f;
            // Before stores slot + 1, so 0 means no counted burst yet.
            expected.beforeSlot[index] = lastSlot;
            expected.beforeRun[index] = lastRun;
            if (slot != endSlot) {
                // A run grows only over equal counted slots. For 3, 3, end, 3 the runs read 1, 2,
                // 0, 3: slot 3 stores 4, the second 3 matches it, the end burst leaves the last
                // values alone, and the next 3 still matches.
                lastRun = lastSlot == static_cast<float>(slot + 1) ? lastRun + 1.0f : 1.0f;
                lastSlot = static_cast<float>(slot + 1);
                expected.runs[index] = expected.runs[index + 1] = lastRun;
            }
            // The burst's second frame has the burst itself before it.
            expected.beforeSlot[index + 1] = lastSlot;
            expected.beforeRun[index + 1] = lastRun;
            // Skips the burst's second frame, already filled above.
            ++t;
            continue;
        }
        expected.beforeSlot[index] = lastSlot;
        expected.beforeRun[index] = lastRun;
    }
    EXPECT_EQ(whole, expected);

    std::map<std::int64_t, std::shared_ptr<MLModel>> models;
    // One model per chunk length, built on first request, since the frame count is fixed in the
    // graph.
    const auto modelOf = [&](std::int64_t count) -> const MLModel& {
        auto& model = models[count];
        if (!model) model = contextModel(count);
        return *model;
    };
    // Chunk sizes 1, 2, 3 and 7, each shifted by a shorter first chunk of offset frames so borders
    // fall at every position; the last chunk is cut to the frames left.
    for (const std::int64_t chunk : {1, 2, 3, 7}) {
        for (std::int64_t offset = 0; offset < chunk; ++offset) {
            Context chunked;
            std::vector<float> carry{0.0f, 0.0f, 0.0f};
            for (std::int64_t first = 0; first < frames;) {
                const std::int64_t count = std::min(first == 0 && offset > 0 ? offset : chunk, frames - first);
                const auto out = runChunk(modelOf(count), evidence, first, count, carry);
                append(chunked, out.context);
                // Each call's carry goes into the next; this hand-off is what makes the chunks
                // agree with the whole call.
                carry = out.carryOut;
                first += count;
            }
            EXPECT_EQ(chunked, whole) << "chunks of " << chunk << " from offset " << offset;
        }
    }
}

TEST_F(ToneBurstContextTest, AGreedyLoopOverTheCountingNetworkSaysTheScriptOnlyWithEveryStateHandedOn) {
    constexpr std::int64_t chunk = 3;
    // The encoder runs in 3-frame chunks and also returns each chunk's hidden vector.
    const auto encoder = contextModel(chunk, true);
    GraphBuilder decoderGraph;
    // Counting network over this vocabulary, with contextBlank as its blank.
    CountingPredictionNetwork::build(decoderGraph, 1, CountingPredictionNetwork::slotTable(words, contextBlank));
    const auto decoder = decoderGraph.makeModel();
    GraphBuilder jointGraph;
    ToneGraph jointTone(jointGraph);
    JointHeadSettings settings{
        &words, contextBlank,
        2,      1,
        0,      jointGraph.addInput("decoder_step", f32, {1, CountingPredictionNetwork::width, 1})};
    // This rule needs the decoder step input; the last test shows the head refuses it without one.
    settings.requireBurstBefore = true;
    const auto joint = jointTone.jointHead(jointGraph.addInput("encoder_step", f32, {1, width, 1}), width, settings);
    jointGraph.addOutput("token_id", joint.tokenId);
    const auto jointModel = jointGraph.makeModel();

    const auto spoken = utterance();
    const auto evidence = evidenceOf(spoken);
    std::vector<std::int32_t> scriptIds;
    // Expected ids: 10, 10, 12, 10, 11, 11, 10, 10, 11.
    for (const int slot : script) scriptIds.push_back(words.tokenOfSlot(slot)->tokenId);

    // Each fault breaks one piece of state handed between calls: the encoder carry, the decoder
    // state, or how often a token is fed.
    enum class Fault { none, zeroCarry, resetDecoder, feedTwice };
    // The fault strikes at the chunk holding the fifth token's first frame
    // (the zeroed carry) or right after the fourth token is said.
    const std::int64_t faultFrame = spoken.truth[4].frame;
    const auto run = [&](Fault fault) {
        DecoderState state;
        const auto feed = [&](std::int32_t token) { state.feed(*decoder, token); };
        const auto reset = [&] {
            // Starts from zero state and feeds the blank, so the joint has a projection before the
            // first frame.
            state = DecoderState{};
            feed(contextBlank);
        };
        reset();
        std::vector<std::int32_t> said;
        std::vector<float> carry{0.0f, 0.0f, 0.0f};
        // Chunks may run past the last frame; evidenceFrames pads them with silent frames.
        for (std::int64_t first = 0; first < frames; first += chunk) {
            if (fault == Fault::zeroCarry && first <= faultFrame && faultFrame < first + chunk) carry.assign(3, 0.0f);
            const auto out = runChunk(*encoder, evidence, first, chunk, carry);
            carry = out.carryOut;
            for (std::int64_t t = 0; t < chunk; ++t) {
                // At most two symbols per frame; a blank ends the frame early.
                for (int symbol = 0; symbol < 2; ++symbol) {
                    const auto result = jointModel->prediction(
                        *features({{"encoder_step", encoderStep(*out.encoder, HiddenLayout::channelsFirst, t)},
                                   {"decoder_step", state.projection}}));
                    const auto id = static_cast<std::int32_t>(elements(*arrayOf(*result, "token_id"))[0]);
                    if (id == contextBlank) break;
                    said.push_back(id);
                    // The end-of-utterance token is said, never fed, and ends
                    // the frame.
                    if (id == words.tokenOfSlot(endSlot)->tokenId) break;
                    feed(id);
                    // The fourth token said is the 10 after the end token; the decoder faults
                    // strike right there.
                    if (said.size() == 4 && fault == Fault::feedTwice) feed(id);
                    if (said.size() == 4 && fault == Fault::resetDecoder) reset();
                }
            }
        }
        return said;
    };
    // Only with every state handed on does the loop say the whole script.
    EXPECT_EQ(run(Fault::none), scriptIds);
    for (const Fault fault : {Fault::zeroCarry, Fault::resetDecoder, Fault::feedTwice}) {
        const auto said = run(fault);
        // Every fault leaves the first four tokens intact yet changes the result and makes it
        // shorter.
        ASSERT_GE(said.size(), 4u);
        EXPECT_EQ(std::vector<std::int32_t>(said.begin(), said.begin() + 4),
                  std::vector<std::int32_t>(scriptIds.begin(), scriptIds.begin() + 4));
        EXPECT_NE(said, scriptIds) << static_cast<int>(fault);
        EXPECT_LT(said.size(), scriptIds.size()) << "the fifth token is dropped, nothing added";
    }
}

// The joint over every frame of the utterance side by side (as a batched
// joint runs it) against the one-frame joint, frame by frame, for each
// decoder state the script passes through: the same token, duration and
// top-K ids, with every rule of the head switched on. Logits and
// probabilities agree to rounding: one product over all frames sums the
// evidence in another order than one product per frame.
TEST_F(ToneBurstContextTest, AJointOverFramesSideBySideJudgesEachFrameAsTheOneFrameJointDoes) {
    // Holds ids 10 to 13, the blank included.
    constexpr std::int64_t vocabularySize = 24;
    const auto encoder = contextModel(frames, true);
    GraphBuilder decoderGraph;
    // The end slot is passed to the counting network as well.
    CountingPredictionNetwork::build(decoderGraph, 1, CountingPredictionNetwork::slotTable(words, contextBlank), {},
                                     {endSlot});
    const auto decoder = decoderGraph.makeModel();
    const auto jointOver = [&](std::int64_t count) {
        GraphBuilder graph;
        ToneGraph tone(graph);
        // Top 2 ids, with the end slot transparent, slot 7 weak and quietLosers on, so both joints
        // run with every rule.
        JointHeadSettings settings{
            &words, contextBlank,
            2,      1,
            2,      graph.addInput("decoder_step", f32, {1, CountingPredictionNetwork::width, 1})};
        settings.requireBurstBefore = true;
        settings.transparentSlots = {endSlot};
        settings.weakSlots = {7};
        settings.quietLosers = true;
        settings.vocabularySize = vocabularySize;
        // frames sets how many encoder frames one call judges; the encoder_step input is sized to
        // match.
        settings.frames = count;
        const auto joint = tone.jointHead(graph.addInput("encoder_step", f32, {1, width, count}), width, settings);
        graph.addOutput("token_id", joint.tokenId);
        graph.addOutput("token_prob", joint.tokenProb);
        graph.addOutput("duration", joint.duration);
        graph.addOutput("top_k_ids", joint.topKIds);
        graph.addOutput("top_k_logits", joint.topKLogits);
        graph.addOutput("logits", joint.logits);
        graph.addOutput("vocabulary_logits", joint.vocabularyLogits);
        return graph.makeModel();
    };
    const auto single = jointOver(1);
    const auto sideBySide = jointOver(frames);
    // Ids and durations must match exactly; probabilities and logits only within 1e-5.
    const std::vector<std::string> exact{"token_id", "duration", "top_k_ids"};
    const std::vector<std::string> rounded{"token_prob", "top_k_logits", "logits", "vocabulary_logits"};

    const auto hidden = runChunk(*encoder, evidenceOf(utterance()), 0, frames, {0.0f, 0.0f, 0.0f}).encoder;
    ASSERT_TRUE(hidden);
    // The blank first, then every script token including the end token, so each state the script
    // passes through is tried.
    std::vector<std::int32_t> fed{contextBlank};
    for (const int slot : script) fed.push_back(words.tokenOfSlot(slot)->tokenId);
    DecoderState state;
    std::set<std::int32_t> heard;
    for (const std::int32_t token : fed) {
        state.feed(*decoder, token);
        const auto& projection = state.projection;
        // One side-by-side call per decoder state covers every frame.
        const auto whole = sideBySide->prediction(*features({{"encoder_step", hidden}, {"decoder_step", projection}}));
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto one =
                single->prediction(*features({{"encoder_step", encoderStep(*hidden, HiddenLayout::channelsFirst, t)},
                                              {"decoder_step", projection}}));
            for (const auto* names : {&exact, &rounded}) {
                for (const std::string& name : *names) {
                    const auto frame = elements(*arrayOf(*one, name));
                    const auto all = elements(*arrayOf(*whole, name));
                    ASSERT_EQ(all.size(), frame.size() * static_cast<std::size_t>(frames)) << name;
                    for (std::size_t index = 0; index < frame.size(); ++index) {
                        // Outputs are frame-major: frame t's values start at t times the one-frame
                        // size.
                        const float value = all[frame.size() * static_cast<std::size_t>(t) + index];
                        if (names == &exact)
                            EXPECT_EQ(value, frame[index]) << name << " at frame " << t << " after token " << token;
                        else
                            EXPECT_NEAR(value, frame[index], 1e-5f)
                                << name << " at frame " << t << " after token " << token;
                    }
                }
            }
            heard.insert(static_cast<std::int32_t>(elements(*arrayOf(*one, "token_id"))[0]));
        }
    }
    // Guards against states that gate every frame to the blank, where agreement would prove
    // little.
    EXPECT_GE(heard.size(), 3u) << "the states must let tokens through, not only the blank";
}

TEST(ToneGraphTest, EvidenceSurvivesTheHiddenVectorInEitherLayout) {
    // hidden followed by evidenceOfHidden must give back the evidence to within 1e-3 at width
    // 1024, in either layout.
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
        // Column 50 is the blank, one past the last token column.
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
        // Log probabilities: their exponentials must sum to 1 in every frame.
        for (std::int64_t v = 0; v <= vocabularySize; ++v) total += std::exp(static_cast<double>(row[v]));
        ASSERT_NEAR(total, 1.0, 1e-4) << t;
        best.push_back(std::max_element(row, row + vocabularySize + 1) - row);
    }
    // Greedy CTC: collapse repeats, drop blanks.
    std::vector<std::int64_t> read;
    for (std::size_t t = 0; t < best.size(); ++t) {
        // Expected 5, 9, 9, 2: the ids of "the", "cat", "cat" and "s".
        if (best[t] != vocabularySize && (t == 0 || best[t] != best[t - 1])) read.push_back(best[t]);
    }
    EXPECT_EQ(read, (std::vector<std::int64_t>{5, 9, 9, 2}));
    // The first frame must be the blank.
    EXPECT_EQ(best.front(), vocabularySize);
}

TEST(ToneGraphTest, LengthGatedEvidenceHearsOnlyAtTheFullLength) {
    const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        // The evidence is gated on the length input against windowSamples.
        graph.addOutput("evidence",
                        tone.lengthGated(tone.evidenceOfAudio(audio, length, windowSamples), length, windowSamples));
    });
    const auto utterance = ToneSynthesiser::speakSlots({4, 5, 6});
    // Told the length is the whole window, the graph hears the tones.
    const auto full = readEvidence(*arrayOf(*runWindow(*model, utterance.samples, windowSamples), "evidence"));
    EXPECT_EQ(full.collapsed(), (std::vector<int>{4, 5, 6}));
    // At the utterance's own length every frame reads silence.
    const auto actual = readEvidence(*arrayOf(*runWindow(*model, utterance.samples, lengthOf(utterance)), "evidence"));
    EXPECT_EQ(actual.decisions(), std::vector<int>(frames, silence));
}

TEST(ToneGraphTest, EdgeDeafEvidenceMissesTheEdgesOfTheValidAudio) {
    const auto model = windowModel([&](GraphBuilder& graph, ToneGraph& tone, auto& audio, auto& length) {
        // Three frames at each edge of the valid audio are deafened.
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
    // Frames 0 to 2 and 8 to 10 are the three at each edge of the 11 valid frames; tokens 1 and 4
    // lie wholly inside them.
    for (const std::int64_t deaf : {0, 1, 2, 8, 9, 10}) EXPECT_EQ(evidence.decision(deaf), silence) << deaf;
}

TEST(ToneGraphTest, PiecesRefuseWhatTheyCannotBuild) {
    GraphBuilder graph;
    ToneGraph tone(graph);
    const auto x = graph.addInput("x", f32, {1, ToneAlphabet::slotCount + 1, 4});
    // A width of slotCount is refused for evidence of slotCount + 1 rows.
    EXPECT_THROW(tone.hidden(x, ToneAlphabet::slotCount, HiddenLayout::channelsFirst), ToneSpeechError);
    EXPECT_THROW(tone.ctcLogits(x, family, 40), ToneSpeechError);  // token id 40 needs 41 columns
    // Default settings carry no vocabulary.
    EXPECT_THROW(tone.jointHead(x, 512, {}), ToneSpeechError);
    // A piece over zero frames is refused.
    EXPECT_THROW(tone.burstStarts(x, 0), ToneSpeechError);
    EXPECT_THROW(tone.burstOrdinal(x, x, x, 0), ToneSpeechError);
    EXPECT_THROW(tone.burstContext(x, 0, std::nullopt), ToneSpeechError);
    // An uncounted slot must be a real slot, below slotCount.
    EXPECT_THROW(tone.burstContext(x, 4, std::nullopt, {ToneAlphabet::slotCount}), ToneSpeechError);
    JointHeadSettings unfed{&family, blankId, 2, 1, 0, std::nullopt};
    unfed.requireBurstBefore = true;
    // requireBurstBefore without a decoder step is refused.
    EXPECT_THROW(tone.jointHead(x, 512, unfed), ToneSpeechError);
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
