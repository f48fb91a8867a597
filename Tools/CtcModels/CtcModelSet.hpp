#pragma once

// The project's own auxiliary Parakeet CTC model sets, made from the tone
// speech kit. Both variants share one vocabulary of character pieces ("▁",
// a to z, "'", "-" and a few merged pieces) and one BPE "tokenizer.json";
// every piece a test speaks has a tone slot of its own, the others are
// silent fillers. The encoder's CTC head is predictable: during a spoken
// piece's burst its column stands well above every other, in the gaps the
// blank (the last column) stands above all.
//
//     "MelSpectrogram.mlmodelc": "audio" f32 [1, 240000], "audio_length" i32 [1]
//         -> "melspectrogram_features" f32 [1, 80, 1501], "mel_length" i32 [1]
//     "AudioEncoder.mlmodelc": "melspectrogram_features", "mel_length",
//         "input_1" f16 [1, 1, 1, 1] -> "ctc_head_raw_output" f32 [1, 188, V + 1]

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"
#include "Tools/ToneSpeech/ToneSynthesiser.hpp"

namespace korvane::tools {

struct CtcModelSet {
    // The two repositories written: parakeetCtc110m, parakeetCtc06b.
    static const std::vector<sonvex::Repo>& repos();
    // "ctc110m" or "ctc06b": the bundles' creator-defined "variant".
    static std::string variantName(sonvex::Repo repo);

    // Every piece by id (V entries): "<unk>" at 0, "▁" at 1, a to z at 2 to
    // 27, "'" at 28, "-" at 29, then the merged pieces.
    static const std::vector<std::string>& pieces();
    static std::int64_t vocabularySize();
    // The CTC blank: the last column, V.
    static std::int64_t blankId();
    // The id of a piece; throws std::out_of_range for an unknown one.
    static std::int32_t idOf(const std::string& piece);
    // The spoken pieces with their slots (id, piece, slot).
    static const tone::ToneVocabulary& toneVocabulary();
    // The tokenizer's merge list, in rank order.
    static const std::vector<std::pair<std::string, std::string>>& merges();
    // The text of "tokenizer.json": type "BPE", the pieces and ids, the
    // merges and one added token ("<unk>", id 0).
    static std::string tokenizerJson();

    // Tone speech of token ids, as the tokenizer gives them for a text
    // ("\u2581"-led pieces start words). Throws tone::ToneSpeechError for an
    // id whose piece has no slot (the silent fillers).
    static tone::ToneUtterance speakIds(const std::vector<int>& ids, const tone::ToneSpeechOptions& options = {});

    // `count` made-up words of 3 to `maxLength` letters the set can hear (no
    // j, q, x or z), the same for the same seed.
    static std::vector<std::string> spokenLetterWords(std::size_t count, std::uint32_t seed, int maxLength);

    // Writes the repository's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot, sonvex::Repo repo);
    // The 110M repository's folder as the published set is laid out: 1024
    // vocabulary entries (the pieces, then silent fillers) and the blank at
    // column 1024, with the same tokenizer. Returns it.
    static constexpr std::int64_t wideVocabularySize = 1024;
    static std::filesystem::path writeWide(const std::filesystem::path& modelsRoot);
    // Writes a complete folder (no revision marker) whose
    // "MelSpectrogram.mlmodelc" holds the source-package form: a folder that
    // loads only after compiling. Replaces what is there; returns `folder`.
    static std::filesystem::path writeSourcePackageFolder(const std::filesystem::path& folder);

    // Single bundles that keep the set's tone head but depart from its
    // contract, for the loaders' readers and refusals, in this order:
    //     "MelSpectrogramFloat16Audio.mlmodelc": "audio" f16 [1, 240000]
    //     "MelSpectrogramRankOneAudio.mlmodelc": "audio" f32 [240000]
    //     "MelSpectrogramRankFourFeatures.mlmodelc": features [1, 80, 1501, 1]
    //     "MelSpectrogramNoFeatures.mlmodelc": the features as "features"
    //     "AudioEncoderRankFourOutput.mlmodelc": "ctc_head_raw_output" [1, V + 1, 1, 188]
    //     "AudioEncoderHeadOutputOnly.mlmodelc": log-probabilities as "ctc_head_output"
    //     "AudioEncoderNoHead.mlmodelc": the logits as "logits"
    //     "AudioEncoderRankFourFeatures.mlmodelc": takes features [1, 80, 1501, 1]
    //     "AudioEncoderRankFiveOutput.mlmodelc": "ctc_head_raw_output" [1, 2, 3, 4, 5]
    static const std::vector<std::string>& contractVariantBundles();
    // Writes them into `folder` (replacing it whole); returns it.
    static std::filesystem::path writeContractVariants(const std::filesystem::path& folder);
};

}  // namespace korvane::tools
