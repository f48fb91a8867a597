// The voice-activity model sets answer as their documentation says: the
// Silero voice model by the in-band share of a chunk's power, the FSMN
// models one frame per whole 160 samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include "Platform/ML/MLModel.hpp"
#include "SonvexAudio/Core/Catalogue/ModelNames.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tests/Support/VadModels/VadModelFixtures.hpp"
#include "Tools/VadModels/VadModelSet.hpp"

namespace korvane::tools {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::testing::arrayOf;
using platform::ml::testing::elements;
using platform::ml::testing::features;
using platform::ml::testing::makeArray;

// Sine at hz sampled at 16 kHz with peak amplitude, count samples long (audioSamples by default).
std::vector<float> tone(double hz, float amplitude, std::int64_t count = VadModelSet::audioSamples) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::size_t n = 0; n < samples.size(); ++n)
        samples[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * double(n) / 16000.0));
    return samples;
}

struct SileroAnswer {
    float probability;
    float score;
    float count;
};

// Runs one 4160-sample chunk through the voice model, loaded once on first call, with a zero
// hidden state except element 0, which carries the previous score, and a cell state filled with
// count. It also checks the model's state contract: only element 0 of the hidden state comes back
// non-zero and every cell element comes back as count + 1, so 7 in gives 8 out.
SileroAnswer silero(const std::vector<float>& audio, float carried = 0.0f, float count = 0.0f) {
    static const auto model = MLModel::load(test::builtVadFolder(VadModelSet::Silero::voice) /
                                            std::string(sonvex::ModelNames::VAD::sileroVadFile));
    std::vector<float> hidden(128, 0.0f), cell(128, count);
    hidden[0] = carried;
    const auto output = model->prediction(*features({{"audio_input", makeArray({1, 4160}, audio)},
                                                     {"hidden_state", makeArray({1, 128}, hidden)},
                                                     {"cell_state", makeArray({1, 128}, cell)}}));
    const auto newHidden = elements(*arrayOf(*output, "new_hidden_state"));
    const auto newCell = elements(*arrayOf(*output, "new_cell_state"));
    EXPECT_EQ(newHidden.size(), 128u);
    EXPECT_EQ(std::count(newHidden.begin() + 1, newHidden.end(), 0.0f), 127);
    EXPECT_EQ(newCell, std::vector<float>(128, count + 1.0f));
    return {elements(*arrayOf(*output, "vad_output"))[0], newHidden[0], newCell[0]};
}

float sigmoid(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

TEST(VadModelSet, TheSileroVoiceModelScoresTheInBandShareOfThePower) {
    // A tone on the band, loud or quiet, is all in band; one far above it
    // and silence are not.
    for (const float amplitude : {0.5f, 0.01f}) {
        // A 110 Hz tone scores near 1 at both levels, so the score follows the share of power, not
        // its size; the probability is sigmoid(gain × score − bias).
        const auto inBand = silero(tone(110.0, amplitude));
        EXPECT_NEAR(inBand.score, 1.0f, 0.05f) << amplitude;
        EXPECT_NEAR(inBand.probability, sigmoid(VadModelSet::gain * inBand.score - VadModelSet::bias), 1e-5f);
    }
    // A 2000 Hz tone scores about 0, and an all-zero chunk scores 0 within 1e-6.
    EXPECT_NEAR(silero(tone(2000.0, 0.5f)).score, 0.0f, 0.01f);
    EXPECT_NEAR(silero(std::vector<float>(4160, 0.0f)).score, 0.0f, 1e-6f);
    // Half the power in band, half far above it.
    auto mixed = tone(200.0, 0.3f);
    const auto high = tone(3000.0, 0.3f);
    // Equal amplitudes give the two tones equal power, so the in-band share comes out near 0.5.
    for (std::size_t n = 0; n < mixed.size(); ++n) mixed[n] += high[n];
    EXPECT_NEAR(silero(mixed).score, 0.5f, 0.05f);
    // The carried score counts half.
    const auto carried = silero(std::vector<float>(4160, 0.0f), 0.9f, 7.0f);
    // Silence adds nothing, so the expected score is 0.45, half the carried 0.9.
    EXPECT_NEAR(carried.probability, sigmoid(VadModelSet::gain * 0.45 - VadModelSet::bias), 1e-5f);
    EXPECT_LE(carried.probability, 0.3f);
    EXPECT_EQ(carried.count, 8.0f);
}

TEST(VadModelSet, FsmnPreprocessorsGiveOneFramePerWhole160Samples) {
    const auto preprocessor =
        MLModel::load(test::builtVadFolder(VadModelSet::Fsmn::probe) / "FsmnVadPreprocessor.mlmodelc");
    // Frames are count / 160 rounded down: 1 and 159 give none, 160 one, 321 two and 488320 give
    // 3052, each 400 features wide.
    for (const std::int64_t count : {1, 159, 160, 321, 488320}) {
        const std::vector<float> waveform(static_cast<std::size_t>(count), 3276.8f);
        const auto output = preprocessor->prediction(*features({{"waveform", makeArray({1, count}, waveform)}}));
        const auto frames = arrayOf(*output, "features");
        EXPECT_EQ(frames->shape(), (std::vector<std::int64_t>{1, count / 160, 400})) << count;
        // value(0) exists only with at least one frame; the constant waveform should put 0.1
        // there.
        if (count >= 160) {
            EXPECT_NEAR(frames->value(0), 0.1, 1e-6) << count;
        }
    }
}

// Writes the Silero voice set into two folders and requires every regular file under a to match
// its twin under b byte for byte.
TEST(VadModelSet, EveryWriteGivesTheSameFiles) {
    platform::ml::testing::ScratchFolder scratch;
    VadModelSet::writeSilero(scratch / "a", VadModelSet::Silero::voice);
    VadModelSet::writeSilero(scratch / "b", VadModelSet::Silero::voice);
    // A file missing under b reads as empty and so fails the match unless its twin is empty too.
    const auto read = [](const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    };
    std::size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(scratch / "a")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read(entry.path()), read(scratch / "b" / fs::relative(entry.path(), scratch / "a")));
        ++compared;
    }
    // Guards against an empty write passing with nothing compared.
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace korvane::tools
