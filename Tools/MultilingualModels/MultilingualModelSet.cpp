/*
 * Builds the multilingual streaming set (model graphs, tokenizer and metadata text) and writes it
 * into folders. The fixed piece table gives each token id its text and, for spoken ids, a tone
 * slot. The vocabulary, slot lookups and tokenizer map all come from that table. The encoder is
 * made of three stage functions (front end, lower layers, upper layers), each reading and writing
 * its own half of the two caches. The single encoders chain all three in one graph, while the
 * split pieces give each stage its own model, so both paths compute the same values. writeItem
 * chooses what to build from a file name, writeFolder stages a folder beside its target before
 * moving it in, and writeAll runs both over every chunk length and folder layout.
 */
#include "Tools/MultilingualModels/MultilingualModelSet.hpp"

#include <algorithm>
#include <functional>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ModelWeights/ModelWeights.hpp"
#include "Tools/ToneSpeech/CacheAwareGraph.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"
#include "Tools/ToneSpeech/ToneSpeechError.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using tone::ToneGraph;
using tone::cache_aware::addPowers;
using tone::cache_aware::copyOf;
using tone::cache_aware::head;
using tone::cache_aware::judgedEvidence;
using tone::cache_aware::storeInto;
namespace fs = std::filesystem;

namespace {

// Element types of the graph inputs and outputs: every tensor is float32 except lengths,
// cache_len, prompt_id and token ids, which are int32.
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
// Mel bands per frame. With pooling 8, every 8 mel frames make one encoder frame, so a 56-frame
// chunk yields 7.
constexpr std::int64_t mels = 128;
constexpr std::int64_t pooling = 8;
constexpr std::int64_t width = MultilingualModelSet::encoderWidth;
constexpr std::int64_t projection = MultilingualModelSet::projectionWidth;
// One row per alphabet slot plus one more. These rows lead "hidden", and the rest of its 64
// channels are zero padding.
constexpr std::int64_t evidenceRows = tone::ToneAlphabet::slotCount + 1;
constexpr std::int64_t decoderWidth = tone::CountingPredictionNetwork::width;
// 41 logit columns: ids 0 ... 39, then the blank at column 40, which is the last column and the
// one neverBlank lowers.
constexpr std::int64_t logitColumns = MultilingualModelSet::blankId + 1;
// Mel frames of the chunk before that the lower layers keep in their half
// of the time cache (all of it: 8 x 128 values).
constexpr std::int64_t keptFrames = 8;

// One tokenizer entry. vocabulary() keeps only the entries with a slot, while pieces() keeps all
// of them.
struct Piece {
    std::int32_t id;
    const char* text;
    int slot;  // -1: in the tokenizer, never spoken
};

// Spoken tokens lie on slots 9 ... 30 (1.06 kHz and up).
const Piece table[] = {
    {0, "<unk>", -1},
    {1, "\u2581the", 14},
    {2, "\u2581a", 30},
    {3, "\u2581new", 15},
    {4, "\u2581york", 16},
    {5, "\u2581ne", 28},
    {6, "\u2581n", -1},
    {7, "w", 29},
    {8, "ew", -1},
    {9, "\u2581city", 17},
    {10, "\u2581is", 18},
    {11, "\u2581big", 19},
    {12, "s", 20},
    {13, "\u2581der", 21},
    {14, "\u2581und", 22},
    {15, "\u2581\u6771\u4eac", 23},
    {16, "\u2581\u3067\u3059", 24},
    {17, ".", 25},
    {18, ",", 26},
    {19, "?", -1},
    {20, "\u2581cat", 27},
    {21, "\u2581korvane", 12},
    {22, "\u2581echo", 13},
    {23, "\u2581kor", -1},
    {24, "vane", -1},
    {25, "\u2581ist", -1},
    {26, "ed", -1},
    {27, "\u2581yo", -1},
    {28, "rk", -1},
    {29, "\u2581c", -1},
    {30, "ity", -1},
    {31, "\u2581sat", -1},
    {32, "\u2581on", -1},
    {33, "\u2581mat", -1},
    {34, "\u2581es", -1},
    {35, "\u2581ni", -1},
    {36, "\u2581to", -1},
    {37, "<en>", 9},
    {38, "<de>", 10},
    {39, "<ja>", 11},
};

// Slots of the three language tags and the weak token, in that order. slotOf throws if any of
// these ids has no slot in the table. The counting network, the joint and the burst context all
// receive this same list.
std::vector<int> transparentSlots() {
    return {MultilingualModelSet::slotOf(MultilingualModelSet::englishTagId),
            MultilingualModelSet::slotOf(MultilingualModelSet::germanTagId),
            MultilingualModelSet::slotOf(MultilingualModelSet::japaneseTagId),
            MultilingualModelSet::slotOf(MultilingualModelSet::weakTokenId)};
}

// Takes the shape by value and halves its layer dimension, {1, 4, 8, 64} -> {1, 2, 8, 64}: the
// share of each encoder stage.
std::vector<std::int64_t> half(std::vector<std::int64_t> shape) {
    shape[1] /= 2;
    return shape;
}

// Checks chunkMs against chunkLengths, then converts at 10 ms per mel frame: 560 -> 56 and 2240 ->
// 224. Any other length, such as 1000, throws before anything is built.
std::int64_t chunkMelFrames(int chunkMs) {
    if (std::find(MultilingualModelSet::chunkLengths.begin(), MultilingualModelSet::chunkLengths.end(), chunkMs) ==
        MultilingualModelSet::chunkLengths.end())
        throw tone::ToneSpeechError("the multilingual set has no " + std::to_string(chunkMs) + " ms chunks");
    return chunkMs / 10;
}

// total() is the length of the mel input, the chunk plus the 9 carried frames. frames() is the
// number of encoder frames after pooling. For 1120 ms: chunk 112, total 121, frames 14.
struct Geometry {
    std::int64_t chunk;  // mel frames of a chunk
    std::int64_t total() const { return chunk + MultilingualModelSet::preEncodeCache; }
    std::int64_t frames() const { return chunk / pooling; }
};

// Formats a shape for metadata.json, for example {1, 4, 8, 64} -> "[1, 4, 8, 64]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index)
        text += (index ? ", " : "") + std::to_string(shape[index]);
    return text + "]";
}

