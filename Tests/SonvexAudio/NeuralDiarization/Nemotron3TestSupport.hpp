#pragma once

// Shared pieces of the Nemotron 3 tests: the built model set, loading it
// from the build tree, and the two-voice recordings its weights hear.

#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"
#include "SonvexAudio/NeuralDiarization/Nemotron3Models.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nemotron3_test {

inline std::filesystem::path builtRoot() { return KORVANE_NEMOTRON3_MODELS_ROOT; }
inline std::filesystem::path builtRepository() {
    return builtRoot() / sonvex::folderName(sonvex::Repo::nemotron3Diarization);
}
inline std::filesystem::path localFolder() { return builtRoot() / "nemotron-3-local"; }

// The preset's bundle from the built local folder, loaded on the CPU.
inline sonvex::Nemotron3Models load(const sonvex::Nemotron3Config& config) {
    return sonvex::Nemotron3Models::load(config, localFolder(), platform::ml::MLComputeUnits::cpuOnly);
}

// A contract-breaking bundle of the local folder under the fast geometry.
inline sonvex::Nemotron3Config variant(const std::string& name) {
    auto config = sonvex::Nemotron3Config::fast();
    config.modelFileName = name + ".mlmodelc";
    return config;
}
inline sonvex::Nemotron3Models loadVariant(const std::string& name) {
    return sonvex::Nemotron3Models::load(variant(name), localFolder(), platform::ml::MLComputeUnits::cpuOnly);
}

// 30 s of turns: the low voice (slot 0) and the high voice (slot 1) take
// turns with pauses between them.
inline const std::vector<korvane::test::VoiceTurn>& conversation() {
    static const std::vector<korvane::test::VoiceTurn> turns = {
        {1.0, 5.0, true, false},   {6.0, 10.5, false, true},  {11.5, 14.0, true, false},
        {15.0, 19.0, false, true}, {20.5, 24.0, true, false}, {25.0, 28.0, false, true},
    };
    return turns;
}

// Slot 0 above 0.5 exactly on the low turns and slot 1 on the high ones,
// give or take `tolerance` frames at every edge; the other slots stay low.
inline void expectTurns(const std::vector<float>& probabilities, std::int64_t frameCount,
                        const std::vector<korvane::test::VoiceTurn>& turns, std::int64_t tolerance = 8) {
    constexpr std::int64_t S = sonvex::Nemotron3Config::numSpeakers;
    ASSERT_GE(static_cast<std::int64_t>(probabilities.size()), frameCount * S);
    std::int64_t misses = 0;
    for (std::int64_t f = 0; f < frameCount; ++f) {
        const double t = static_cast<double>(f) * 0.01;
        for (int slot = 0; slot < 2; ++slot) {
            bool inside = false;
            bool nearEdge = false;
            for (const auto& turn : turns) {
                if (!(slot == 0 ? turn.lowVoice : turn.highVoice)) continue;
                if (t >= turn.start && t < turn.end) inside = true;
                if (std::abs(t - turn.start) <= tolerance * 0.01 || std::abs(t - turn.end) <= tolerance * 0.01) {
                    nearEdge = true;
                }
            }
            if (nearEdge) continue;
            const bool active = probabilities[static_cast<std::size_t>(f * S + slot)] > 0.5f;
            if (active != inside) ++misses;
        }
        for (std::int64_t slot = 2; slot < S; ++slot) {
            EXPECT_LT(probabilities[static_cast<std::size_t>(f * S + slot)], 0.01f);
        }
    }
    EXPECT_EQ(misses, 0);
}

}  // namespace nemotron3_test
