#pragma once

// The project's own Parakeet transducer model sets, one per model version,
// made from the tone speech kit: a preprocessor (audio to log-mel, or for
// the fused version straight to encoder frames), a multi-function encoder
// (tone evidence as hidden vectors), the kit's counting prediction network
// and a compact joint that reads the tone of the current encoder frame. A
// set decodes tone speech of its vocabulary's tone tokens exactly.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct TransducerModelSet {
    // The versions this generator writes.
    enum class Version { v2, v3, tdtCtc110m, tdtJa };
    static const std::vector<Version>& versions();
    static sonvex::Repo repo(Version version);
    static std::int32_t blankId(Version version);
    static std::int64_t decoderLayers(Version version);
    // Width of one encoder frame (512 for tdtCtc110m, else 1024).
    static std::int64_t encoderWidth(Version version);
    // The tone tokens of the version's vocabulary (id, piece, slot).
    static const tone::ToneVocabulary& toneVocabulary(Version version);
    // Every id below the blank id: tone pieces, filler pieces, "<unk>" at 0.
    static std::vector<std::string> pieces(Version version);

    // Writes the version's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot, Version version);

    // The CTC model repository that tdtCtc110m takes its CTC head from
    // ("parakeet-ctc-110m-coreml"): "CtcHead.mlmodelc" ("encoder" [1, 512,
    // 188] -> "ctc_logits" [1, 188, 1025] log-probabilities over tdtCtc110m's
    // ids, blank last) beside the files the repository requires, the tone
    // "MelSpectrogram.mlmodelc" and "AudioEncoder.mlmodelc" and "vocab.json".
    static std::filesystem::path writeCtcHeadRepository(const std::filesystem::path& modelsRoot);
};

}  // namespace korvane::tools
