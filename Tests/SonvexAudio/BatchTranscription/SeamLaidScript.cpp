/*
 * Builds a tone script whose tokens crowd the edges of the fixed-grid windows for a model version.
 * A silent ChunkProcessor of the script's length supplies the window geometry, and each window
 * start and end inside the recording becomes an edge. The tone script is laid around those edges
 * and then spoken with the version's vocabulary.
 */
#include "Tests/SonvexAudio/BatchTranscription/SeamLaidScript.hpp"

#include <memory>
#include <vector>

#include "SonvexAudio/BatchTranscription/ChunkProcessor.hpp"
#include "SonvexAudio/Core/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Support/ToneSpeech/ToneScripts.hpp"

namespace sonvex::testing {

ScriptedText seamLaidScript(AsrModelVersion version, std::uint64_t seed, bool melContext) {
    const std::vector<int> slots = toneSlots(version);
    korvane::test::SeamScriptOptions options;
    // seed % 4 picks the length: 40, 50, 60 or 70 s at 16 kHz.
    options.totalSamples = (40 + static_cast<std::int64_t>(seed % 4) * 10) * 16000;
    options.noiseChance = 0.2;
    // The planner only supplies window geometry for this length, so its samples can stay silent.
    const ChunkProcessor planner(std::make_shared<ArrayAudioSampleSource>(
        std::vector<float>(static_cast<std::size_t>(options.totalSamples), 0.0f)));
    const auto geometry = planner.windowGeometry(melContext, version);
    // Window k starts at k·stride and the window before it ends at (k−1)·stride + window. Each
    // start inside the recording is an edge, and so is the previous window's end when it falls
    // before totalSamples.
    for (std::int64_t start = geometry.stride; start < options.totalSamples; start += geometry.stride) {
        options.edges.push_back(start);
        if (start - geometry.stride + geometry.window < options.totalSamples)
            options.edges.push_back(start - geometry.stride + geometry.window);
    }
    ScriptedText scripted;
    scripted.script = korvane::test::seamToneScript(seed, slots, options);
    scripted.spoken = spokenTextOf(version, scripted.script.utterance);
    return scripted;
}

}  // namespace sonvex::testing
