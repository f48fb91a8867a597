#pragma once

// The project's own Paraformer model set ("paraformer-large-zh"), made from
// the tone speech kit. Every piece a test speaks has a tone slot of its own:
// 28 characters and the pieces "▁hel@@", "lo", "▁world"; ids 0 to 2 are the
// specials, the rest silent fillers.
//
//     "ParaformerPreprocessor.mlmodelc": see StackedFeatures.hpp
//     "ParaformerEncoder.mlmodelc": "speech" f32 [1, b, 560] for b in 128,
//         256, 512, 1024, 1800, "speech_lengths" i32 [1] -> "enc_out" f32
//         [1, b, 512]: in each frame the one-hot of the slot it hears (in
//         the first 31 values), zeros in silence and past the length
//     "ParaformerEncoder_int8.mlmodelc": the same, "enc_out" f16
//     "ParaformerCifAlphas.mlmodelc": "enc_out" [1, b, 512] -> "alphas" f32
//         [1, b]: 1.0 in the first frame of every burst, 0 elsewhere
//     "ParaformerDecoder.mlmodelc": "enc" f32 [1, 512, 512], "elen" i32 [1],
//         "ac" f32 [1, 128, 512], "tn" i32 [1] -> "logits" f32 [1, 128, V]:
//         row i scores 10 for the token of the slot embedding i holds, 0
//         elsewhere; rows from "tn" on are 0
//     "ParaformerDecoder_int8.mlmodelc": the same, "logits" f16
//     "vocab.json": the pieces as an array

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct ParaformerModelSet {
    static constexpr std::int64_t encoderDim = 512;
    static constexpr std::int64_t decoderFrames = 512;
    static constexpr std::int64_t decoderTokens = 128;
    // What the decoder scores for the token an embedding holds.
    static constexpr float tokenLogit = 10.0f;

    static const std::vector<std::int64_t>& buckets();
    // Every piece by id.
    static const std::vector<std::string>& pieces();
    static std::int64_t vocabularySize();
    // The spoken pieces with their slots.
    static const tone::ToneVocabulary& toneVocabulary();
    // The spoken character pieces (one character each).
    static std::vector<std::string> characters();

    // The bundles, each into a fresh builder.
    static void buildPreprocessor(platform::ml::GraphBuilder& graph);
    static void buildEncoder(platform::ml::GraphBuilder& graph, platform::ml::MLMultiArrayDataType outputType);
    static void buildCifAlphas(platform::ml::GraphBuilder& graph);
    static void buildDecoder(platform::ml::GraphBuilder& graph, platform::ml::MLMultiArrayDataType outputType);

    // Writes the repository's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
