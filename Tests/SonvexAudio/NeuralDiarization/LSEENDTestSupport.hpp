#pragma once

// Shared pieces of the LS-EEND diarizer tests: the built models and the
// two-voice recordings they hear.

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace lseend_test {

inline std::filesystem::path builtRoot() { return KORVANE_LSEEND_MODELS_ROOT; }

inline std::filesystem::path builtModel(sonvex::ModelNames::LSEEND::StepSize step) {
    using namespace sonvex;
    const auto repo = Repo::lseendDihard3;
    return builtRoot() / folderName(repo) / *subPath(repo) /
           ModelNames::LSEEND::fileName(ModelNames::LSEEND::Variant::dihard3, step);
}

inline std::shared_ptr<const sonvex::LSEENDModel> model(sonvex::ModelNames::LSEEND::StepSize step) {
    return std::make_shared<sonvex::LSEENDModel>(builtModel(step), platform::ml::MLComputeUnits::cpuOnly);
}

struct Turn {
    bool low;  // 110 Hz voice, else 165 Hz
    double start, end;
};

// Silence with voice-like turns placed on it.
inline std::vector<float> recording(double seconds, const std::vector<Turn>& turns) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    std::uint32_t seed = 1;
    for (const auto& turn : turns) {
        const auto voice = korvane::test::voiceLikeTone(turn.low ? 110.0 : 165.0, turn.end - turn.start, 0.3f, seed++);
        const auto first = static_cast<std::size_t>(turn.start * 16000);
        for (std::size_t i = 0; i < voice.size() && first + i < samples.size(); ++i) samples[first + i] = voice[i];
    }
    return samples;
}

// 30 s: a second of silence, then the two voices take turns with pauses;
// each speaks less than half the time.
inline const std::vector<Turn>& conversation() {
    static const std::vector<Turn> turns = {
        {true, 1.0, 5.0},    {false, 6.0, 10.5}, {true, 11.5, 14.0},
        {false, 15.0, 19.0}, {true, 20.5, 24.0}, {false, 25.0, 28.0},
    };
    return turns;
}

}  // namespace lseend_test