// --- Encoder stages -------------------------------------------------------

// Log-mel frames `frames` of `shape`, or frames of no power when every
// value is 0 (fresh caches, or no carried mel).
GraphTensor withoutPowerWhenZero(GraphBuilder& graph, const GraphTensor& frames,
                                 const std::vector<std::int64_t>& shape) {
    // The largest absolute value is 0 only when every value is 0, so one scalar comparison decides
    // for the whole tensor.
    const auto empty = graph.equal(graph.reduceMax(graph.abs(frames), {}, false), graph.scalar(0.0f));
    // Element count of the replacement literal: {1, 128, 9} gives 1152 noPower values.
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) count *= dimension;
    // The scalar condition picks either the whole noPower block or the frames unchanged; it never
    // mixes the two.
    return graph.select(
        empty, graph.literal(shape, std::vector<float>(static_cast<std::size_t>(count), tone::cache_aware::noPower)),
        frames);
}

struct FrontEnd {
    GraphTensor preEncoded;  // [1, 128, M - 1]
    GraphTensor preEncodedLength;
};

// Turns the mel input of total frames into total - 1 frames by merging the two halves of the seam
// frame into one. Both the single encoders and the front-end piece call this.
FrontEnd frontEnd(GraphBuilder& graph, const Geometry& geometry, const GraphTensor& mel, const GraphTensor& melLength) {
    const std::int64_t pre = MultilingualModelSet::preEncodeCache;
    const std::int64_t total = geometry.total();
    // The carried frames end with the half of the seam frame before the
    // seam, which joins the chunk's own half after it. A stream's first
    // chunk carries none (zeros, which no log-mel of real audio is): there
    // the time before the stream has no power.
    const auto carried = withoutPowerWhenZero(graph, graph.slice(mel, {2}, {0}, {pre}), {1, mels, pre});
    // The last carried frame (index pre - 1 = 8) and the first frame of the chunk's own mel (index
    // 9) become one frame through addPowers.
    const auto seam =
        addPowers(graph, graph.slice(carried, {2}, {pre - 1}, {pre}), graph.slice(mel, {2}, {pre}, {pre + 1}));
    // 8 carried frames, the seam frame, then mel frames 10 ... total - 1: that is total - 1
    // frames, for example 65 in and 64 out. The length drops by the same one frame.
    return {
        graph.concat({graph.slice(carried, {2}, {0}, {pre - 1}), seam, graph.slice(mel, {2}, {pre + 1}, {total})}, 2),
        graph.sub(melLength, graph.intLiteral({1}, {1}))};
}

struct LowerLayers {
    GraphTensor hidden;  // [1, 64, T]
    GraphTensor channelOut;
    GraphTensor timeOut;
};

