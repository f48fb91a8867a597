#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

// The project's own tiny sets of the unified transducer family, English
// ("parakeet_unified", blank 1024) and multilingual ("nemotron_unified",
// blank 4095), made from the tone speech kit:
//
//     "<prefix>_encoder_streaming_70_{13_13,7_7,2_2,7_1}.mlmodelc" and their
//         "_int8" twins: "mel" f32 [1, 128, 769|673|593|625] (per band
//         normalised, as the recogniser's front end gives it), "mel_length"
//         i32 [1], and for the multilingual family "prompt_id" i32 [1]
//         -> "encoder" f32 [1, 64, ceil(F / 8)] and "encoder_length" i32 [1]
//         (ceil(mel_length / 8)). The kit's normalised reader rebuilds the
//         raw log-mel and hears it 8 mel frames to an encoder frame; the
//         burst context is the window's own (nothing is carried), so a token
//         is said only when the window's left context holds the burst the
//         decoder was last fed.
//     "<prefix>_encoder.mlmodelc", "<prefix>_encoder_int8.mlmodelc": the
//         offline encoder, the same over [1, 128, 1501].
//     "<prefix>_decoder.mlmodelc": the counting prediction network
//         ("targets", "target_length", "h_in"/"c_in" [2, 1, 640]).
//     "<prefix>_joint_decision_single_step.mlmodelc": "encoder_step"
//         [1, 64, 1], "decoder_step" [1, 640, 1] -> "token_id" i32 [1, 1, 1],
//         "token_prob" f32 [1, 1, 1]: the kit's joint with the decoder's last
//         token required as the burst before.
//     "vocab.json" (1024 or 4095 pieces), "metadata.json".
//
// The spoken tokens are the auxiliary CTC set's pieces on that set's slots
// (same ids), so a keyword spotter over the CTC set hears what was decoded.
// The multilingual encoder's "prompt_id" p turns the spoken slots round by
// p mod 30 before the joint reads them: each prompt names other token ids
// for the same tones (vocabularyFor), so a wrong prompt changes the text.
struct UnifiedModelSet {
    static constexpr std::int64_t encoderWidth = 64;
    static constexpr std::int32_t parakeetBlank = 1024;
    static constexpr std::int32_t nemotronBlank = 4095;

    struct Geometry {
        std::string contextSuffix;
        std::int64_t melFrames;
    };
    // The four streaming geometries, 2080, 1120, 320 and 640 ms.
    static const std::vector<Geometry>& streamingGeometries();
    static constexpr std::int64_t offlineMelFrames = 1501;

    // The joint's table: token id, piece and slot.
    static const tone::ToneVocabulary& jointVocabulary();
    // The tokens a prompt makes the tones speak: for the English family
    // (no prompt) the joint's table; for a prompt, each token's slot turned
    // back by the prompt's shift.
    static tone::ToneVocabulary vocabularyFor(std::optional<int> promptId);

    // Both families under `modelsRoot` (one catalogue folder each), and
    // under `variantsRoot`, each a models root holding the English set:
    //   "without-token-prob": its joint gives no "token_prob";
    //   "half-outputs": every encoder gives "encoder" as float16 and its
    //     joint "token_id" and "token_prob" as float16.
    static void writeAll(const std::filesystem::path& modelsRoot, const std::filesystem::path& variantsRoot);
};

}  // namespace korvane::tools
