/*
 * Tests LSEENDModel on synthetic bundles written by LSEENDModelSet. Each option set becomes a
 * fresh bundle that is loaded on the CPU. The tests check the geometry read from a bundle, that
 * scores appear conv_delay frames late, and that predict updates the state held in LSEENDInput in
 * place. They also cover replay from a state copy, warm-up frames dropping output rows, input size
 * checks, refusal of bundles that cannot run, and a variant that fails at a set chunk.
 */
#include "SonvexAudio/NeuralDiarization/LSEENDError.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDInput.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDModel.hpp"
#include "SonvexAudio/NeuralDiarization/LSEENDState.hpp"
#include "Tests/Support/ML/ModelFixtures.hpp"
#include "Tools/LSEENDModels/LSEENDModelSet.hpp"

#include "Platform/ML/MLModelError.hpp"
#include "Platform/ML/MLMultiArray.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using korvane::tools::LSEENDModelSet;
using platform::ml::MLComputeUnits;
using sonvex::LSEENDError;
using sonvex::LSEENDInput;
using sonvex::LSEENDModel;

class LSEENDModelTest : public ::testing::Test {
protected:
    // A counter gives each bundle its own name, so several models can sit in one scratch folder.
    std::unique_ptr<LSEENDModel> make(const LSEENDModelSet::Options& options) {
        const auto bundle = folder / ("model" + std::to_string(counter++) + ".mlmodelc");
        LSEENDModelSet::writeModel(bundle, options);
        return std::make_unique<LSEENDModel>(bundle, MLComputeUnits::cpuOnly);
    }