// Works from the pre-encoded mel and the lower halves of both caches. It returns the tone
// evidence, padded to the encoder width, and the cache values the next chunk needs.
LowerLayers lowerLayers(GraphBuilder& graph, ToneGraph& tone, const Geometry& geometry, const GraphTensor& preEncoded,
                        const GraphTensor& channel, const GraphTensor& time) {
    const std::int64_t pre = MultilingualModelSet::preEncodeCache;
    const std::int64_t total = geometry.total();
    const std::int64_t frames = geometry.frames();
    // The stream's mel around the chunk: the kept frames of the chunk
    // before, then the carried ones and the chunk. Each encoder frame is
    // judged beside both neighbours, so the chunk decides the frames from
    // the one before it on and leaves its last to the next chunk.
    const auto kept = withoutPowerWhenZero(
        graph, graph.reshape(head(graph, time, keptFrames * mels), {1, mels, keptFrames}), {1, mels, keptFrames});
    // Kept frames come first so the evidence sees the stream in time order. For 560 ms the context
    // is 8 + 64 = 72 frames long, which is the length passed on the next line.
    const auto context = graph.concat({kept, preEncoded}, 2);
    const auto evidence = judgedEvidence(graph, tone, context, keptFrames + total - 1, pre - 1, pooling, frames);
    LowerLayers lower;
    // Zero rows are added after the evidence rows up to width 64, so "hidden" has the encoder's
    // channel count.
    lower.hidden = graph.pad(evidence, {0, width - evidenceRows, 0, 0});
    // The channel half keeps only the last evidence column (frames - 1), for example column 6 of 7
    // at 560 ms.
    lower.channelOut = storeInto(graph, channel, graph.slice(evidence, {2}, {frames - 1}, {frames}), evidenceRows,
                                 half(MultilingualModelSet::cacheChannelShape()));
    // Takes pre-encoded frames [total - 17, total - 9), the 8 frames just before its last 8. For
    // 560 ms that is frames 48 ... 55 of 64. The next chunk reads these back through `kept` above.
    lower.timeOut = storeInto(graph, time, graph.slice(preEncoded, {2}, {total - 17}, {total - 9}), keptFrames * mels,
                              half(MultilingualModelSet::cacheTimeShape()));
    return lower;
}

struct UpperLayers {
    GraphTensor encoded;  // [1, 64, T]
    GraphTensor encodedLength;
    GraphTensor projected;  // [1, T, 640]
    GraphTensor channelOut;
    GraphTensor timeOut;
    GraphTensor cacheLenOut;
};

// Turns the evidence rows of "hidden" into the encoded and projected frames. It uses the upper
// cache halves for the burst carry, the prompt id and the chunk count.
UpperLayers upperLayers(GraphBuilder& graph, ToneGraph& tone, const Geometry& geometry, const GraphTensor& hidden,
                        const GraphTensor& preEncodedLength, const GraphTensor& channel, const GraphTensor& time,
                        const GraphTensor& cacheLen, const GraphTensor& promptId) {
    const std::int64_t frames = geometry.frames();
    auto evidence = graph.slice(hidden, {1}, {0}, {evidenceRows});
    // The fresh-context tone is heard only from fresh caches: later, a
    // frame it would win reads as silence (before the burst context, so it
    // is no burst at all).
    const auto late = graph.cast(
        graph.greater(graph.cast(cacheLen, f32), graph.scalar(MultilingualModelSet::freshCacheLength + 0.5f)), f32);
    // A 0/1 flag per encoder frame: 1 where the fresh token's slot has the highest evidence row
    // (argmax over axis 1).
    const auto freshWins =
        graph.cast(graph.equal(graph.argmax(evidence, 1, true),
                               graph.intScalar(MultilingualModelSet::slotOf(MultilingualModelSet::freshTokenId))),
                   f32);
    // Only frames that are both late and won by the fresh slot become silent. This happens before
    // burstContext, so such a frame never starts a burst.
    evidence = graph.select(graph.mul(freshWins, graph.reshape(late, {1, 1, 1})), tone.silent(evidence), evidence);

    // The first 3 values of the upper channel half hold the burst context carried from the chunk
    // before; storeInto writes the new 3 back below.
    const auto carryIn = graph.reshape(head(graph, channel, 3), {1, 3, 1});
    const auto burst = tone.burstContext(evidence, frames, carryIn, transparentSlots());
    UpperLayers upper;
    // Both outputs come from the same evidence and burst. Only the width (64 or 640) and the
    // layout differ, so "encoded" and "encoder_proj" describe the same frames.
    upper.encoded = tone.hidden(evidence, burst, width, tone::HiddenLayout::channelsFirst);
    upper.projected = tone.hidden(evidence, burst, projection, tone::HiddenLayout::timeFirst);
    // Lengths subtract the pre-encoded cache again: 9 - 1 = 8 frames are carried context, not
    // chunk.
    const auto validMel = graph.sub(graph.cast(preEncodedLength, f32),
                                    graph.scalar(static_cast<float>(MultilingualModelSet::preEncodeCache - 1)));
    // For 560 ms: mel_length 65 -> pre-encoded 64 -> 64 - 8 = 56 -> floor(56 / 8) = 7 encoder
    // frames. A shorter chunk rounds down, for example 61 -> 60 - 8 = 52 -> 6.
    upper.encodedLength = graph.cast(graph.floor(graph.div(validMel, graph.scalar(static_cast<float>(pooling)))), i32);
    upper.channelOut = storeInto(graph, channel, burst.carryOut, 3, half(MultilingualModelSet::cacheChannelShape()));
    const auto lastFrame = graph.reshape(graph.slice(upper.encoded, {2}, {frames - 1}, {frames}), {width});
    // 65 values go into the time half: the prompt id as a float, then the 64 channels of the last
    // encoded frame.
    upper.timeOut = storeInto(graph, time, graph.concat({graph.reshape(graph.cast(promptId, f32), {1}), lastFrame}, 0),
                              width + 1, half(MultilingualModelSet::cacheTimeShape()));
    // Counts chunks since fresh caches; this count is what makes the fresh tone late above.
    upper.cacheLenOut = graph.add(cacheLen, graph.intLiteral({1}, {1}));
    return upper;
}

