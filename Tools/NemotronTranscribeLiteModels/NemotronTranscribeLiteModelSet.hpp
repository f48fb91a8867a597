#pragma once

// The project's own Nemotron 3.5 Zaruzuvozu Dare set
// ("nemotron-3.5-transcribe-lite"), made from the tone speech kit:
//
//     "assets/mel_window.bin": a 400-point Blackman-Harris window (its far
//         side lobes keep one slot's tone out of the other slots' rows);
//     "assets/mel_filterbank.bin": 128 rows of 257; row s (s a tone slot) a
//         narrow band of three DFT bins around spoken slot s, scaled so that every
//         slot's tone at amplitude 0.1 stands about e^8.5 above the host's
//         log floor after pre-emphasis, and room noise stays below it; every
//         other row zero;
//     "assets/vocab.json": 23862 pieces, the spoken ones (tokens()) spread
//         over the ids, the rest fillers;
//     "coreml/lite_encoder_w48.mlmodelc": "mel" f32 [1, 128, 4800], "enc_len"
//         i32 [1] -> "states" f16 [1, 1280, 600]: per 8 mel columns the slot
//         evidence (a column is lit in a slot's row when its normalised value
//         lies in the top quarter of the row's range over the window's valid
//         columns, and the range spans more than one unit; a frame says the
//         slot of a row with at least five of its eight columns lit), carried
//         by ToneGraph::hidden, zero from "enc_len" on;
//     "coreml/lite_ctc_head_w48.mlmodelc": "states" f32 [1, 1280, 600],
//         "enc_len" i32 [1] -> "token_ids" i32 [1, 1200]: the evidence read
//         back; both steps of a frame carry its slot's token id, else the
//         blank 23862 (also from "enc_len" on).
//
// Per-bin normalisation over the whole recording ignores level: a row lit
// only by leakage or noise would peak like a row with its own tone. The
// slots are therefore every third one from slot 9 (1.06 kHz, clear of the
// test voices' harmonics), and speech whose words are checked is clean or
// carries only faint room noise.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct NemotronTranscribeLiteModelSet {
    static constexpr std::int64_t vocabularySize = 23862;
    static constexpr std::int32_t blankId = 23862;
    // Encoder frames at each side of an edge-deaf encoder's input that hear
    // nothing.
    static constexpr std::int64_t deafFrames = 50;

    // How a variant of the set differs from the served one.
    enum class Variant {
        served,
        float32States,   // "states" as float32
        edgeDeaf,        // deaf in the first and last deafFrames frames of its valid input
        packageEncoder,  // the encoder only as "coreml/lite_encoder_w48.mlpackage"
        rank3TokenIds,   // "token_ids" [1, 600, 2]
        strayIds,        // silence as -1 then blankId + 7 instead of two blanks
    };

    // Every piece by id.
    static const std::vector<std::string>& pieces();
    // The spoken pieces with their ids and slots.
    static const tone::ToneVocabulary& tokens();
    static std::vector<float> melWindow();
    static std::vector<float> melFilterbank();

    static void buildEncoder(platform::ml::GraphBuilder& graph, Variant variant);
    static void buildCtcHead(platform::ml::GraphBuilder& graph, Variant variant);

    // Writes the set of `variant` as the repository's folder under
    // `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot, Variant variant = Variant::served);
    // The served set under `root`, and each variant under root / "variants" /
    // its name.
    static void writeAll(const std::filesystem::path& root);
    static std::string name(Variant variant);
    static std::vector<Variant> variants();
};

}  // namespace korvane::tools
