/*
 * Builds the streaming model sets: three end-of-utterance (EOU) sizes and three Nemotron chunk
 * geometries, plus four Nemotron variants under a separate root. Each encoder puts carried cache
 * frames in front of the new window and merges the seam frame's halves. It then judges the slot
 * evidence at the pooling stride and returns updated caches for the next call, so callers must
 * feed the outputs of one window back as the inputs of the next. Decoder, joint and fused bundles
 * share one counting prediction network and vocabulary, and each set ends with a token map and a
 * commit.
 */
#include "Tools/StreamingModels/StreamingModelSet.hpp"

#include <map>
#include <string>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/CacheAwareGraph.hpp"
#include "Tools/ToneSpeech/CountingPredictionNetwork.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;
using sonvex::Repo;
namespace fs = std::filesystem;
using tone::cache_aware::addPowers;
using tone::cache_aware::copyOf;
using tone::cache_aware::head;
using tone::cache_aware::judgedEvidence;
using tone::cache_aware::storeInto;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;
constexpr std::int64_t width = StreamingModelSet::encoderWidth;
constexpr std::int64_t mels = 128;
constexpr std::int64_t decoderWidth = tone::CountingPredictionNetwork::width;

// Pieces in slot order; both vocabularies index this array by slot, so neither may use more than
// its 31 entries.
const char* const pieces[] = {"\u2581the", "\u2581a",   "\u2581cat", "\u2581dog", "\u2581sat", "\u2581on", "\u2581mat",
                              "\u2581red", "\u2581sun", "\u2581and", "\u2581of",  "\u2581to",  "\u2581in", "\u2581it",
                              "\u2581is",  "\u2581was", "\u2581he",  "\u2581she", "s",         "ed",       "ing",
                              "er",        "ly",        "al",        "en",        "th",        ".",        "?",
                              "!",         ",",         "\u2581we"};

// Per-repository window geometry: mel frames per window, encoder pooling stride, decoded frames
// per window, and the length of the carried pre-cache.
struct EouSize {
    Repo repo;
    std::int64_t melFrames;
    std::int64_t pooling;
    std::int64_t validOutputLen;
    std::int64_t preCacheSize;
};

const std::vector<EouSize>& eouSizes() {
    static const std::vector<EouSize> sizes{{Repo::parakeetEou160, 17, 4, 2, 16},
                                            {Repo::parakeetEou320, 64, 8, 4, 9},
                                            {Repo::parakeetEou1280, 129, 8, 16, 16}};
    return sizes;
}