struct EncoderInputs {
    GraphTensor mel;
    GraphTensor melLength;
};

// The single encoders and the front-end piece share this input pair: "mel" [1, 128, total] and
// "mel_length" [1].
EncoderInputs melInputs(GraphBuilder& graph, const Geometry& geometry) {
    return {graph.addInput("mel", f32, {1, mels, geometry.total()}), graph.addInput("mel_length", i32, {1})};
}

// The whole encoder in one graph: caches as inputs ("encoder") or as
// declared states ("encoder_v2").
void buildEncoder(GraphBuilder& graph, const Geometry& geometry, bool stateful, const MultilingualSetOptions& options) {
    ToneGraph tone(graph);
    const auto channelShape = MultilingualModelSet::cacheChannelShape();
    const auto timeShape = MultilingualModelSet::cacheTimeShape();
    const auto inputs = melInputs(graph, geometry);
    GraphTensor channel, time;
    // The stateful variant declares the caches as model states and reads them before any stage
    // runs. The other variant takes them as ordinary inputs.
    if (stateful) {
        graph.addState("cache_channel", f32, channelShape);
        graph.addState("cache_time", f32, timeShape);
        channel = graph.readState("cache_channel");
        time = graph.readState("cache_time");
    } else {
        channel = graph.addInput("cache_channel", f32, channelShape);
        time = graph.addInput("cache_time", f32, timeShape);
    }
    const auto cacheLen = graph.addInput("cache_len", i32, {1});
    const auto promptId = graph.addInput("prompt_id", i32, {1});
    // 4 cache layers. The lower stage owns layers 0 ... 1 and the upper stage owns 2 ... 3,
    // matching the halved shapes in the split pieces.
    const std::int64_t layers = channelShape[1];
    const auto lowerHalf = [&](const GraphTensor& cache) { return graph.slice(cache, {1}, {0}, {layers / 2}); };
    const auto upperHalf = [&](const GraphTensor& cache) { return graph.slice(cache, {1}, {layers / 2}, {layers}); };

    const auto front = frontEnd(graph, geometry, inputs.mel, inputs.melLength);
    const auto lower = lowerLayers(graph, tone, geometry, front.preEncoded, lowerHalf(channel), lowerHalf(time));
    const auto upper = upperLayers(graph, tone, geometry, lower.hidden, front.preEncodedLength, upperHalf(channel),
                                   upperHalf(time), cacheLen, promptId);
    graph.addOutput("encoded", upper.encoded);
    graph.addOutput("encoded_length", upper.encodedLength);
    graph.addOutput("encoder_proj", graph.cast(upper.projected, options.encoderProjType));
    // The lower half is joined first so that each layer returns to its own index along axis 1.
    const auto channelOut = graph.concat({lower.channelOut, upper.channelOut}, 1);
    const auto timeOut = graph.concat({lower.timeOut, upper.timeOut}, 1);
    // States are written only after every output has been defined, from values computed from the
    // states read at the start.
    if (stateful) {
        graph.writeState("cache_channel", channelOut);
        graph.writeState("cache_time", timeOut);
    } else {
        graph.addOutput("cache_channel_out", channelOut);
        graph.addOutput("cache_time_out", timeOut);
    }
    graph.addOutput("cache_len_out", upper.cacheLenOut);
}

// Runs only the front end, giving the same "pre_encoded" as the single encoder computes
// internally.
void buildFrontEndPiece(GraphBuilder& graph, const Geometry& geometry) {
    const auto inputs = melInputs(graph, geometry);
    const auto front = frontEnd(graph, geometry, inputs.mel, inputs.melLength);
    graph.addOutput("pre_encoded", front.preEncoded);
    graph.addOutput("pre_encoded_length", front.preEncodedLength);
}

