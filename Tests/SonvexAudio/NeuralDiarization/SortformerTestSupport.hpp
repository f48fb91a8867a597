#pragma once

// Shared pieces of the Sortformer tests: the built model set, contract
// variants of it, the two-voice recordings its weights hear, and reading the
// turns back from a timeline.

#include "SonvexAudio/Core/Catalogue/ModelNamesDiarization.hpp"
#include "SonvexAudio/Core/Catalogue/Repo.hpp"
#include "SonvexAudio/NeuralDiarization/SortformerModels.hpp"
#include "SonvexAudio/StreamingDiarization/DiarizerTimeline.hpp"
#include "Tests/Support/DiarizerModels/DiarizerModelFixtures.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/SortformerModels/SortformerModelSet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sortformer_test {

inline std::filesystem::path builtRoot() { return KORVANE_SORTFORMER_MODELS_ROOT; }
inline std::filesystem::path builtRepository() { return builtRoot() / sonvex::folderName(sonvex::Repo::sortformer); }
inline std::filesystem::path builtModel() {
    return builtRepository() / std::string(sonvex::ModelNames::Sortformer::defaultBundle);
}

// The default preset's streaming bundle from the build tree, on the CPU.
inline sonvex::SortformerModels loadBuilt(
    const sonvex::SortformerConfig& config = sonvex::SortformerConfig::defaultPreset()) {
    return sonvex::SortformerModels::load(config, builtModel(), platform::ml::MLComputeUnits::cpuOnly);
}

// Contract variants of the streaming bundle, written into a scratch folder.
class VariantFolder {
public:
    std::filesystem::path write(const korvane::tools::SortformerModelSet::Options& options) {
        const auto path = scratch_.path() / ("Variant" + std::to_string(count_++) + ".mlmodelc");
        korvane::tools::SortformerModelSet::writeModel(path, options);
        return path;
    }
    std::filesystem::path writeOffline(const korvane::tools::SortformerModelSet::OfflineOptions& options) {
        const auto path = scratch_.path() / ("Offline" + std::to_string(count_++) + ".mlmodelc");
        korvane::tools::SortformerModelSet::writeOfflineModel(path, options);
        return path;
    }

private:
    platform::ml::testing::ScratchFolder scratch_;
    int count_ = 0;
};

using Turns = std::vector<korvane::test::VoiceTurn>;

// 40 s of turns with pauses: long enough for the speaker cache to fill and
// be compressed.
inline const Turns& conversation() {
    static const Turns turns = {
        {1.0, 5.0, true, false},   {6.0, 10.5, false, true},  {11.5, 14.0, true, false}, {15.0, 19.0, false, true},
        {20.5, 24.0, true, false}, {25.0, 28.0, false, true}, {29.0, 33.5, true, false}, {34.5, 38.5, false, true},
    };
    return turns;
}

inline std::vector<float> recording(double seconds, const Turns& turns) {
    return korvane::test::twoVoiceScript(seconds, turns);
}

using SlotTurns = std::map<std::int64_t, std::vector<std::pair<float, float>>>;

// Slot → [start, end) seconds of its finalized segments.
inline SlotTurns turnsBySlot(sonvex::DiarizerTimeline& timeline) {
    SlotTurns result;
    for (const auto& [slot, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) {
            result[slot].push_back({segment.startTime(), segment.endTime()});
        }
    }
    return result;
}

// Slot 0 holds exactly the low-voice turns and slot 1 the high-voice ones
// (with `offset` seconds moved off the front), each edge within two output
// frames; no other slot speaks.
inline void expectTurns(sonvex::DiarizerTimeline& timeline, const Turns& turns, double offset = 0.0) {
    const auto found = turnsBySlot(timeline);
    for (const auto& [slot, segments] : found) {
        EXPECT_LE(slot, 1) << "slot " << slot << " speaks";
    }
    for (std::int64_t slot = 0; slot < 2; ++slot) {
        std::vector<std::pair<float, float>> expected;
        for (const auto& turn : turns) {
            if (slot == 0 ? turn.lowVoice : turn.highVoice) {
                expected.push_back({static_cast<float>(turn.start - offset), static_cast<float>(turn.end - offset)});
            }
        }
        const auto it = found.find(slot);
        ASSERT_NE(it, found.end()) << "slot " << slot << " is silent";
        ASSERT_EQ(it->second.size(), expected.size()) << "slot " << slot;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_NEAR(it->second[i].first, expected[i].first, 0.161) << "slot " << slot << " turn " << i;
            EXPECT_NEAR(it->second[i].second, expected[i].second, 0.161) << "slot " << slot << " turn " << i;
        }
    }
}

}  // namespace sortformer_test