    // Mel frames with the 110 Hz bands `low` and the 165 Hz bands `high`
    // (log10 units above the running mean), every other band 0.
    static std::vector<float> features(const LSEENDModel& model, float low, float high) {
        const auto& m = model.metadata();
        std::vector<float> values(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
        for (std::int64_t frame = 0; frame < m.melFrames(); ++frame) {
            // Only bands 3 and 4 (low) and 6 and 7 (high) are set, identically in every frame of
            // the chunk.
            for (std::int64_t band : {3, 4}) values[static_cast<std::size_t>(frame * m.nMels + band)] = low;
            for (std::int64_t band : {6, 7}) values[static_cast<std::size_t>(frame * m.nMels + band)] = high;
        }
        return values;
    }

    static std::vector<float> ones(std::int64_t count) {
        return std::vector<float>(static_cast<std::size_t>(count), 1.0f);
    }

    platform::ml::testing::ScratchFolder folder;
    int counter = 0;
};

TEST_F(LSEENDModelTest, ReadsItsGeometryAndDelaysItsScores) {
    const auto model = make({});
    const auto& m = model->metadata();
    EXPECT_EQ(m.chunkSize, 1);
    EXPECT_EQ(m.melFrames(), 15);
    EXPECT_EQ(m.nFFT(), 512);
    EXPECT_EQ(m.frameDurationSeconds, 0.1f);

    LSEENDInput input(m);
    const auto window = input.state().cnnWindow;
    std::vector<std::vector<float>> outputs;
    for (int chunk = 0; chunk < 4; ++chunk) {
        // Chunk 0 carries a strong low voice; chunks 1 to 3 are flat, so any later score for slot
        // 0 comes from delay and carry-over.
        input.loadInputs(chunk == 0 ? features(*model, 3.0f, 0.5f) : features(*model, 0.0f, 0.0f), ones(1), 0);
        outputs.push_back(model->predict(input));
        ASSERT_EQ(outputs.back().size(), 4u);
    }
    // The low voice of chunk 0 comes out conv_delay (2) frames later, then
    // carries 30 % into the frame after.
    EXPECT_EQ(outputs[0][0], 0.0f);
    EXPECT_EQ(outputs[1][0], 0.0f);
    EXPECT_GT(outputs[2][0], 0.6f);
    EXPECT_LT(outputs[2][1], 0.05f);
    // Chunk 1 is flat: no contrast (0.5) under a closed presence gate
    // (sigmoid(4 × (0 − 0.5))).
    const float flat = 0.5f / (1.0f + std::exp(2.0f));
    EXPECT_NEAR(outputs[3][0], outputs[2][0] * 0.3f / 0.7f + 0.7f * flat, 0.002f);
    EXPECT_EQ(outputs[2][2], 0.0f);
    EXPECT_EQ(outputs[2][3], 0.0f);
    // Updated in place: the input still holds the very same arrays.
    EXPECT_EQ(input.state().cnnWindow, window);
    // The scale grows by one per prediction, as the warm-up check below shows, so four predictions
    // leave 4.
    EXPECT_EQ(input.state().encRetScale->value(0), 4.0);

    // The high voice goes to slot 1.
    LSEENDInput other(m);
    // A fresh input whose chunks all favour the high bands.
    for (int chunk = 0; chunk < 4; ++chunk) {
        other.loadInputs(features(*model, 0.5f, 3.0f), ones(1), 0);
        outputs[0] = model->predict(other);
    }
    EXPECT_GT(outputs[0][1], 0.9f);
    EXPECT_LT(outputs[0][0], 0.05f);
}

TEST_F(LSEENDModelTest, StateCopiesReplayAndWarmupDropsRows) {
    // A first option of 5 gives chunks of 5 frames, or 55 mel frames.
    const auto model = make({5, std::nullopt, false, std::nullopt});
    const auto& m = model->metadata();
    EXPECT_EQ(m.melFrames(), 55);
    LSEENDInput input(m);
    // Two leading zeros in the valid mask make 2 warm-up frames, so 3 of the 5 rows × 4 speakers,
    // 12 values, come back.
    input.loadInputs(features(*model, 3.0f, 0.5f), std::vector<float>{0, 0, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 2);
    const auto first = model->predict(input);
    EXPECT_EQ(first.size(), 3u * 4u);

    const auto saved = input.state().copy();
    input.loadInputs(features(*model, 0.5f, 3.0f), ones(5), 0);
    const auto once = model->predict(input);
    // Writes the saved copy back over the input's state. state() returns a const reference, hence
    // the const_cast.
    saved.copy(const_cast<sonvex::LSEENDState&>(input.state()));
    const auto again = model->predict(input);
    EXPECT_EQ(again, once);

    // A lost state gives other output: the delay line starts from zero.
    input.resetState();
    // The zeroed state after resetState must give different output for the same features.
    EXPECT_NE(model->predict(input), once);

    // A warm-up covering the chunk returns nothing but the state moves on.
    const auto before = input.state().encRetScale->value(0);
    // A warm-up of 5 covers the whole chunk, so every row is dropped, yet the scale still advances
    // by one.
    input.setWarmupFrames(5);
    EXPECT_TRUE(model->predict(input).empty());
    EXPECT_EQ(input.state().encRetScale->value(0), before + 1);
}

TEST_F(LSEENDModelTest, InputSizesAreChecked) {
    const auto model = make({});
    LSEENDInput input(model->metadata());
    try {
        input.loadInputs(features(*model, 0, 0), ones(2));
        FAIL() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.kind(), LSEENDError::Kind::invalidInputSize);
        // A chunk size of 1 expects a one-value mask, and the message quotes both sizes.
        EXPECT_STREQ(error.what(), "Input size mismatch: new=2 expected=1");
    }
    // 7 feature values instead of 15 × 128 are refused too.
    EXPECT_THROW(input.loadInputs(std::vector<float>(7), ones(1)), LSEENDError);
    const std::set<std::string> names = {"features",       "valid_mask", "enc_kv", "enc_scale",
                                         "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
    EXPECT_EQ(input.featureNames(), names);
    // A name the input does not have yields an empty optional rather than throwing.
    EXPECT_FALSE(input.featureValue("probs").has_value());
}

TEST_F(LSEENDModelTest, RefusesBundlesItCannotRun) {
    struct Case {
        const char* name;
        std::string config;  // the bundle's "config" text, empty for none
        bool mismatchedShapes;
        std::string message;  // a part of it
    };
    // The config text a chunk-1 bundle would carry; each case edits one value of it.
    const auto own = LSEENDModelSet::config(1);
    const auto replace = [&own](const std::string& from, const std::string& to) {
        auto text = own;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<Case> cases = {
        {"no config", "", false, "No `config` found in model metadata"},
        {"no heads", replace("\"n_heads\": 2", "\"n_heads\": 0"), false, "n_heads"},
        {"no hop", replace("\"hop_length\": 160", "\"hop_length\": 0"), false, "hop_length"},
        {"shapes", own, true, "\"features\""},
    };
    for (const auto& c : cases) {
        LSEENDModelSet::Options options;
        options.config = c.config;
        options.mismatchedShapes = c.mismatchedShapes;
        try {
            make(options);
            ADD_FAILURE() << c.name << " loaded";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.kind(), LSEENDError::Kind::initializationFailed) << c.name;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST_F(LSEENDModelTest, FailingVariantFailsAtItsChunk) {
    // A failing chunk of 2: the first two predictions pass and the third throws.
    const auto model = make({1, std::nullopt, false, 2});
    LSEENDInput input(model->metadata());
    input.loadInputs(features(*model, 0, 0), ones(1), 0);
    EXPECT_NO_THROW(model->predict(input));
    EXPECT_NO_THROW(model->predict(input));
    EXPECT_THROW(model->predict(input), platform::ml::MLModelError);
}

}  // namespace