void buildLowerPiece(GraphBuilder& graph, const Geometry& geometry) {
    ToneGraph tone(graph);
    // Inputs take the shapes the front end gives: pre_encoded has total - 1 frames, and the caches
    // are halves, [1, 2, 8, 64] and [1, 2, 64, 8].
    const auto preEncoded = graph.addInput("pre_encoded", f32, {1, mels, geometry.total() - 1});
    graph.addInput("pre_encoded_length", i32, {1});
    const auto channel = graph.addInput("cache_channel", f32, half(MultilingualModelSet::cacheChannelShape()));
    const auto time = graph.addInput("cache_time", f32, half(MultilingualModelSet::cacheTimeShape()));
    graph.addInput("cache_len", i32, {1});
    const auto lower = lowerLayers(graph, tone, geometry, preEncoded, channel, time);
    graph.addOutput("hidden", lower.hidden);
    graph.addOutput("cache_channel_out", lower.channelOut);
    graph.addOutput("cache_time_out", lower.timeOut);
}

void buildUpperPiece(GraphBuilder& graph, const Geometry& geometry) {
    ToneGraph tone(graph);
    // "hidden" has one column per encoder frame, for example [1, 64, 28] for the 2240 ms split
    // chunk.
    const auto hidden = graph.addInput("hidden", f32, {1, width, geometry.frames()});
    const auto preEncodedLength = graph.addInput("pre_encoded_length", i32, {1});
    const auto channel = graph.addInput("cache_channel", f32, half(MultilingualModelSet::cacheChannelShape()));
    const auto time = graph.addInput("cache_time", f32, half(MultilingualModelSet::cacheTimeShape()));
    const auto cacheLen = graph.addInput("cache_len", i32, {1});
    const auto promptId = graph.addInput("prompt_id", i32, {1});
    const auto upper = upperLayers(graph, tone, geometry, hidden, preEncodedLength, channel, time, cacheLen, promptId);
    graph.addOutput("encoded", upper.encoded);
    graph.addOutput("encoded_length", upper.encodedLength);
    graph.addOutput("cache_channel_out", upper.channelOut);
    graph.addOutput("cache_time_out", upper.timeOut);
    graph.addOutput("cache_len_out", upper.cacheLenOut);
}

// --- Decode models --------------------------------------------------------

tone::CountingNetworkNames countingNames(const MultilingualSetOptions& options) {
    // Sets the input and output names of the counting network; names not set here keep their
    // defaults.
    tone::CountingNetworkNames names;
    names.targets = "token";
    names.targetLength = "token_length";
    names.decoder = "decoder_out";
    // A state output left out goes under a name no reader asks for.
    if (options.missingStateOutput == names.hOut) names.hOut += "_unused";
    if (options.missingStateOutput == names.cOut) names.cOut += "_unused";
    return names;
}

// Builds the counting network on the vocabulary's slot table, with the tags and the weak token
// transparent. It returns the decoder step that the fused models feed into the joint.
GraphTensor countingNetwork(GraphBuilder& graph, const MultilingualSetOptions& options) {
    return tone::CountingPredictionNetwork::build(
        graph, 2,
        tone::CountingPredictionNetwork::slotTable(MultilingualModelSet::vocabulary(), MultilingualModelSet::blankId),
        countingNames(options), transparentSlots());
}

// The joint function: float32 logits [1, F, 41] over every id of F encoder
// steps [1, H, F] against the prediction network's projection.
GraphTensor jointLogits(GraphBuilder& graph, ToneGraph& tone, const GraphTensor& step, std::int64_t stepWidth,
                        const GraphTensor& decoderStep, const MultilingualSetOptions& options,
                        std::int64_t frames = 1) {
    // Settings shared by every joint: a token needs its burst before it, the weak slot loses by
    // weakMargin, and there is one logit column per id plus the blank.
    tone::JointHeadSettings settings;
    settings.vocabulary = &MultilingualModelSet::vocabulary();
    settings.blankId = MultilingualModelSet::blankId;
    settings.decoderStep = decoderStep;
    settings.requireBurstBefore = true;
    settings.transparentSlots = transparentSlots();
    settings.weakSlots = {MultilingualModelSet::slotOf(MultilingualModelSet::weakTokenId)};
    settings.weakMargin = MultilingualModelSet::weakMargin;
    settings.quietLosers = true;
    settings.vocabularySize = logitColumns;
    settings.frames = frames;
    auto logits = tone.jointHead(step, stepWidth, settings).vocabularyLogits;
    // Adds -1000 to the blank column only. The [1, 1, 41] literal broadcasts over every frame, so
    // the blank never wins an argmax.
    if (options.neverBlank) {
        std::vector<float> lowered(static_cast<std::size_t>(logitColumns), 0.0f);
        lowered.back() = -1000.0f;
        logits = graph.add(logits, graph.literal({1, 1, logitColumns}, lowered));
    }
    return logits;
}

void buildDecoder(GraphBuilder& graph, const MultilingualSetOptions& options) { countingNetwork(graph, options); }

