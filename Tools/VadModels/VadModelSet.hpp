#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvane::tools {

// The project's own small voice-activity model sets, with the bundle,
// feature, shape and element-type names of the published ones and
// hand-made weights whose answers a test can work out.
//
// Silero "voice" model ("silero-vad"): over the 4160 input samples a
// Hann-windowed transform probes 95-355 Hz every 2.5 Hz, where the
// fundamentals and second harmonics of voice-like tones lie; the score s is
// the share of the chunk's windowed power found there (a power floor keeps
// silence near 0). The new hidden state holds s in element 0 (zeros after
// it), the new cell state is the old one plus 1 (it counts chunks), and the
// probability is sigmoid(gain x (s + 0.5 x hidden[0]) - bias), so the chunk
// after a voice still sees half its score.
//
// Silero "probe" model: "vad_output" is the mean of elements 64-4159 of
// "audio_input" (the chunk), "new_hidden_state" its elements 0-127 (the
// context and the chunk's first 64 samples), "new_cell_state" the incoming
// hidden state; a test reads back exactly what the detector fed the model.
//
// FSMN "voice" pair ("fsmn-vad"): the preprocessor gives one 400-value frame
// per whole 160 samples, feature 0 the frame's natural log of (mean square
// + 1) on the int16 scale, the rest zeros; the scorer's channel 0 is
// sigmoid(2 x (energyThreshold - feature 0)), channel 1 its complement, so
// voiced frames score near 0 and silence near 1.
//
// FSMN "probe" pair: feature 0 is the frame's mean input / 32768 and the
// scorer passes it through as channel 0, so frames of a constant value score
// that value.
//
// Everything is fixed, so every build writes identical files.
struct VadModelSet {
    static constexpr std::int64_t chunkSamples = 4096;
    static constexpr std::int64_t contextSamples = 64;
    static constexpr std::int64_t audioSamples = chunkSamples + contextSamples;
    static constexpr std::int64_t stateSize = 128;
    static constexpr double probeFromHz = 95.0;
    static constexpr double probeToHz = 355.0;
    static constexpr double probeStepHz = 2.5;
    // Mean square (full scale 1) added below the chunk's power: -60 dBFS.
    static constexpr double powerFloor = 1e-6;
    static constexpr float gain = 40.0f;
    static constexpr float bias = 21.0f;

    static constexpr std::int64_t fsmnHop = 160;
    static constexpr std::int64_t fsmnFeatures = 400;
    static constexpr std::int64_t fsmnMaxSamples = 488320;
    // Log energy (int16 scale) where a frame's score passes one half.
    static constexpr float energyThreshold = 10.0f;

    enum class Silero {
        voice,
        probe,
        // The probe with its probability under "Silero_VAD_Output_Probability".
        renamedOutput,
        // The probe without any probability output.
        noProbability,
        // The probe with float16 outputs.
        float16Outputs,
        // The probe with 64-value state outputs.
        shortState,
    };

    enum class Fsmn {
        voice,
        probe,
        // The probe pair with the preprocessor only as a source package.
        packagedPreprocessor,
        // Probe features every 80 samples: twice the frames a window may hold.
        tooManyFrames,
        // Probe features of 200 values per frame.
        shortFeatures,
        // Probe scores for the first 10 frames only.
        shortScores,
        // Probe features of at most two frames per window.
        twoFrames,
    };

    static std::string_view name(Silero variant);
    static std::string_view name(Fsmn variant);

    // Writes "<root>/silero-vad" (voice), "<root>/fsmn-vad" (voice) and, for
    // every variant, "<root>/vad-probes/<name>" holding the variant's bundles
    // under the published names; then "<root>/vad-probes/.complete".
    static void write(const std::filesystem::path& root);

    // The folder of a variant below a root written by write().
    static std::filesystem::path folder(const std::filesystem::path& root, Silero variant);
    static std::filesystem::path folder(const std::filesystem::path& root, Fsmn variant);

    // Writes the variant's bundles into `folder` (created when needed).
    static void writeSilero(const std::filesystem::path& folder, Silero variant);
    static void writeFsmn(const std::filesystem::path& folder, Fsmn variant);
};

}  // namespace korvane::tools
