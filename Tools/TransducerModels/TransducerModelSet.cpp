#include "Tools/TransducerModels/TransducerModelSet.hpp"

#include <map>
#include <stdexcept>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ModelSetWriter.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tools {

using platform::ml::GraphBuilder;
using platform::ml::GraphTensor;
using platform::ml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t windowMelFrames = 1501;
constexpr std::int64_t hiddenWidth = 1024;
constexpr std::int64_t decoderWidth = 640;
constexpr std::int64_t decoderLayers = 2;
// Floor of the log-mel features (natural log of 1e-10): what padding reads as.
constexpr double melFloor = -23.025850929940457;

// Word-start pieces for the first slots, then pieces inside a word, then the
// three sentence ends on the last slots.
std::vector<tone::ToneToken> toneTokens(TransducerModelSet::Version version) {
    static const char* const words[] = {"the",  "a",   "cat", "dog", "sat", "on", "mat", "red", "blue", "sun",
                                        "moon", "and", "of",  "to",  "in",  "it", "is",  "was", "he",   "she"};
    static const char* const inner[] = {"s", "ed", "ing", "er", "ly", "al", "en", "th"};
    const bool v3 = version == TransducerModelSet::Version::v3;
    std::vector<tone::ToneToken> tokens;
    int slot = 0;
    for (const char* word : words) {
        tokens.push_back({static_cast<std::int32_t>(v3 ? 100 + slot : 10 + slot), std::string("\u2581") + word, slot});
        ++slot;
    }
    for (const char* piece : inner) {
        tokens.push_back({static_cast<std::int32_t>(v3 ? 100 + slot : 10 + slot), piece, slot});
        ++slot;
    }
    const std::int32_t ends[3] = {v3 ? 7883 : 1000, v3 ? 7956 : 1001, v3 ? 8020 : 1002};
    const char* const endPieces[3] = {".", "?", "!"};
    for (int i = 0; i < 3; ++i) tokens.push_back({ends[i], endPieces[i], slot++});
    return tokens;
}

// "audio_signal" [1, 240000], "audio_length" [1] -> "mel" [1, 80, 1501],
// "mel_length" [1] = audio_length / 160 + 1.
void buildPreprocessor(GraphBuilder& graph) {
    tone::ToneGraph toneGraph(graph);
    const auto audio = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, tone::windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    const auto mel = toneGraph.logMel(audio, length, tone::windowSamples);  // [1, 80, 1504]
    graph.addOutput("mel", graph.slice(mel, {2}, {0}, {windowMelFrames}));
    graph.addOutput(
        "mel_length",
        graph.add(
            graph.cast(graph.floor(graph.div(graph.cast(length, MLMultiArrayDataType::float32), graph.scalar(160.0f))),
                       MLMultiArrayDataType::int32),
            graph.intScalar(1)));
}

// One encoder function: "mel" [1, 80, melFrames], "mel_length" [1] ->
// "encoder" [1, 1024, T], "encoder_length" [1] = ceil((mel_length - 1) / 8).
void buildEncoderFunction(GraphBuilder& graph, tone::ToneGraph& toneGraph, std::int64_t melFrames) {
    const auto mel = graph.addInput("mel", MLMultiArrayDataType::float32, {1, tone::melBands, melFrames});
    const auto melLength = graph.addInput("mel_length", MLMultiArrayDataType::int32, {1});
    const std::int64_t padded =
        (melFrames + tone::melFramesPerFrame - 1) / tone::melFramesPerFrame * tone::melFramesPerFrame;
    const auto full = padded == melFrames ? mel : graph.pad(mel, {0, padded - melFrames}, "constant", melFloor);
    const std::int64_t frames = padded / tone::melFramesPerFrame;
    const auto evidence = toneGraph.evidence(toneGraph.pool(full), frames);
    graph.addOutput("encoder", toneGraph.hidden(evidence, hiddenWidth, tone::HiddenLayout::channelsFirst));
    const auto steps = graph.div(graph.sub(graph.cast(melLength, MLMultiArrayDataType::float32), graph.scalar(1.0f)),
                                 graph.scalar(static_cast<float>(tone::melFramesPerFrame)));
    graph.addOutput("encoder_length", graph.cast(graph.ceil(steps), MLMultiArrayDataType::int32));
}

void buildEncoder(GraphBuilder& graph, const std::string& precision) {
    tone::ToneGraph toneGraph(graph);
    graph.setCreatorDefined("precision", precision);
    buildEncoderFunction(graph, toneGraph, windowMelFrames);
    const std::pair<const char*, std::int64_t> functions[] = {
        {"enc_15000ms", 1501}, {"enc_10000ms", 1001}, {"enc_5000ms", 501}};
    for (const auto& [name, frames] : functions) {
        graph.beginFunction(name);
        buildEncoderFunction(graph, toneGraph, frames);
    }
    graph.setDefaultFunction("main");
}

