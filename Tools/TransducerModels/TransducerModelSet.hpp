#pragma once

// The project's own Parakeet transducer model sets, one per model version,
// made from the tone speech kit: a preprocessor (audio to log-mel), a
// multi-function encoder (tone evidence as 1024-wide hidden vectors), a
// prediction network that keeps its state and a compact joint that reads
// the tone of the current encoder frame. A set decodes tone speech of its
// vocabulary's tone tokens exactly.

#include <filesystem>
#include <string>
#include <vector>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace korvane::tools {

struct TransducerModelSet {
    // The versions this generator writes.
    enum class Version { v2, v3 };
    static const std::vector<Version>& versions();
    static sonvex::Repo repo(Version version);
    static std::int32_t blankId(Version version);
    // The tone tokens of the version's vocabulary (id, piece, slot).
    static const tone::ToneVocabulary& toneVocabulary(Version version);
    // Every id below the blank id: tone pieces, filler pieces, "<unk>" at 0.
    static std::vector<std::string> pieces(Version version);

    // Writes the version's folder under `modelsRoot`; returns it.
    static std::filesystem::path write(const std::filesystem::path& modelsRoot, Version version);
};

}  // namespace korvane::tools