void buildJoint(GraphBuilder& graph, const MultilingualSetOptions& options) {
    ToneGraph tone(graph);
    const auto step = graph.addInput("encoder", f32, {1, width, 1});
    const auto decoderStep = graph.addInput("decoder", f32, {1, decoderWidth, 1});
    graph.addOutput("logits",
                    graph.cast(jointLogits(graph, tone, step, width, decoderStep, options), options.logitsType));
}

void buildDecoderJoint(GraphBuilder& graph, bool argmax, const MultilingualSetOptions& options) {
    ToneGraph tone(graph);
    const auto decoderStep = countingNetwork(graph, options);
    const auto step = graph.addInput("encoder", f32, {1, width, 1});
    const auto logits = jointLogits(graph, tone, step, width, decoderStep, options);
    // With emptyTokenId, slicing axis 2 from 0 to 0 turns the [1, 1, 1] argmax into [1, 1, 0];
    // otherwise the argmax keeps its [1, 1, 1] shape.
    if (argmax && options.emptyTokenId)
        graph.addOutput("token_id", graph.slice(graph.argmax(logits, -1, true), {2}, {0}, {0}));
    else if (argmax)
        graph.addOutput("token_id", graph.argmax(logits, -1, true));
    else
        graph.addOutput("logits", graph.cast(logits, options.logitsType));
}

void buildDecoderJointNoEncProj(GraphBuilder& graph, const MultilingualSetOptions& options) {
    ToneGraph tone(graph);
    const auto decoderStep = countingNetwork(graph, options);
    // "encoder_proj" is frame-major [1, 1, 640]. The transpose gives the [1, 640, 1] channel-first
    // step that jointLogits expects, with a step width of 640.
    const auto row = graph.addInput("encoder_proj", f32, {1, 1, projection});
    const auto step = graph.transpose(row, {0, 2, 1});
    graph.addOutput("logits",
                    graph.cast(jointLogits(graph, tone, step, projection, decoderStep, options), options.logitsType));
}

void buildBatchedJoint(GraphBuilder& graph, const MultilingualSetOptions& options) {
    // A batch of zero or fewer frames throws before any input is declared.
    if (options.batchedFrames < 1)
        throw tone::ToneSpeechError("a batched joint of " + std::to_string(options.batchedFrames) + " frames");
    ToneGraph tone(graph);
    const std::int64_t frames = options.batchedFrames;
    const auto rows = graph.addInput("encoder_proj", f32, {1, frames, projection});
    const auto decoderStep = graph.addInput("decoder", f32, {1, decoderWidth, 1});
    // Every frame of the window through one joint, side by side.
    const auto steps = graph.transpose(rows, {0, 2, 1});  // [1, 640, K]
    const auto logits = jointLogits(graph, tone, steps, projection, decoderStep, options, frames);
    // The [1, K, 41] logits get a unit axis, for example [1, 4, 1, 41] with the default 4 frames.
    graph.addOutput("logits", graph.cast(graph.reshape(logits, {1, frames, 1, logitColumns}), options.logitsType));
}

void buildPreprocessor(GraphBuilder& graph, const Geometry& geometry) {
    // 160 samples per 10 ms mel frame at 16 kHz: 56 frames -> 8960 samples. The "mel" output is a
    // copy of that audio.
    const auto audio = graph.addInput("audio_signal", f32, {1, geometry.chunk * 160});
    graph.addOutput("mel", copyOf(graph, audio));
}

// Picks the graph from a model name; every name listed in decodeModels(), splitPieces() and the
// encoders is handled, and any other name throws.
void buildModel(GraphBuilder& graph, const std::string& name, const Geometry& geometry,
                const MultilingualSetOptions& options) {
    if (name == "encoder") return buildEncoder(graph, geometry, false, options);
    if (name == "encoder_v2") return buildEncoder(graph, geometry, true, options);
    if (name == "encoder_frontend") return buildFrontEndPiece(graph, geometry);
    if (name == "encoder_body_0_11") return buildLowerPiece(graph, geometry);
    if (name == "encoder_body_12_23") return buildUpperPiece(graph, geometry);
    if (name == "decoder") return buildDecoder(graph, options);
    if (name == "joint") return buildJoint(graph, options);
    if (name == "decoder_joint") return buildDecoderJoint(graph, false, options);
    if (name == "decoder_joint_argmax") return buildDecoderJoint(graph, true, options);
    if (name == "decoder_joint_noencproj") return buildDecoderJointNoEncProj(graph, options);
    if (name == "joint_noencproj_batched") return buildBatchedJoint(graph, options);
    if (name == "preprocessor") return buildPreprocessor(graph, geometry);
    throw tone::ToneSpeechError("the multilingual set has no model \"" + name + "\"");
}

