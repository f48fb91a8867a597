/*
 * Test fixtures for the voice-activity models: they find the built Silero and FSMN folders under a
 * root fixed at compile time, copy a chosen variant into a scratch models root under its
 * repository folder, and build input signals. Every signal is deterministic: seeded white noise,
 * the scripted voice-and-noise timeline, and step signals made of constant chunks.
 */
#include "Tests/Support/VadModels/VadModelFixtures.hpp"

#include <algorithm>

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// Removes whatever is at target first, so files from an earlier install never mix with the copied
// ones; the parent must exist before the recursive copy.
fs::path install(const fs::path& source, const fs::path& target) {
    fs::remove_all(target);
    fs::create_directories(target.parent_path());
    fs::copy(source, target, fs::copy_options::recursive);
    return target;
}

}  // namespace

// The root comes from a compile-time definition rather than from the models root a test installs
// into.
fs::path builtVadModelsRoot() { return KORVANE_VAD_MODELS_ROOT; }

fs::path builtVadFolder(VadModelSet::Silero variant) { return VadModelSet::folder(builtVadModelsRoot(), variant); }

fs::path builtVadFolder(VadModelSet::Fsmn variant) { return VadModelSet::folder(builtVadModelsRoot(), variant); }

fs::path installVadVariant(const fs::path& modelsRoot, VadModelSet::Silero variant) {
    return install(builtVadFolder(variant), modelsRoot / sonvex::folderName(sonvex::Repo::vad));
}

fs::path installVadVariant(const fs::path& modelsRoot, VadModelSet::Fsmn variant) {
    return install(builtVadFolder(variant), modelsRoot / sonvex::folderName(sonvex::Repo::fsmnVad));
}

std::vector<float> whiteNoise(std::int64_t count, float peak, std::uint32_t seed) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // The seed is mixed once. Each sample then advances a 32-bit linear congruential state that
    // wraps modulo 2^32, so equal seeds always give equal noise.
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 fall in [0, 2); subtracting 1 gives [-1, 1), which is
        // then scaled by peak.
        sample = peak * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return samples;
}

std::vector<float> VadScript::samples() {
    std::vector<float> signal(static_cast<std::size_t>(length), 0.0f);
    // place does no bounds check, so each part must fit between at and length. Samples that are
    // never overwritten stay 0, and these are the silences.
    const auto place = [&](const std::vector<float>& part, std::int64_t at) {
        std::copy(part.begin(), part.end(), signal.begin() + at);
    };
    place(voiceLikeTone(110.0, 3.0, 0.3f, 1), lowVoiceStart);
    place(voiceLikeTone(165.0, 4.0, 0.3f, 2), highVoiceStart);
    // The noise fills exactly highVoiceEnd to noiseEnd: 16 s - 11 s = 80000 samples.
    place(whiteNoise(noiseEnd - highVoiceEnd, 0.3f), highVoiceEnd);
    return signal;
}

std::vector<float> constantChunks(const std::vector<float>& values, std::int64_t chunkSize) {
    std::vector<float> samples;
    samples.reserve(values.size() * static_cast<std::size_t>(chunkSize));
    // For example, values {0.1, 0.5} with the default size give 4096 samples of 0.1 followed by
    // 4096 samples of 0.5.
    for (const float value : values) samples.insert(samples.end(), static_cast<std::size_t>(chunkSize), value);
    return samples;
}

}  // namespace korvane::test
