#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

// The project's own tiny model sets of the cache-aware live recognisers,
// with the published contracts and hand-made weights whose behaviour a test
// can predict: tone speech (Tools/ToneSpeech) read from the SDK's own
// 128-band log-mel, and a transducer that only speaks when every state was
// handed on.
//
// End-of-utterance sets ("160ms", "320ms", "1280ms"): "streaming_encoder"
// reads its window's mel ("audio_signal" [1, 128, F]) 4 mel frames (160 ms)
// or 8 to an encoder frame and gives "encoded_output" [1, 64, T] with the
// burst context of its first validOutputLen frames (the decoded ones)
// carried in the first three values of "cache_last_time"; "decoder" is the
// counting network whose "decoder" [1, 640, 2] speaks through its last
// column; "joint_decision" says a token only at its burst's start and only
// when the decoder's last token is the burst heard before ("<eou>", id
// 1024, is said but never counted; blank 1026); the fused model does both
// in one prediction.
//
// English Nemotron sets (560, 1120, 2240 ms): "encoder/encoder_int8" reads
// the chunk's mel frames of its "mel" input 8 to an encoder frame and hears
// the frame before the chunk only in the carried mel frames in front of
// them, so a burst across a seam is told from a new one only when the mel
// cache was handed on; the burst context rides in "cache_channel" and
// "cache_len" counts the chunks. "decoder", "joint" (f32 "logits" over ids
// 0 ... 1024, blank 1024) and "decoder_joint" are the counting network and
// the joint of the EOU sets under Nemotron's names.
struct StreamingModelSet {
    static constexpr std::int64_t encoderWidth = 64;
    static constexpr std::int32_t eouBlankId = 1026;
    static constexpr std::int32_t eouTokenId = 1024;
    static constexpr int eouSlot = 30;
    static constexpr std::int32_t nemotronBlankId = 1024;

    // The EOU family's word tokens (slots 0 ... 29) and "<eou>".
    static const tone::ToneVocabulary& eouVocabulary();
    // The Nemotron family's tokens, one per slot.
    static const tone::ToneVocabulary& nemotronVocabulary();

    // Every set under `modelsRoot` (one catalogue folder each), and the
    // variant folders under `variantsRoot`:
    //   "nemotron-dead": a 560 ms set whose encoder says only zeros (its
    //     repository folder inside, to be served);
    //   "nemotron-half-logits": a 560 ms folder whose joints give float16;
    //   "nemotron-builtin": a folder without "metadata.json", with the
    //     built-in 2240 ms geometry and cache shapes;
    //   "nemotron-two-model": a 1120 ms folder without "decoder_joint".
    static void writeAll(const std::filesystem::path& modelsRoot, const std::filesystem::path& variantsRoot);
};

}  // namespace korvane::tools