// Writes one item at `path` (its name is the path's file name).
void writeItem(const fs::path& path, int chunkMs, const MultilingualSetOptions& options) {
    // The file name alone decides the item. The folder part of the path only says where it goes.
    const std::string name = path.filename().string();
    // Parent folders are created first, so an item can be written into a subfolder that does not
    // exist yet.
    fs::create_directories(path.parent_path());
    // metadataJson rechecks the chunk length; tokenizerJson does not depend on it.
    if (name == "metadata.json") return writeText(path, MultilingualModelSet::metadataJson(chunkMs));
    if (name == "tokenizer.json") return writeText(path, MultilingualModelSet::tokenizerJson(options));
    const std::string extension = path.extension().string();
    // Every other item must be a model bundle. "joint.mlpackage" builds "joint" as a package,
    // while "joint.txt" throws.
    if (extension != ".mlmodelc" && extension != ".mlpackage")
        throw tone::ToneSpeechError("the multilingual set has no item \"" + name + "\"");
    GraphBuilder graph;
    // Geometry comes from the chunk length, so an unknown length throws here too, even for a model
    // that ignores geometry.
    buildModel(graph, path.stem().string(), Geometry{chunkMelFrames(chunkMs)}, options);
    if (extension == ".mlmodelc")
        graph.writeCompiled(path);
    else
        graph.writePackage(path);
}

// Swaps a compiled bundle's extension for a package: "encoder.mlmodelc" -> "encoder.mlpackage".
std::string packageOf(const std::string& item) { return fs::path(item).replace_extension(".mlpackage").string(); }

}  // namespace

// Built once, on the first call, from the table entries with a slot ≥ 0; unspoken pieces such as
// id 6 are left out.
const tone::ToneVocabulary& MultilingualModelSet::vocabulary() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        for (const Piece& piece : table)
            if (piece.slot >= 0) tokens.push_back({piece.id, piece.text, piece.slot});
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

// Linear search of the vocabulary. An unspoken id such as 19, or the blank 40, has no slot and
// throws.
int MultilingualModelSet::slotOf(std::int32_t tokenId) {
    for (const tone::ToneToken& token : vocabulary().tokens())
        if (token.tokenId == tokenId) return token.slot;
    throw tone::ToneSpeechError("token id " + std::to_string(tokenId) + " is not spoken");
}

// Removes the tag slots 9 ... 11, the weak slot 12 and the fresh slot 13 from the vocabulary,
// leaving slots 14 ... 30 in ascending order (17 slots).
std::vector<int> MultilingualModelSet::scriptSlots() {
    const std::vector<int> left{slotOf(englishTagId), slotOf(germanTagId), slotOf(japaneseTagId), slotOf(weakTokenId),
                                slotOf(freshTokenId)};
    std::vector<int> slots;
    for (const tone::ToneToken& token : vocabulary().tokens())
        if (std::find(left.begin(), left.end(), token.slot) == left.end()) slots.push_back(token.slot);
    std::sort(slots.begin(), slots.end());
    return slots;
}

// Every table entry plus "<blank>" at blankId, 41 entries, ordered by id; built once on the first
// call.
const std::map<std::int64_t, std::string>& MultilingualModelSet::pieces() {
    static const std::map<std::int64_t, std::string> pieces = [] {
        std::map<std::int64_t, std::string> all;
        for (const Piece& piece : table) all[piece.id] = piece.text;
        all[blankId] = "<blank>";
        return all;
    }();
    return pieces;
}

// The chunk length is checked first. 1120 ms gives chunk_mel_frames 112 and total_mel_frames 121.
std::string MultilingualModelSet::metadataJson(int chunkMs) {
    const Geometry geometry{chunkMelFrames(chunkMs)};
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " + std::to_string(geometry.chunk) +
           ", \"chunk_ms\": " + std::to_string(chunkMs) + ", \"pre_encode_cache\": " + std::to_string(preEncodeCache) +
           ", \"total_mel_frames\": " + std::to_string(geometry.total()) +
           ", \"vocab_size\": " + std::to_string(vocabSize) + ", \"blank_idx\": " + std::to_string(blankId) +
           ", \"encoder_dim\": " + std::to_string(encoderWidth) +
           ", \"decoder_hidden\": 640, \"decoder_layers\": 2, \"cache_channel_shape\": " +
           shapeText(cacheChannelShape()) + ", \"cache_time_shape\": " + shapeText(cacheTimeShape()) +
           ", \"num_prompts\": 4, \"default_prompt_id\": 0, \"prompt_dictionary\": {\"auto\": 0, \"en\": 1, \"de\": 2, "
           "\"ja\": 3}, \"lang_tag_token_ids\": [" +
           std::to_string(englishTagId) + ", " + std::to_string(germanTagId) + ", " + std::to_string(japaneseTagId) +
           "]}\n";
}