// Trace for the 160 set (17, 4, 2, 16): the context is 32 frames, 5 frames are judged from context
// frame 15 on, the first 2 are decoded, and the pre-cache shifts by 8.
void buildEouEncoder(GraphBuilder& graph, const EouSize& size) {
    tone::ToneGraph tone(graph);
    const std::vector<std::int64_t> channelShape{17, 1, 70, 512};
    const std::vector<std::int64_t> timeShape{17, 1, 512, 8};
    const std::int64_t melFrames = size.melFrames;
    const std::int64_t cached = size.preCacheSize;
    const auto mel = graph.addInput("audio_signal", f32, {1, mels, melFrames});
    graph.addInput("audio_length", i32, {1});
    const auto preCache = graph.addInput("pre_cache", f32, {1, mels, cached});
    const auto channel = graph.addInput("cache_last_channel", f32, channelShape);
    const auto time = graph.addInput("cache_last_time", f32, timeShape);
    const auto channelLength = graph.addInput("cache_last_channel_len", i32, {1});

    // The pre-cache ends with the window's first mel frame as the window
    // before saw it: whole where windows overlap, else the half before the
    // seam, which joins the window's own half after it. The context is then
    // the stream's mel from `cached` frames before the window on.
    const auto rest = graph.slice(mel, {2}, {1}, {melFrames});
    // Only the 1280 set (valid length 16) merges the pre-cache's last frame with the window's
    // first frame. The other sets keep the pre-cache frame as it is and drop the window's first
    // frame.
    const auto seam = size.validOutputLen == 16 ? addPowers(graph, graph.slice(preCache, {2}, {cached - 1}, {cached}),
                                                            graph.slice(mel, {2}, {0}, {1}))
                                                : graph.slice(preCache, {2}, {cached - 1}, {cached});
    const auto context = graph.concat({graph.slice(preCache, {2}, {0}, {cached - 1}), seam, rest}, 2);
    // cached - 1 pre-cache frames, one seam frame and melFrames - 1 window frames.
    const std::int64_t length = cached + melFrames - 1;
    // Every decoded frame needs its neighbours: the 1280 ms window, which
    // has no look-ahead, decides the frames from the one before it on.
    const std::int64_t delay = size.validOutputLen == 16 ? 1 : 0;
    // Frames judged are the window's frames at the pooling stride, rounded up, less the delay. For
    // the 1280 set, (129 + 7) / 8 - 1 = 16; for the 320 set, (64 + 7) / 8 = 8.
    const std::int64_t frames = (melFrames + size.pooling - 1) / size.pooling - delay;
    // The start moves back one pooling stride when delayed: 15 - 8 = 7 for the 1280 set, and 8 for
    // the 320 set.
    const auto evidence =
        judgedEvidence(graph, tone, context, length, cached - 1 - delay * size.pooling, size.pooling, frames);

    // The burst carry lives in the first three values of the time cache.
    const auto carryIn = graph.reshape(head(graph, time, 3), {1, 3, 1});
    // The frames after the decoded ones are look-ahead the next window
    // decodes: the carry stops at the last decoded frame.
    const auto decoded = graph.slice(evidence, {2}, {0}, {size.validOutputLen});
    // Two burst passes share one carry-in. The decoded-only pass supplies the carry stored for the
    // next window, and the full pass over every judged frame feeds the hidden output.
    const auto carried = tone.burstContext(decoded, size.validOutputLen, carryIn, {StreamingModelSet::eouSlot});
    const auto burst = tone.burstContext(evidence, frames, carryIn, {StreamingModelSet::eouSlot});
    graph.addOutput("encoded_output", tone.hidden(evidence, burst, width, tone::HiddenLayout::channelsFirst));
    const std::int64_t shiftFrames = size.validOutputLen * size.pooling;
    // Shifts the context by the decoded frames times the stride: for the 320 set, context frames
    // 32 to 41 become the next pre-cache.
    graph.addOutput("new_pre_cache", graph.slice(context, {2}, {shiftFrames}, {shiftFrames + cached}));
    // The channel cache passes through unchanged.
    graph.addOutput("new_cache_last_channel", copyOf(graph, channel));
    graph.addOutput("new_cache_last_time", storeInto(graph, time, carried.carryOut, 3, timeShape));
    // The channel length grows by one on each call.
    graph.addOutput("new_cache_last_channel_len", graph.add(channelLength, graph.intLiteral({1}, {1})));
}

// vocabularySize 0 is used for the EOU joints, which output "token_id", and blank + 1 for the
// Nemotron joints, which output logits.
tone::JointHeadSettings jointSettings(const tone::ToneVocabulary& vocabulary, std::int32_t blankId,
                                      const GraphTensor& decoderStep, std::int64_t vocabularySize) {
    tone::JointHeadSettings settings;
    settings.vocabulary = &vocabulary;
    settings.blankId = blankId;
    settings.decoderStep = decoderStep;
    settings.requireBurstBefore = true;
    settings.vocabularySize = vocabularySize;
    return settings;
}

