#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/MLMultiArray.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

// How a folder of the multilingual tone set departs from the served one.
struct MultilingualSetOptions {
    // Element type of "logits" of "joint", "decoder_joint",
    // "decoder_joint_noencproj" and "joint_noencproj_batched".
    platform::ml::MLMultiArrayDataType logitsType = platform::ml::MLMultiArrayDataType::float32;
    // Element type of the single encoders' "encoder_proj" output.
    platform::ml::MLMultiArrayDataType encoderProjType = platform::ml::MLMultiArrayDataType::float32;
    // Frames K of the batched joint's "encoder_proj" input [1, K, 640].
    std::int64_t batchedFrames = 4;
    // Every joint says a token at every step: the blank's logit lies far
    // below every other (and the argmax model never answers the blank).
    bool neverBlank = false;
    // The prediction network's state output of this name ("h_out" or
    // "c_out") is left out of "decoder" and the fused decode models.
    std::optional<std::string> missingStateOutput{};
    // "decoder_joint_argmax" answers a "token_id" [1, 1, 0] without an
    // element.
    bool emptyTokenId = false;
    // "tokenizer.json" also maps this id to "<blank>" (a cached file with
    // the known defect); the id's own piece goes.
    std::optional<std::int64_t> duplicateBlankId{};
};

// The project's own multilingual Nemotron cache-aware streaming set, made
// from the tone speech kit, in the published layout and feature names with
// hand-made weights whose behaviour a test can predict.
//
// Geometry (every chunk length, both families): 128 mels, chunk_mel_frames
// 56 / 112 / 224 (560 / 1120 / 2240 ms, 7 / 14 / 28 encoder frames),
// pre_encode_cache 9, token ids 0 ... 39 and the blank 40 (= vocab_size),
// encoder_dim 64, decoder_hidden 640 in 2 layers, caches [1, 4, 8, 64] and
// [1, 4, 64, 8] (4 layers: the split pieces take 2 each), prompts "auto" 0,
// "en" 1, "de" 2, "ja" 3 (default 0), language tags "<en>" 37, "<de>" 38,
// "<ja>" 39.
//
// The encoder is three stages, which the split pieces run apart and the
// single encoders run in one graph (so split and single agree element for
// element):
//   front end ("encoder_frontend"): "mel" [1, 128, M] (M = chunk + 9),
//     "mel_length" -> "pre_encoded" [1, 128, M - 1] (the carried mel with
//     the two halves of the seam frame joined), "pre_encoded_length";
//   lower layers ("encoder_body_0_11", caches [1, 2, 8, 64] /
//     [1, 2, 64, 8]): the chunk's tone evidence from the Slaney mel (the
//     SDK's own front end), judged with the 8 mel frames before the chunk
//     kept in the time cache (its whole half) -> "hidden" [1, 64, T] (the
//     evidence rows, then zeros); the channel half keeps the last evidence
//     frame;
//   upper layers ("encoder_body_12_23", the other halves, "cache_len",
//     "prompt_id"): the fresh-context slot silenced once "cache_len" passes
//     freshCacheLength, the burst context carried in the first 3 values of
//     its channel half (language tags and the weak tone uncounted), ->
//     "encoded" [1, 64, T], "encoded_length" [1] (T), "cache_len_out"
//     ("cache_len" + 1); its time half keeps the prompt id and the last
//     "encoded" frame.
// "encoder" also gives "encoder_proj" [1, T, 640] (the same frames at the
// projection width, frame-major); "encoder_v2" is the same network with
// "cache_channel" and "cache_time" as declared states (inputs "mel",
// "mel_length", "cache_len", "prompt_id"; no cache outputs but
// "cache_len_out").
//
// Decode models, all computing one joint function: "decoder" is the counting
// network (Tools/ToneSpeech/CountingPredictionNetwork.hpp: "token",
// "token_length", "h_in", "c_in" [2, 1, 640] -> "decoder_out" [1, 640, 1],
// "h_out", "c_out") with the tags and the weak tone transparent; "joint"
// ("encoder" [1, 64, 1], "decoder" [1, 640, 1] -> "logits" [1, 1, 41]) says
// a token only in its burst's first frame and only when the decoder's last
// token is the burst heard before it; "decoder_joint" (-> "logits"),
// "decoder_joint_argmax" (-> "token_id" int32 [1, 1, 1]) and
// "decoder_joint_noencproj" ("encoder_proj" [1, 1, 640] -> "logits") fuse
// the two; "joint_noencproj_batched" ("encoder_proj" [1, K, 640], "decoder"
// [1, 640, 1] -> "logits" [1, K, 1, 41]) scores K frames against one
// decoder output. The weak tone (weakTokenId) always loses to the blank by
// weakMargin; a language tag or the weak tone said twice with nothing
// between reads once.
struct MultilingualModelSet {
    static constexpr std::int64_t vocabSize = 40;
    static constexpr std::int32_t blankId = 40;
    static constexpr std::int64_t encoderWidth = 64;
    static constexpr std::int64_t projectionWidth = 640;
    static constexpr std::int64_t preEncodeCache = 9;
    static constexpr std::int32_t englishTagId = 37;
    static constexpr std::int32_t germanTagId = 38;
    static constexpr std::int32_t japaneseTagId = 39;
    // "▁korvane": heard, but the blank wins by weakMargin.
    static constexpr std::int32_t weakTokenId = 21;
    static constexpr float weakMargin = 2.0f;
    // "▁echo": heard only while "cache_len" is at most freshCacheLength (the
    // first two chunks after fresh caches).
    static constexpr std::int32_t freshTokenId = 22;
    static constexpr std::int32_t freshCacheLength = 2;
    static constexpr std::array<int, 3> chunkLengths{560, 1120, 2240};
    static constexpr int splitChunkMs = 2240;

