#pragma once

// The project's own Canary model set ("canary-1b-v2"), made from the tone
// speech kit, for the three precisions. Every piece a test speaks has a
// tone slot: slot s is spoken piece 1000 + s, and translates to piece
// 1100 + s; ids below 256 and 16053 are the prompt's and the model's
// special tokens ("<|...|>"), every other id a silent filler.
//
//     "Preprocessor.mlmodelc": "audio_signal" f32 [1, 240000], "audio_length"
//         i32 [1] -> "processed" f32 [1, 128, 1501] (the kit's log-mel in the
//         first 80 rows, zeros below), "processed_length" i32 [1]: the mel
//         frames that hold audio, ceil(length / 160) up to 1501
//     "Encoder*.mlmodelc": "features", "features_length" -> "encoder" f32
//         [1, 1024, 188] (the kit's hidden vectors of the pooled evidence),
//         "encoder_length" i32 [1]: ceil(features_length / 8) up to 188
//     "Decoder*.mlmodelc": "input_ids" i32 [1, L], "decoder_mask" f32 [1, L],
//         "encoder_embeddings" f32 [1, 188, 1024], "encoder_mask" f32
//         [1, 188] -> "decoder" f32 [1, L, 1024]: zeros, except channel 0 at
//         the last filled position, which holds the next token: with n
//         spoken or translated ids among the filled positions, the (n + 1)-th
//         burst start among the valid encoder frames speaks it (its
//         translation when prompt positions 4 and 5 differ); none left: 3
//     "Projection.mlmodelc": "hidden" f32 [1, 1024] -> "logits" f32
//         [1, 16384]: 20 at channel 0's id, 0 elsewhere
//     "vocab.json": an object of all 16384 ids

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

// How a Canary bundle departs from the contract, for the readers' tests.
struct CanaryEncoderShape {
    platform::ml::MLMultiArrayDataType outputType = platform::ml::MLMultiArrayDataType::float32;
    bool encoderLength = true;
    // Frames of "encoder" kept (the first ones).
    std::int64_t frames = 188;
};
struct CanaryDecoderShape {
    platform::ml::MLMultiArrayDataType outputType = platform::ml::MLMultiArrayDataType::float32;
    std::int64_t length = 128;
    // "decoder" as [L, 1024] rather than [1, L, 1024].
    bool rankTwo = false;
};

struct CanaryModelSet {
    static constexpr std::int64_t windowSamples = 240000;
    static constexpr std::int64_t melRows = 128;
    static constexpr std::int64_t melFrames = 1501;
    static constexpr std::int64_t hiddenWidth = 1024;
    static constexpr std::int64_t encoderFrames = 188;
    static constexpr std::int64_t decoderLength = 128;
    static constexpr std::int64_t vocabularySize = 16384;
    static constexpr std::int32_t firstSpokenId = 1000;
    static constexpr std::int32_t firstTranslatedId = 1100;
    static constexpr std::int32_t eosId = 3;
    static constexpr float tokenLogit = 20.0f;

    // Every piece by id.
    static const std::map<std::int64_t, std::string>& pieces();
    // The spoken pieces with their slots, and the pieces they translate to.
    static const tone::ToneVocabulary& toneVocabulary();
    static const tone::ToneVocabulary& translatedVocabulary();

    using EncoderShape = CanaryEncoderShape;
    using DecoderShape = CanaryDecoderShape;

    // The bundles, each into a fresh builder.
    static void buildPreprocessor(platform::ml::GraphBuilder& graph);
    static void buildEncoder(platform::ml::GraphBuilder& graph, const EncoderShape& shape = {});
    static void buildDecoder(platform::ml::GraphBuilder& graph, const DecoderShape& shape = {});
    static void buildProjection(platform::ml::GraphBuilder& graph);

    // Writes the repository's folder under `modelsRoot`; returns it. fp16
    // ("Encoder", "Decoder") has f32 outputs; int8 gives the decoder's states
    // in f16, int4 the same as fp16.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
