#pragma once

#include <cstdint>
#include <filesystem>

#include "Tools/ToneSpeech/ToneAlphabet.hpp"

namespace platform::ml {
class GraphBuilder;
}

namespace korvane::tone {

// The kit's own self-test bundle, "ToneEvidence.mlmodelc": inputs
// "audio_signal" float32 [1, 240000] and "audio_length" int32 [1], output
// "evidence" float32 [1, S + 1, 188] (ToneGraph::evidenceOfAudio). Every
// value derives from the alphabet table and fixed seeds, so two builds
// write identical files.
struct ToneEvidenceBundle {
    static constexpr const char* fileName = "ToneEvidence.mlmodelc";
    static constexpr std::int64_t frames = framesOf(windowSamples);

    static void build(platform::ml::GraphBuilder& graph);
    // Writes "<folder>/ToneEvidence.mlmodelc" beside itself and moves it into
    // place; returns its path.
    static std::filesystem::path write(const std::filesystem::path& folder);
};

}  // namespace korvane::tone
