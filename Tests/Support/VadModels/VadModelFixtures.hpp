#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "Tools/VadModels/VadModelSet.hpp"

namespace korvane::test {

using VadModelSet = korvane::tools::VadModelSet;

// The root that holds the built voice-activity sets.
std::filesystem::path builtVadModelsRoot();
// The built folder of a variant.
std::filesystem::path builtVadFolder(VadModelSet::Silero variant);
std::filesystem::path builtVadFolder(VadModelSet::Fsmn variant);

// Copies a variant's bundles into the repository folder ("silero-vad" or
// "fsmn-vad") below `modelsRoot` and returns that folder.
std::filesystem::path installVadVariant(const std::filesystem::path& modelsRoot, VadModelSet::Silero variant);
std::filesystem::path installVadVariant(const std::filesystem::path& modelsRoot, VadModelSet::Fsmn variant);

// The scripted 20 s signal at 16 kHz: 2 s silence, 3 s low voice (110 Hz),
// 2 s silence, 4 s high voice (165 Hz), 5 s broadband noise, 4 s silence.
struct VadScript {
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t lowVoiceStart = 2 * sampleRate;
    static constexpr std::int64_t lowVoiceEnd = 5 * sampleRate;
    static constexpr std::int64_t highVoiceStart = 7 * sampleRate;
    static constexpr std::int64_t highVoiceEnd = 11 * sampleRate;
    static constexpr std::int64_t noiseEnd = 16 * sampleRate;
    static constexpr std::int64_t length = 20 * sampleRate;

    static std::vector<float> samples();
};

// Uniform white noise of the given peak, from a fixed seed.
std::vector<float> whiteNoise(std::int64_t count, float peak, std::uint32_t seed = 7);

// Chunks of 4096 samples, chunk i holding values[i] throughout.
std::vector<float> constantChunks(const std::vector<float>& values, std::int64_t chunkSize = 4096);

}  // namespace korvane::test