std::string MultilingualModelSet::tokenizerJson(const MultilingualSetOptions& options) {
    // A copy of the cached map, so the option below never changes pieces() itself.
    auto all = pieces();
    // Overwrites the id's own piece. With id 5, both 5 and 40 read "<blank>".
    if (options.duplicateBlankId) all[*options.duplicateBlankId] = "<blank>";
    std::string json = "{";
    bool first = true;
    // Ids come out in ascending numeric order, because the map is ordered on integers; each id is
    // written as a JSON string key.
    for (const auto& [id, piece] : all) {
        json += (first ? "" : ", ") + tone::ModelSetWriter::jsonString(std::to_string(id)) + ": " +
                tone::ModelSetWriter::jsonString(piece);
        first = false;
    }
    return json + "}\n";
}

// The six decode model names, one for each branch of buildModel after the encoders and the split
// pieces.
const std::vector<std::string>& MultilingualModelSet::decodeModels() {
    static const std::vector<std::string> names{"decoder",
                                                "joint",
                                                "decoder_joint",
                                                "decoder_joint_argmax",
                                                "decoder_joint_noencproj",
                                                "joint_noencproj_batched"};
    return names;
}

const std::vector<std::string>& MultilingualModelSet::splitPieces() {
    static const std::vector<std::string> names{"encoder_frontend", "encoder_body_0_11", "encoder_body_12_23"};
    return names;
}

// Ten items: metadata, tokenizer, preprocessor, encoder and the six decode models, all compiled.
std::vector<std::string> MultilingualModelSet::variantItems() {
    std::vector<std::string> items{"metadata.json", "tokenizer.json", "preprocessor.mlmodelc", "encoder.mlmodelc"};
    for (const std::string& name : decodeModels()) items.push_back(name + ".mlmodelc");
    return items;
}

void MultilingualModelSet::writeFolder(const fs::path& folder, int chunkMs, const std::vector<std::string>& items,
                                       const MultilingualSetOptions& options) {
    // Validates the chunk length before the file system is touched, so an unknown length leaves
    // `folder` as it was.
    chunkMelFrames(chunkMs);
    fs::path staging = folder;
    staging += ".building";
    // Clears any staging folder left behind by an earlier run, so items never mix with old ones.
    fs::remove_all(staging);
    fs::create_directories(staging);
    try {
        for (const std::string& item : items) writeItem(staging / item, chunkMs, options);
    } catch (...) {
        // The overload with an error code does not throw, so a cleanup failure cannot hide the
        // error that is being rethrown.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw;
    }
    // The old folder is removed only after every item was written, and the staged one then takes
    // its name.
    fs::remove_all(folder);
    fs::rename(staging, folder);
}

// The served repository is built inside the ModelSetWriter's staging folder and committed only at
// the end; a throw before that skips commit. The local variant folders are written with
// writeFolder.
void MultilingualModelSet::writeAll(const fs::path& modelsRoot, const fs::path& variantsRoot) {
    tone::ModelSetWriter set(modelsRoot, sonvex::Repo::nemotronMultilingual);
    for (const int chunkMs : chunkLengths) {
        // Both families are written with the same calls and the same default options, so their
        // folders differ only in path.
        for (const bool latin : {true, false}) {
            const fs::path sub = fs::path(familyFolder(latin)) / chunkFolder(chunkMs);
            std::vector<std::string> items = variantItems();
            // Each of the eight compiled items gets a package beside it, for 18 items per served
            // folder.
            for (const std::string& item : variantItems())
                if (fs::path(item).extension() == ".mlmodelc") items.push_back(packageOf(item));
            for (const std::string& item : items) writeItem(set.staging() / sub / item, chunkMs, {});

            // Local folders hold the ten variant items plus the stateful encoder compiled and the
            // single encoder as a package.
            std::vector<std::string> local = variantItems();
            local.push_back("encoder_v2.mlmodelc");
            local.push_back("encoder.mlpackage");
            writeFolder(variantsRoot / sub, chunkMs, local);
        }
        for (const char* item : {"encoder_v2.mlmodelc", "encoder_v2.mlpackage"})
            writeItem(set.staging() / "encoder-v2" / chunkFolder(chunkMs) / item, chunkMs, {});
    }
    std::vector<std::string> split;
    // The split pieces exist only for splitChunkMs (2240 ms). The served folder gets both forms,
    // and the local one only the compiled bundles.
    const fs::path splitFolder = fs::path("encoder-split") / chunkFolder(splitChunkMs);
    for (const std::string& piece : splitPieces()) {
        split.push_back(piece + ".mlmodelc");
        writeItem(set.staging() / splitFolder / (piece + ".mlmodelc"), splitChunkMs, {});
        writeItem(set.staging() / splitFolder / (piece + ".mlpackage"), splitChunkMs, {});
    }
    writeFolder(variantsRoot / splitFolder, splitChunkMs, split);
    set.commit();
}

}  // namespace korvane::tools