// "targets" [1, 1], "target_length" [1], "h_in"/"c_in" [layers, 1, 640] ->
// "decoder" [1, 640, 1] (zeros: the tone joint reads the encoder frame
// alone), "h_out"/"c_out" the state, unchanged.
void buildDecoder(GraphBuilder& graph) {
    const auto targets = graph.addInput("targets", MLMultiArrayDataType::int32, {1, 1});
    graph.addInput("target_length", MLMultiArrayDataType::int32, {1});
    const auto h = graph.addInput("h_in", MLMultiArrayDataType::float32, {decoderLayers, 1, decoderWidth});
    const auto c = graph.addInput("c_in", MLMultiArrayDataType::float32, {decoderLayers, 1, decoderWidth});
    const auto zero = graph.mul(graph.cast(targets, MLMultiArrayDataType::float32), graph.scalar(0.0f));  // [1, 1]
    const auto row = graph.mul(graph.reshape(graph.slice(h, {0}, {0}, {1}), {1, decoderWidth, 1}), graph.scalar(0.0f));
    graph.addOutput("decoder", graph.add(row, graph.reshape(zero, {1, 1, 1})));
    graph.addOutput("h_out", graph.identity(h));
    graph.addOutput("c_out", graph.identity(c));
}

// "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1] -> the tone joint.
void buildJoint(GraphBuilder& graph, const tone::ToneVocabulary& vocabulary, std::int32_t blankId, bool topK) {
    tone::ToneGraph toneGraph(graph);
    const auto step = graph.addInput("encoder_step", MLMultiArrayDataType::float32, {1, hiddenWidth, 1});
    graph.addInput("decoder_step", MLMultiArrayDataType::float32, {1, decoderWidth, 1});
    const auto outputs = toneGraph.jointHead(step, hiddenWidth, {&vocabulary, blankId, 2, 1, topK ? 4 : 0});
    graph.addOutput("token_id", outputs.tokenId);
    graph.addOutput("token_prob", outputs.tokenProb);
    graph.addOutput("duration", outputs.duration);
    if (topK) {
        graph.addOutput("top_k_ids", outputs.topKIds);
        graph.addOutput("top_k_logits", outputs.topKLogits);
    }
}

}  // namespace

const std::vector<TransducerModelSet::Version>& TransducerModelSet::versions() {
    static const std::vector<Version> all = {Version::v2, Version::v3};
    return all;
}

sonvex::Repo TransducerModelSet::repo(Version version) {
    return version == Version::v3 ? sonvex::Repo::parakeetV3 : sonvex::Repo::parakeetV2;
}

std::int32_t TransducerModelSet::blankId(Version version) { return version == Version::v3 ? 8192 : 1024; }

const tone::ToneVocabulary& TransducerModelSet::toneVocabulary(Version version) {
    static const tone::ToneVocabulary v2(toneTokens(Version::v2));
    static const tone::ToneVocabulary v3(toneTokens(Version::v3));
    return version == Version::v3 ? v3 : v2;
}

std::vector<std::string> TransducerModelSet::pieces(Version version) {
    std::vector<std::string> all(static_cast<std::size_t>(blankId(version)));
    for (std::size_t id = 0; id < all.size(); ++id) all[id] = "x" + std::to_string(id);
    all[0] = "<unk>";
    for (const auto& token : toneVocabulary(version).tokens())
        all[static_cast<std::size_t>(token.tokenId)] = token.piece;
    return all;
}

std::filesystem::path TransducerModelSet::write(const std::filesystem::path& modelsRoot, Version version) {
    tone::ModelSetWriter set(modelsRoot, repo(version));
    {
        GraphBuilder graph;
        buildPreprocessor(graph);
        set.writeBundle("Preprocessor.mlmodelc", graph);
    }
    const std::vector<std::pair<std::string, std::string>> encoders =
        version == Version::v3 ? std::vector<std::pair<std::string, std::string>>{{"Encoder.mlmodelc", "int8"},
                                                                                  {"Encoder_v2.mlmodelc", "int8-v2"},
                                                                                  {"EncoderInt4.mlmodelc", "int4"}}
                               : std::vector<std::pair<std::string, std::string>>{{"Encoder.mlmodelc", "int8"}};
    for (const auto& [name, precision] : encoders) {
        GraphBuilder graph;
        buildEncoder(graph, precision);
        set.writeBundle(name, graph);
    }
    {
        GraphBuilder graph;
        buildDecoder(graph);
        set.writeBundle("Decoder.mlmodelc", graph);
    }
    {
        GraphBuilder graph;
        buildJoint(graph, toneVocabulary(version), blankId(version), version == Version::v3);
        set.writeBundle(version == Version::v3 ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc", graph);
    }
    const auto all = pieces(version);
    if (version == Version::v3) {
        std::map<std::int64_t, std::string> object;
        for (std::size_t id = 0; id < all.size(); ++id) object.emplace(static_cast<std::int64_t>(id), all[id]);
        set.writeVocabularyObject("parakeet_vocab.json", object);
    } else {
        set.writeVocabularyArray("parakeet_vocab.json", all);
    }
    return set.commit();
}

}  // namespace korvane::tools