    // Every spoken token (script pieces, tags, the weak and fresh tones),
    // each at its slot (slots 9 ... 30, above the test voices' harmonics).
    static const tone::ToneVocabulary& vocabulary();
    // The slots a script may speak and read back on any encoder and decode
    // path: the vocabulary without the tags, the weak and the fresh tone.
    static std::vector<int> scriptSlots();
    static int slotOf(std::int32_t tokenId);
    // "tokenizer.json": ids 0 ... 39 and "<blank>" at 40. Besides the spoken
    // pieces it holds unspoken ones, so "new" has the spellings ▁new, ▁ne w
    // and ▁n ew, and "york" ▁york and ▁yo rk.
    static const std::map<std::int64_t, std::string>& pieces();
    static std::vector<std::int64_t> cacheChannelShape() { return {1, 4, 8, 64}; }
    static std::vector<std::int64_t> cacheTimeShape() { return {1, 4, 64, 8}; }
    static std::string metadataJson(int chunkMs);
    static std::string tokenizerJson(const MultilingualSetOptions& options = {});

    // "latin" or "multilingual"; "560ms".
    static std::string familyFolder(bool latin) { return latin ? "latin" : "multilingual"; }
    static std::string chunkFolder(int chunkMs) { return std::to_string(chunkMs) + "ms"; }

    // The items of a model folder, by file name: "metadata.json",
    // "tokenizer.json", and every model as a compiled bundle
    // ("<name>.mlmodelc") or a source package ("<name>.mlpackage"):
    // "preprocessor" (never loaded), "encoder", "encoder_v2", the split
    // pieces "encoder_frontend", "encoder_body_0_11", "encoder_body_12_23",
    // and the decode models "decoder", "joint", "decoder_joint",
    // "decoder_joint_argmax", "decoder_joint_noencproj",
    // "joint_noencproj_batched".
    static const std::vector<std::string>& decodeModels();
    static const std::vector<std::string>& splitPieces();
    // What a downloaded variant folder holds: metadata, tokenizer,
    // preprocessor, "encoder" and the six decode models, compiled.
    static std::vector<std::string> variantItems();

    // Writes `items` of the `chunkMs` set into `folder`, replacing whatever
    // was there (staged beside it and moved into place). Throws
    // korvane::tone::ToneSpeechError for an unknown chunk length or item.
    static void writeFolder(const std::filesystem::path& folder, int chunkMs, const std::vector<std::string>& items,
                            const MultilingualSetOptions& options = {});

    // The served repository under `modelsRoot` (its catalogue folder):
    // "latin/<n>ms" and "multilingual/<n>ms" (variantItems(), with a
    // ".mlpackage" beside every compiled model), "encoder-v2/<n>ms"
    // ("encoder_v2" compiled and as a package), "encoder-split/2240ms" (the
    // three pieces, compiled and as packages). Under `variantsRoot`, local
    // folders to load directly: "latin/<n>ms" and "multilingual/<n>ms"
    // (variantItems() plus "encoder_v2.mlmodelc" and "encoder.mlpackage")
    // and "encoder-split/2240ms".
    static void writeAll(const std::filesystem::path& modelsRoot, const std::filesystem::path& variantsRoot);
};

}  // namespace korvane::tools