void writeEouSet(const fs::path& root, const EouSize& size) {
    const auto& vocabulary = StreamingModelSet::eouVocabulary();
    const auto slots = tone::CountingPredictionNetwork::slotTable(vocabulary, StreamingModelSet::eouBlankId);
    tone::ModelSetWriter set(root, size.repo);

    GraphBuilder encoder;
    buildEouEncoder(encoder, size);
    set.writeBundle("streaming_encoder.mlmodelc", encoder);

    // The network speaks through the last of two columns; the first holds
    // a fresh network's projection, so reading it loses every token after
    // the first.
    GraphBuilder decoder;
    tone::CountingNetworkNames decoderNames;
    decoderNames.decoder = "projection";
    const auto projection = tone::CountingPredictionNetwork::build(decoder, 1, slots, decoderNames);
    // The zeroed copy gives the first column the projection's shape without its values; the two
    // columns are concatenated on axis 2.
    decoder.addOutput("decoder", decoder.concat({decoder.mul(projection, decoder.scalar(0.0f)), projection}, 2));
    set.writeBundle("decoder.mlmodelc", decoder);

    GraphBuilder joint;
    tone::ToneGraph jointTone(joint);
    const auto step = joint.addInput("encoder_step", f32, {1, width, 1});
    const auto decoderStep = joint.addInput("decoder_step", f32, {1, decoderWidth, 1});
    joint.addOutput(
        "token_id",
        jointTone.jointHead(step, width, jointSettings(vocabulary, StreamingModelSet::eouBlankId, decoderStep, 0))
            .tokenId);
    set.writeBundle("joint_decision.mlmodelc", joint);

    GraphBuilder fused;
    tone::ToneGraph fusedTone(fused);
    tone::CountingNetworkNames fusedNames;
    // With no target-length input, the fused graph feeds its projection directly into the joint
    // head.
    fusedNames.targetLength = std::nullopt;
    fusedNames.decoder = "projection";
    const auto fusedProjection = tone::CountingPredictionNetwork::build(fused, 1, slots, fusedNames);
    const auto fusedStep = fused.addInput("encoder_step", f32, {1, width, 1});
    fused.addOutput(
        "token_id",
        fusedTone
            .jointHead(fusedStep, width, jointSettings(vocabulary, StreamingModelSet::eouBlankId, fusedProjection, 0))
            .tokenId);
    set.writeBundle("decoder_joint_decision_fused.mlmodelc", fused);

    // The map keeps the token ids in order in the written object.
    std::map<std::int64_t, std::string> vocab;
    for (const auto& token : vocabulary.tokens()) vocab[token.tokenId] = token.piece;
    set.writeVocabularyObject("vocab.json", vocab);
    set.commit();
}

// A chunk geometry: carried mel frames and cache shapes default to the catalogue's sizes, and the
// total input is the chunk plus 9 pre-encode frames (224 + 9 = 233).
struct NemotronGeometry {
    Repo repo;
    std::int64_t chunkMelFrames;
    std::int64_t chunkMs;
    std::vector<std::int64_t> channelShape{1, 2, 4, 64};
    std::vector<std::int64_t> timeShape{1, 2, 64, 8};
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames() const { return chunkMelFrames + preEncodeCache; }
};

// Variant switches; the defaults write the catalogue set as it stands.
struct NemotronDepartures {
    bool deadEncoder = false;
    bool halfLogits = false;
    bool withMetadata = true;
    bool withFused = true;
};

// Formats a shape as JSON, such as {1, 2, 4, 64} to "[1, 2, 4, 64]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t index = 0; index < shape.size(); ++index)
        text += (index ? ", " : "") + std::to_string(shape[index]);
    return text + "]";
}

