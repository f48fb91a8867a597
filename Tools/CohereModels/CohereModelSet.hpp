#pragma once

// The project's own Cohere model set ("cohere-transcribe/q8"), made from the
// tone speech kit. Its front end is CohereMelSpectrogram with melConfig().
//
//     "cohere_encoder.mlmodelc": "input_features" f32 [1, 128, 3500],
//         "feature_length" i32 [1] -> "hidden_states" f16 [1, 438, 1280]:
//         the raw log-mel rebuilt from the per-band normalised one (each
//         band's level above its quietest valid frame, scaled back by the
//         deviation the normalisation divided by), read by the kit's Slaney
//         reader 8 mel frames to an encoder frame (3500 padded to 3504),
//         silent past "feature_length", carried as ToneGraph::hidden.
//     decoders ("..._v3", "..._v2", and "cohere_decoder_cache_external" for
//         v1), per step: "input_id", "position_id" i32 [1, 1],
//         "encoder_hidden_states" f16 [1, 438, 1280], "cross_attention_mask"
//         f16 [1, 1, 1, 438], "attention_mask" f16 [1, 1, 1, 32] (v1: range
//         1 to 32), "k_cache_i" / "v_cache_i" f16 [1, 8, 32, 128] ->
//         "logits" f32 [1, 1, 16384] and the 16 "..._out" caches. Every cache
//         stores the fed id at [0, 0, position, 0]; n is the fewest spoken
//         ids (ids in [spokenIdLow, spokenIdHigh)) any cache holds; the
//         (n + 1)-th burst among the frames whose cross mask is 0 scores its
//         token 10 (from the table of the language id stored at position 4),
//         else end-of-sequence scores 10; the filler always scores 9, every
//         other id 0. A self mask that does not open exactly positions
//         0 ... position makes the mask-fault piece win instead.
//     "vocab.json": 16384 pieces: the specials 0-4, controls "<|...|>",
//         one word piece per slot ("\u2581w<slot>") and one CJK piece per
//         slot for Japanese and Chinese (slot 30's is "\u2581" alone), the byte pieces "<0xC3>" and
//         "<0xA9>" (spoken by two slots), the filler, "\u2581" at 13764.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "SonvexAudio/OtherRecognition/CohereMelSpectrogram.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct CohereModelSet {
    static constexpr std::int64_t cacheLength = 32;
    static constexpr std::int64_t melFrames = 3500;
    static constexpr std::int64_t encoderFrames = 438;
    static constexpr std::int64_t hiddenWidth = 1280;
    static constexpr std::int64_t vocabularySize = 16384;
    // Ids a decoder counts as spoken (stored exactly in float16).
    static constexpr std::int32_t spokenIdLow = 1000;
    static constexpr std::int32_t spokenIdHigh = 1200;
    static constexpr std::int32_t fillerId = 1190;
    static constexpr std::int32_t maskFaultId = 1999;
    static constexpr float tokenLogit = 10.0f;
    static constexpr float fillerLogit = 9.0f;

    enum class EncoderVariant { standard, withoutHiddenStates };
    enum class DecoderVariant {
        staticMask,         // v3 and v2
        growingMask,        // v1
        neverEnds,          // static mask; the filler instead of end-of-sequence
        withoutVCache3Out,  // static mask; no "v_cache_3_out"
        cacheInside,        // no "k_cache_0": the cache kept inside
        emptyCache,         // "k_cache_0" of [1, 8, 0, 128]
        onePositionMask,    // static variant whose mask has one position
    };

    // The front end the set is made for.
    static sonvex::CohereMelSpectrogram::Config melConfig();
    // The slots the set speaks: every other one, so no two share a band.
    static const std::vector<int>& slots();
    // The piece of every id.
    static const std::vector<std::string>& pieces();
    // The token id a slot speaks in the word table (languages written with
    // spaces) and in the character table (Japanese and Chinese).
    static std::int32_t wordId(int slot);
    static std::int32_t cjkId(int slot);

    static void buildEncoder(platform::ml::GraphBuilder& graph, EncoderVariant variant = EncoderVariant::standard);
    static void buildDecoder(platform::ml::GraphBuilder& graph, DecoderVariant variant);

    // Writes the repository's folder (encoder, the three decoders, the
    // vocabulary) under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot);
    // Writes one folder per faulty part under `root` (see main.cpp).
    static void writeVariants(const std::filesystem::path& root);
};

}  // namespace korvane::tools
