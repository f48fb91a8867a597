#pragma once

// Shared pieces of the LS-EEND diarizer tests: the built models and the
// two-voice recordings they hear.

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"

#include <gtest/gtest.h>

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

// Slot 0 holds the low voice's turns and slot 1 the high voice's, every edge
// within two output frames (0.2 s), and no other slot speaks.
inline void expectTurns(sonvex::DiarizerTimeline& timeline, const std::vector<Turn>& turns) {
    std::map<std::int64_t, std::vector<std::pair<double, double>>> found;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) {
            found[slot].push_back({segment.startTime(), segment.endTime()});
        }
    }
    std::vector<std::pair<double, double>> low, high;
    for (const auto& turn : turns) (turn.low ? low : high).push_back({turn.start, turn.end});
    EXPECT_EQ(found.size(), 2u);
    for (const auto& [slot, expected] : {std::pair{0, low}, std::pair{1, high}}) {
        const auto& segments = found[slot];
        ASSERT_EQ(segments.size(), expected.size()) << "slot " << slot;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_NEAR(segments[i].first, expected[i].first, 0.2) << "slot " << slot << " turn " << i;
            EXPECT_NEAR(segments[i].second, expected[i].second, 0.2) << "slot " << slot << " turn " << i;
        }
    }
}

}  // namespace lseend_test