void buildNemotronEncoder(GraphBuilder& graph, const NemotronGeometry& geometry, bool dead) {
    tone::ToneGraph tone(graph);
    const std::int64_t total = geometry.totalMelFrames();
    const std::int64_t pre = geometry.preEncodeCache;
    const std::int64_t chunk = geometry.chunkMelFrames;
    // One encoded frame for each eight mel frames of the chunk: 28 for 224, 7 for 56.
    const std::int64_t frames = chunk / 8;
    const auto mel = graph.addInput("mel", f32, {1, mels, total});
    graph.addInput("mel_length", i32, {1});
    const auto channel = graph.addInput("cache_channel", f32, geometry.channelShape);
    const auto time = graph.addInput("cache_time", f32, geometry.timeShape);
    const auto length = graph.addInput("cache_len", i32, {1});

    // The stream's mel around the chunk: eight frames of the chunk before
    // kept in the time cache, the carried frames (the last eight of the
    // chunk before and the half of the seam frame before the seam, which
    // joins the chunk's own half after it), then the chunk. Each frame is
    // judged beside both neighbours, so the chunk decides the frames from
    // the one before it on and leaves its last frame to the next chunk: a
    // lost mel cache loses the frame before, and a burst across the seam
    // starts again.
    const auto kept = graph.reshape(head(graph, time, 8 * mels), {1, mels, 8});
    // Merges the last pre-encode frame (pre - 1) with the chunk's first frame (pre) into the
    // single seam frame.
    const auto seam =
        addPowers(graph, graph.slice(mel, {2}, {pre - 1}, {pre}), graph.slice(mel, {2}, {pre}, {pre + 1}));
    // The context is 8 kept frames, pre - 1 pre-encode frames, the seam frame, then total - pre -
    // 1 chunk frames; for 224 that makes 240 frames.
    const auto context =
        graph.concat({kept, graph.slice(mel, {2}, {0}, {pre - 1}), seam, graph.slice(mel, {2}, {pre + 1}, {total})}, 2);
    const std::int64_t contextLength = 8 + total - 1;
    // The seam's position in the context; judging starts eight frames before it, at stride 8.
    const std::int64_t seamAt = 8 + pre - 1;
    const auto evidence = judgedEvidence(graph, tone, context, contextLength, seamAt - 8, 8, frames);

    // The burst carry is kept in the first three values of the channel cache.
    const auto carryIn = graph.reshape(head(graph, channel, 3), {1, 3, 1});
    const auto burst = tone.burstContext(evidence, frames, carryIn);
    auto encoded = tone.hidden(evidence, burst, width, tone::HiddenLayout::channelsFirst);
    // The dead variant zeroes only "encoded"; the caches and the evidence still update.
    if (dead) encoded = graph.mul(encoded, graph.scalar(0.0f));
    graph.addOutput("encoded", encoded);
    graph.addOutput("cache_channel_out", storeInto(graph, channel, burst.carryOut, 3, geometry.channelShape));
    // Stores mel frames total - 16 to total - 8 as the next chunk's eight kept frames.
    graph.addOutput("cache_time_out", storeInto(graph, time, graph.slice(mel, {2}, {total - 16}, {total - 8}), 8 * mels,
                                                geometry.timeShape));
    graph.addOutput("cache_len_out", graph.add(length, graph.intLiteral({1}, {1})));
    graph.addOutput("encoder_evidence", evidence);
}

fs::path writeNemotronSet(const fs::path& root, const NemotronGeometry& geometry,
                          const NemotronDepartures& departures = {}) {
    const auto& vocabulary = StreamingModelSet::nemotronVocabulary();
    const std::int32_t blank = StreamingModelSet::nemotronBlankId;
    const auto slots = tone::CountingPredictionNetwork::slotTable(vocabulary, blank);
    // Only the joint logits change type; the encoder outputs stay f32.
    const auto logitsType = departures.halfLogits ? MLMultiArrayDataType::float16 : f32;
    tone::ModelSetWriter set(root, geometry.repo);

    // The metadata JSON is written by hand from fixed values and the geometry's fields.
    if (departures.withMetadata) {
        set.writeText(
            "metadata.json",
            "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " +
                std::to_string(geometry.chunkMelFrames) + ", \"chunk_ms\": " + std::to_string(geometry.chunkMs) +
                ", \"pre_encode_cache\": " + std::to_string(geometry.preEncodeCache) +
                ", \"total_mel_frames\": " + std::to_string(geometry.totalMelFrames()) +
                ", \"vocab_size\": 1024, \"blank_idx\": 1024, \"encoder_dim\": " + std::to_string(width) +
                ", \"decoder_hidden\": 640, \"decoder_layers\": 2, \"cache_channel_shape\": " +
                shapeText(geometry.channelShape) + ", \"cache_time_shape\": " + shapeText(geometry.timeShape) + "}\n");
    }
    GraphBuilder encoder;
    buildNemotronEncoder(encoder, geometry, departures.deadEncoder);
    set.writeBundle("encoder/encoder_int8.mlmodelc", encoder);

    tone::CountingNetworkNames names;
    names.targets = "token";
    names.targetLength = "token_length";
    names.decoder = "decoder_out";
    GraphBuilder decoder;
    // The decoder takes "token" and "token_length" inputs and outputs "decoder_out".
    tone::CountingPredictionNetwork::build(decoder, 2, slots, names);
    set.writeBundle("decoder.mlmodelc", decoder);

    GraphBuilder joint;
    tone::ToneGraph jointTone(joint);
    const auto step = joint.addInput("encoder", f32, {1, width, 1});
    const auto decoderStep = joint.addInput("decoder", f32, {1, decoderWidth, 1});
    joint.addOutput(
        "logits",
        joint.cast(
            jointTone.jointHead(step, width, jointSettings(vocabulary, blank, decoderStep, blank + 1)).vocabularyLogits,
            logitsType));
    set.writeBundle("joint.mlmodelc", joint);

    if (departures.withFused) {
        GraphBuilder fused;
        tone::ToneGraph fusedTone(fused);
        // Reuses the decoder's names, so the fused graph declares the same token inputs as the
        // separate decoder.
        const auto projection = tone::CountingPredictionNetwork::build(fused, 2, slots, names);
        const auto fusedStep = fused.addInput("encoder", f32, {1, width, 1});
        fused.addOutput(
            "logits",
            fused.cast(fusedTone.jointHead(fusedStep, width, jointSettings(vocabulary, blank, projection, blank + 1))
                           .vocabularyLogits,
                       logitsType));
        set.writeBundle("decoder_joint.mlmodelc", fused);
    }

    // The catalogue's set holds a preprocessor the recogniser never loads.
    GraphBuilder preprocessor;
    // The preprocessor only copies its [1, 35840] input to "mel".
    const auto audio = preprocessor.addInput("audio_signal", f32, {1, 35840});
    preprocessor.addOutput("mel", copyOf(preprocessor, audio));
    set.writeBundle("preprocessor.mlmodelc", preprocessor);

    std::map<std::int64_t, std::string> vocab;
    for (const auto& token : vocabulary.tokens()) vocab[token.tokenId] = token.piece;
    set.writeVocabularyObject("tokenizer.json", vocab);
    return set.commit();
}

