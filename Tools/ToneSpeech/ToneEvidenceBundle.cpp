/*
 * Builds the self-test evidence graph on a fresh GraphBuilder, compiles it into a staging folder
 * beside the target, and then replaces the target with it.
 */
#include "Tools/ToneSpeech/ToneEvidenceBundle.hpp"

#include "Platform/ML/Builder/GraphBuilder.hpp"
#include "Tools/ToneSpeech/ToneGraph.hpp"

namespace korvane::tone {

using platform::ml::MLMultiArrayDataType;

void ToneEvidenceBundle::build(platform::ml::GraphBuilder& graph) {
    graph.metadata().shortDescription = "Per-frame tone-slot evidence of 16 kHz tone speech, one frame per 80 ms";
    ToneGraph tone(graph);
    const auto audio = graph.addInput("audio_signal", MLMultiArrayDataType::float32, {1, windowSamples});
    const auto length = graph.addInput("audio_length", MLMultiArrayDataType::int32, {1});
    graph.addOutput("evidence", tone.evidenceOfAudio(audio, length, windowSamples));
}

std::filesystem::path ToneEvidenceBundle::write(const std::filesystem::path& folder) {
    platform::ml::GraphBuilder graph;
    build(graph);
    const auto target = folder / fileName;
    auto staging = target;
    staging += ".building";
    std::filesystem::create_directories(folder);
    // Removes a staging folder left by an interrupted write.
    std::filesystem::remove_all(staging);
    // The bundle is compiled into staging first, so a failed build leaves an existing target
    // untouched.
    graph.writeCompiled(staging);
    // The old bundle is removed just before the rename, so the target is briefly absent.
    std::filesystem::remove_all(target);
    std::filesystem::rename(staging, target);
    return target;
}

}  // namespace korvane::tone
