// Nemotron 3 presets, the preset names and the geometry checks.

#include "SonvexAudio/NeuralDiarization/Nemotron3Config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sonvex {
namespace {

// Checks the Nemotron 3 configuration: each preset name yields exactly the expected geometry and
// model file, or no preset at all. Derived chunk sizes and timings must follow from that geometry,
// and problem() must flag each geometry the streaming code cannot run. The table pairs a name with
// an optional expected config and compares whole values, so a wrong field anywhere in a preset
// fails its row. The geometry checks copy the fast preset and change one field at a time.
struct PresetCase {
    std::string name;
    std::optional<Nemotron3Config> expected;
};

// Builds a split preset from the fast geometry (left 0, right 4, then 40, 264, 40) with the chunk
// length and file given and the final argument true. The fast32-split check below expects these
// presets to use the split hub folder.
Nemotron3Config split(std::int64_t chunkLen, const std::string& file) {
    return Nemotron3Config(chunkLen, 0, 4, 40, 264, 40, file, true);
}

TEST(Nemotron3ConfigTest, PresetNamesMapToTheirPresets) {
    // Names are matched exactly. A different case, an unknown base with the -int8 ending, the
    // ending alone and an empty name give no preset. Each int8 name keeps its base's geometry and
    // changes only the file.
    const std::vector<PresetCase> cases = {
        {"offline", Nemotron3Config(340, 0, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc")},
        {"low", Nemotron3Config(9, 0, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc")},
        {"verylow", Nemotron3Config(6, 0, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc")},
        {"oxlen", Nemotron3Config(3, 0, 1, 264, 264, 222, "Nemotron3Diarizer_oxlen.mlmodelc")},
        {"fast", Nemotron3Config(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc")},
        {"efficient", Nemotron3Config(48, 0, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc")},
        {"fast24", Nemotron3Config(24, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc")},
        {"fast32", Nemotron3Config(32, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc")},
        {"fast128", Nemotron3Config(128, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc")},
        {"fast32-split", split(32, "Nemotron3Diarizer_s32_split.mlmodelc")},
        {"fast32-split-w8a8", split(32, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc")},
        {"c128-split", split(128, "Nemotron3Diarizer_c128_split.mlmodelc")},
        {"c128-split-w8a8", split(128, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc")},
        {"c192-split", split(192, "Nemotron3Diarizer_c192_split.mlmodelc")},
        {"c256-split", split(256, "Nemotron3Diarizer_c256_split.mlmodelc")},
        {"fast-int8", Nemotron3Config(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast_int8.mlmodelc")},
        {"c128-split-int8", split(128, "Nemotron3Diarizer_c128_split_int8.mlmodelc")},
        {"fast-int8-int8", Nemotron3Config(9, 0, 4, 40, 264, 40, "Nemotron3Diarizer_fast_int8_int8.mlmodelc")},
        {"Fast", std::nullopt},
        {"nothing-int8", std::nullopt},
        {"-int8", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Nemotron3Config::preset(c.name), c.expected) << c.name;
    }
    // The name table and the named factories must agree, so changing one without the other fails
    // here.
    EXPECT_EQ(Nemotron3Config::preset("oxlen"), Nemotron3Config::oxlenLow());
    EXPECT_EQ(Nemotron3Config::preset("verylow"), Nemotron3Config::veryLow());
}

TEST(Nemotron3ConfigTest, DerivedSizesAndDefaults) {
    const auto& offline = Nemotron3Config::offline();
    // Offline: a 340-frame core with 0 left and 40 right context gives 380 encoder frames. At
    // eight mel frames each that is 3040, and adding 264 and 40 gives 684 packed frames. At 0.08 s
    // per encoder frame the core is 27.2 s and the full window 30.4 s.
    EXPECT_EQ(offline.chunkEncFrames(), 380);
    EXPECT_EQ(offline.chunkMelFrames(), 3040);
    EXPECT_EQ(offline.packedFrames(), 684);
    EXPECT_EQ(offline.hubSubdirectory(), "monolithic/v2");
    EXPECT_DOUBLE_EQ(offline.chunkSeconds(), 27.2);
    EXPECT_DOUBLE_EQ(offline.latencySeconds(), 30.4);
    const auto& fast = Nemotron3Config::fast();
    // Fast: (9 + 0 + 4) × 8 = 104 mel frames, and 13 + 264 + 40 = 317 packed frames.
    EXPECT_EQ(fast.chunkMelFrames(), 104);
    EXPECT_EQ(fast.packedFrames(), 317);
    EXPECT_EQ(Nemotron3Config::preset("fast32-split")->hubSubdirectory(), "split");
    EXPECT_EQ(fast.spkcacheSilFramesPerSpk, 1);
    EXPECT_FLOAT_EQ(fast.predScoreThreshold, 0.25f);
    EXPECT_EQ(Nemotron3Config::maxIndex, 99999);
    EXPECT_FALSE(fast.problem());
}

TEST(Nemotron3ConfigTest, GeometriesTheStreamingCodeCannotRunWithAreNamed) {
    // Each case starts from the valid fast preset, so a true result can only come from the one
    // field changed.
    const auto with = [](auto change) {
        auto config = Nemotron3Config::fast();
        change(config);
        return config.problem();
    };
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.chunkLen = 0; }));
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.chunkLeftContext = -1; }));
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.chunkRightContext = -4; }));
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.fifoLen = -1; }));
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.spkcacheLen = -264; }));
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.spkcacheSilFramesPerSpk = -1; }));
    // A positive but huge cache length is flagged too, not only negative values.
    EXPECT_TRUE(with([](Nemotron3Config& c) { c.spkcacheLen = std::int64_t{1} << 40; }));
    // A zero FIFO length is accepted, unlike a negative one.
    EXPECT_FALSE(with([](Nemotron3Config& c) { c.fifoLen = 0; }));
}

}  // namespace
}  // namespace sonvex