const std::vector<NemotronGeometry>& nemotronGeometries() {
    // Each geometry sets the repository, the chunk's mel frames and its length in milliseconds;
    // the other fields keep their defaults.
    static const std::vector<NemotronGeometry> geometries{{Repo::nemotronStreaming2240, 224, 2240},
                                                          {Repo::nemotronStreaming1120, 112, 1120},
                                                          {Repo::nemotronStreaming560, 56, 560}};
    return geometries;
}

}  // namespace

const tone::ToneVocabulary& StreamingModelSet::eouVocabulary() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        // The first `eouSlot` slots take ids 10 + slot, and then "<eou>" takes `eouSlot` itself.
        for (int slot = 0; slot < eouSlot; ++slot)
            tokens.push_back({static_cast<std::int32_t>(10 + slot), pieces[slot], slot});
        tokens.push_back({eouTokenId, "<eou>", eouSlot});
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

const tone::ToneVocabulary& StreamingModelSet::nemotronVocabulary() {
    static const tone::ToneVocabulary vocabulary = [] {
        std::vector<tone::ToneToken> tokens;
        for (int slot = 0; slot < tone::ToneAlphabet::slotCount; ++slot)
            tokens.push_back({static_cast<std::int32_t>(3 + 31 * slot), pieces[slot], slot});
        return tone::ToneVocabulary(std::move(tokens));
    }();
    return vocabulary;
}

// Writes the six catalogue sets under `modelsRoot` first, then each variant under its own folder
// in `variantsRoot`.
void StreamingModelSet::writeAll(const fs::path& modelsRoot, const fs::path& variantsRoot) {
    for (const EouSize& size : eouSizes()) writeEouSet(modelsRoot, size);
    for (const NemotronGeometry& geometry : nemotronGeometries()) writeNemotronSet(modelsRoot, geometry);

    NemotronDepartures dead;
    dead.deadEncoder = true;
    // The dead and half-logit variants both use the 560 ms geometry.
    writeNemotronSet(variantsRoot / "nemotron-dead", nemotronGeometries()[2], dead);
    NemotronDepartures half;
    half.halfLogits = true;
    writeNemotronSet(variantsRoot / "nemotron-half-logits", nemotronGeometries()[2], half);
    NemotronDepartures builtin;
    builtin.withMetadata = false;
    // The 2240 ms geometry with much larger cache shapes and no metadata file.
    NemotronGeometry builtinGeometry{Repo::nemotronStreaming2240, 224, 2240, {1, 24, 70, 1024}, {1, 24, 1024, 8}};
    writeNemotronSet(variantsRoot / "nemotron-builtin", builtinGeometry, builtin);
    NemotronDepartures twoModel;
    twoModel.withFused = false;
    // The 1120 ms geometry without the fused bundle.
    writeNemotronSet(variantsRoot / "nemotron-two-model", nemotronGeometries()[1], twoModel);
}

}  // namespace korvane::tools
